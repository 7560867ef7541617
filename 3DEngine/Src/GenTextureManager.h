// A universe's texture records by name: records are handed out at once and their images are
// loaded later, all that were requested since the last frame in one parallel loop. The
// manager also resolves image names for its records and makes the combined file of a
// colour image and its mask. Main thread only, apart from the bodies of that loop.
#pragma once

#include "ManagerBase.h"

#include "GenTextureInfo.h"

#include <atomic>
#include <climits>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class CFileSZ;
class CMUniverse;
class CubeTextureInfo;
class MImage;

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
    // Ordered by the records' own keys (CGenTextureInfo::GetCacheKey; found by a key as UTF-8,
    // lower-cased where the lookup ignores case): a package may name millions of textures, and
    // an entry holds no copy of the name.
    struct KeyOrder {
        using is_transparent = void;
        bool operator()(const CGenTextureInfo* a, const CGenTextureInfo* b) const;
        bool operator()(const std::shared_ptr<CGenTextureInfo>& a, const std::shared_ptr<CGenTextureInfo>& b) const
        {
            return (*this)(a.get(), b.get());
        }
        bool operator()(const std::shared_ptr<CGenTextureInfo>& a, std::string_view key) const;
        bool operator()(std::string_view key, const std::shared_ptr<CGenTextureInfo>& b) const;
    };
    using TextureMap = std::set<std::shared_ptr<CGenTextureInfo>, KeyOrder>;
    // Records of the cache, in its order; they leave these sets before the cache.
    using RecordSet = std::set<CGenTextureInfo*, KeyOrder>;
    const TextureMap& Textures() const { return m_textures; }
    // The record cached under key as it is, or empty.
    std::shared_ptr<CGenTextureInfo> Cached(std::string_view key) const;
    // In the order queued.
    const std::vector<CGenTextureInfo*>& Pending() const { return m_pending; }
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
    // Adds a cached record to the pending ones unless it is queued already; outside a frame,
    // asks for the frame that loads it.
    void Queue(CGenTextureInfo& record);
    void Enqueue(CGenTextureInfo& record);
    void LoadPending();
    // Empties the pending records, no longer marked queued.
    void ClearPending();
    // LoadImage(true) of the records, in parallel; on the main thread it only waits,
    // calling the application's OnBusyWait between slices. Those that found the pixel
    // budget full are kept to be loaded again.
    void LoadImages(const std::vector<CGenTextureInfo*>& records);
    // Adds the records that wait for the budget to m_waiting; they are tried again once the
    // budget's count of returned shares has moved from returns.
    void CollectWaiting(long long returns);
    void CollectWaitingForMemory();
    // Images decoded before the last frame and still not in GL were not drawn by it: while
    // others wait for the budget, they let it go.
    bool CanGiveBackUndrawn() const;
    void GiveBackUndrawn();
    void LoadImagesNow(const std::vector<CGenTextureInfo*>& records);
    void Purge();

    CMUniverse* m_universe;
    TextureMap m_textures;
    // A package may queue millions: a pointer each, the record marked queued.
    std::vector<CGenTextureInfo*> m_pending;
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
