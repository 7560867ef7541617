// A universe's texture records by name: records are handed out at once and their images are
// loaded later, all that were requested since the last frame in one parallel loop. The
// manager also resolves image names for its records and makes the combined file of a
// colour image and its mask. Main thread only, apart from the bodies of that loop.
#pragma once

#include "ManagerBase.h"

#include "GenTextureInfo.h"

#include <atomic>
#include <climits>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class CFileSZ;
class CMUniverse;
class CubeTextureInfo;
class MImage;

// Texture records by their own keys (CGenTextureInfo::GetCacheKey), in a table of open
// addresses: an entry costs the record's pointer and a byte, not a node holding a copy of the
// name, as a package may name millions of textures. A record's key stays fixed while it is in
// the table. Found by a key as UTF-8, compared as it is.
class TextureCache {
public:
    using Record = std::shared_ptr<CGenTextureInfo>;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Record;
        using difference_type = std::ptrdiff_t;
        using pointer = const Record*;
        using reference = const Record&;

        const_iterator() = default;
        reference operator*() const { return m_cache->m_slots[m_index]; }
        pointer operator->() const { return &m_cache->m_slots[m_index]; }
        const_iterator& operator++()
        {
            m_index = m_cache->Next(m_index + 1);
            return *this;
        }
        bool operator==(const const_iterator& other) const { return m_index == other.m_index; }
        bool operator!=(const const_iterator& other) const { return m_index != other.m_index; }

    private:
        friend class TextureCache;
        const_iterator(const TextureCache* cache, std::size_t index) : m_cache(cache), m_index(index) {}
        const TextureCache* m_cache = nullptr;
        std::size_t m_index = 0;
    };

    TextureCache() = default;
    TextureCache(const TextureCache&) = delete;
    TextureCache& operator=(const TextureCache&) = delete;

    const_iterator begin() const { return {this, Next(0)}; }
    const_iterator end() const { return {this, m_capacity}; }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const_iterator find(std::string_view key) const { return {this, Find({key, false})}; }
    std::size_t count(std::string_view key) const { return find(key) != end() ? 1 : 0; }
    // False, the table unchanged, when a record of the same key is in it.
    bool insert(Record record);
    // Takes out the records unused is true for; the others keep their places.
    template <class Unused>
    void EraseIf(Unused unused)
    {
        for (std::size_t i = 0; i < m_capacity; ++i)
            if (m_tags[i] && unused(m_slots[i].get()))
                m_slots[i].reset();
        Rebuild(m_capacity);
    }
    void clear();
    // The slots of the table, each with a record or none: parallel loops go over them.
    std::size_t Slots() const { return m_capacity; }
    CGenTextureInfo* InSlot(std::size_t slot) const { return m_tags[slot] ? m_slots[slot].get() : nullptr; }

private:
    // The first slot in use at or after index; the capacity when none is.
    std::size_t Next(std::size_t index) const;
    // The slot of key; the capacity when it is not in the table.
    std::size_t Find(CGenTextureInfo::KeyView key) const;
    // Places the records held into tables of capacity slots, dropping the empty ones.
    void Rebuild(std::size_t capacity);
    void Place(Record record);

    // 0 for a free slot, else a few bits of the key's hash, so that most slots a search passes
    // need no comparison of names.
    std::unique_ptr<uint8_t[]> m_tags;
    std::unique_ptr<Record[]> m_slots;
    std::size_t m_capacity = 0;
    std::size_t m_size = 0;
};

class CGenTextureManager : public CManagerBase, public CGenTextureInfoTarget {
public:
    explicit CGenTextureManager(CMUniverse* universe);
    ~CGenTextureManager() override;

    // CManagerBase.
    void OnSceneLoaded() override;
    // Loads the pending images, then purges when asked; answers true.
    bool Update(int key) override;
    void PostFrame() override;
    void Reset() override;

    // CGenTextureInfoTarget.
    std::wstring ResolveImagePath(const wchar_t* name) override;
    std::wstring MakeMaskedImage(const wchar_t* imagePath, const wchar_t* maskPath) override;
    bool FindWrittenFile(const std::wstring& path, qz::FileIdentity& identity) override;
    void ImageWaitsForBudget() override { m_imageWaits = true; }
    // Asks the universe for the frame that shows the new image.
    void ImageChanged(CGenTextureInfo& record) override;
    void ImageWaitsForMemory() override;

    // By the lower-cased name; empty when absent.
    std::shared_ptr<CGenTextureInfo> FindTexture(const wchar_t* name);
    // The cached record, or a new one; empty when the name is no texture file (said once per
    // name at level 3). flag has no effect.
    std::shared_ptr<CGenTextureInfo> LoadTexture(const wchar_t* name, bool flag = false);
    // The texture section of a scene file; sceneFolder ends in '/'. False when the section is
    // cut short, announces more textures than it holds, or names a file no record can be
    // made for (its record has no length, so the rest cannot be found). A record whose name is
    // not one plain file name (empty, ".", "..", or with a separator or NUL) is read past and
    // dropped: not cached, no path.
    bool ReadTextureSection(CFileSZ& file, const std::wstring& sceneFolder);
    void FinalizeTextures();
    void ReleaseAll();

    void SetLoadAtOnce(bool on) { m_loadAtOnce = on; }
    bool GetLoadAtOnce() const { return m_loadAtOnce; }
    bool IsFinalized() const { return m_finalized; }
    void RequestPurge() { m_purgeRequested = true; }
    // Keyed by the names as UTF-8, lower-cased where the lookup ignores case.
    using TextureMap = TextureCache;
    // Records of the cache, in the order of their keys; they leave these sets before the cache.
    struct KeyOrder {
        bool operator()(const CGenTextureInfo* a, const CGenTextureInfo* b) const;
    };
    using RecordSet = std::set<CGenTextureInfo*, KeyOrder>;
    const TextureMap& Textures() const { return m_textures; }
    // The record cached under key as it is, or empty.
    std::shared_ptr<CGenTextureInfo> Cached(std::string_view key) const;
    // In the cache's order.
    std::vector<CGenTextureInfo*> Pending() const;
    // Records whose images found the pixel budget full; an update loads them again once
    // images have given shares back (their pixels went to GL).
    const RecordSet& WaitingForBudget() const { return m_waiting; }
    // Records whose image or GL copy found no memory; loaded again once memory is given back
    // (a texture released, an image let go).
    const RecordSet& WaitingForMemory() const { return m_waitingForMemory; }
    // True when the next update would load some of those again, or would let go of images
    // left undrawn that the ones waiting need: a frame is worth drawing.
    bool HasImagesToRetry() const;

private:
    std::shared_ptr<CGenTextureInfo> MakeRecord(const std::wstring& name);
    // Marks a cached record queued unless it is already; outside a frame, asks for the frame
    // that loads it.
    void Queue(CGenTextureInfo& record);
    void Enqueue(CGenTextureInfo& record);
    void LoadPending();
    // No record stays marked queued.
    void ClearPending();
    // LoadImage(true) of the records, in parallel; on the main thread it only waits,
    // calling the application's OnBusyWait between slices. Those that found the pixel
    // budget full are kept to be loaded again.
    void LoadImages(const std::vector<CGenTextureInfo*>& records);
    // The same for the records marked queued, which are then no longer.
    void LoadQueued();
    // LoadImages for load(i) of each i below count.
    void LoadEach(std::size_t count, const std::function<void(std::size_t)>& load);
    // Adds the records that wait for the budget to m_waiting; they are tried again once the
    // budget's count of returned shares has moved from returns.
    void CollectWaiting(long long returns);
    void CollectWaitingForMemory();
    // Images decoded before the last frame and still not in GL were not drawn by it: while
    // others wait for the budget, they let it go.
    bool CanGiveBackUndrawn() const;
    void GiveBackUndrawn();
    void LoadImagesNow(std::size_t count, const std::function<void(std::size_t)>& load);
    void Purge();

    CMUniverse* m_universe;
    TextureMap m_textures;
    // A package may queue millions: the records are marked queued, and only counted here.
    std::size_t m_queued = 0;
    RecordSet m_waiting;
    // Names refused for their extension, told once each.
    std::set<std::string> m_toldUnsupported;
    long long m_waitingSince = 0;
    // Set by the records (also on the loading threads) when an image waits for the budget.
    std::atomic<bool> m_imageWaits{false};
    // Set by records whose images the loading threads changed; the main thread asks for the
    // frame once the loads are done.
    std::atomic<bool> m_imagesChanged{false};
    // Records that took new images during this frame and the one before, compared only.
    std::set<const CGenTextureInfo*> m_changedThisFrame;
    std::set<const CGenTextureInfo*> m_changedLastFrame;
    RecordSet m_waitingForMemory;
    long long m_memorySince = 0;
    std::atomic<bool> m_memoryWaits{false};
    // The count of memory returns when the first of those not yet collected found no memory.
    std::atomic<long long> m_memoryWaitsSince{LLONG_MAX};
    // Records that held images to upload when the last update ended.
    RecordSet m_undrawn;
    // Images were let go for the drawn ones that wait: those are tried first, on their own.
    bool m_drawnFirst = false;
    bool m_loadAtOnce = false;
    bool m_finalized = false;
    bool m_purgeRequested = false;
};

// Puts the mask's blue channel into the image's alpha. The image's pixels, or null with
// error set when an image is missing, has no pixels or the sizes differ.
unsigned char* CombineImageWithMask(MImage* image, MImage* mask, std::wstring& error);

// Ten lobe exponents in ascending order, from 1 to 9999.
std::vector<float> GetSpecularLobeTable();
// The lobe below exponent and the weight of that lobe against the next (1 at the lobe).
int FindSpecularLobe(float exponent, float& weight);
// The index-th texture of the universe's image-based-lighting record, or empty.
std::shared_ptr<CubeTextureInfo> GetHdriTexture(const CMUniverse* universe, int index);
