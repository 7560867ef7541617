// The device-independent record of one texture: its image file, how it is sampled, the
// pairing with a mask texture, a colour histogram made on request, and the archive record
// scenes and packages store for it. Records are made by a device (CRenderDevice::CreateTexture)
// and held through std::shared_ptr.
#pragma once

#include "ColorKernels.h"
#include "CompactName.h"
#include "QzFolderFile.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct ArchiveStreams;
class CGenTextureInfo;
class CMUniverse;
class CRenderDevice;
class MImage;

// What a record needs from its owner (the texture manager): the full path of an image name,
// and an image file with a mask applied to a colour image.
class CGenTextureInfoTarget {
public:
    virtual std::wstring ResolveImagePath(const wchar_t* name) = 0;
    // Empty when no combined image can be had.
    virtual std::wstring MakeMaskedImage(const wchar_t* imagePath, const wchar_t* maskPath) = 0;
    // The identity of the file at path when this program wrote it in this run (a package's
    // unpacked file), so that it may be mapped instead of read; false otherwise. Called from
    // the loading threads.
    virtual bool FindWrittenFile(const std::wstring&, qz::FileIdentity&) { return false; }
    // A record's image found the pixel budget full and is to be loaded again once images
    // give their shares back. Called from the loading threads.
    virtual void ImageWaitsForBudget() {}
    // A record took a new image: what is drawn from it changes, and a frame must show it.
    // Called from the loading threads too.
    virtual void ImageChanged(CGenTextureInfo&) {}
    // A record's image or its GL copy found no memory; it is to be loaded again once memory
    // is given back (ImageAddressReservation::MemoryReturns). Any thread.
    virtual void ImageWaitsForMemory() {}
    virtual ~CGenTextureInfoTarget() = default;
};

class CGenTextureInfo {
public:
    // Role values.
    static constexpr int32_t kRolePlain = 0;
    static constexpr int32_t kRoleColourWithMask = 1;
    static constexpr int32_t kRoleMask = 2;

    CGenTextureInfo(CGenTextureInfoTarget* owner, CMUniverse* universe);
    CGenTextureInfo(const CGenTextureInfo&) = delete;
    CGenTextureInfo& operator=(const CGenTextureInfo&) = delete;

    // The virtual operations keep the order of the interface.
    virtual ~CGenTextureInfo();
    // extended: the package form with its extra flag. False when a write failed.
    virtual bool Save(ArchiveStreams& archive, bool extended);
    // False (the record marked failed) when the record was cut short; the fields change only
    // when the whole record was read.
    virtual bool Load(ArchiveStreams& archive, bool extended);
    // Rebuilds an existing image or texture with the current settings.
    virtual void Update();
    // 0 without an image; the base has none.
    virtual int GetWidth();
    virtual int GetHeight();
    virtual bool IsSRGB();
    virtual void SetSRGB(bool srgb) = 0;
    // now false: nothing to do (true). Loads the image file; may run on a worker thread.
    virtual bool LoadImage(bool now) = 0;
    // The GL texture name, uploading first when needed; 0 without one.
    virtual uint32_t GetTextureId() = 0;
    virtual bool HasImage() = 0;
    virtual void SetTransparent(bool transparent);
    virtual void SetMipmaps(bool on);
    virtual void ReleaseTexture();
    virtual void SetImage(MImage image) = 0;
    virtual void GenerateMipmaps() = 0;
    // Levels 1, 2, ... of the texture (levels[0] is level 1).
    virtual bool UploadMipLevels(const std::vector<MImage>& levels) = 0;
    // Adopts a texture made elsewhere; the base does nothing.
    virtual void AttachTexture(uint32_t name, bool mipmapsPending, bool srgb);
    virtual bool CopyToOwnTexture() = 0;
    // Straight alpha for sRGB textures and for images read from their file.
    virtual MImage GetImage() = 0;
    // Negative: the smallest level.
    virtual MImage GetLevelImage(int32_t level) = 0;
    // A decoded image that waits to go to GL; the base has none.
    virtual bool HoldsImageToUpload() { return false; }
    // Lets such an image go, when it can be read from its file again: the next draw asks for
    // it. False when there was none to let go.
    virtual bool GiveBackImage() { return false; }

    // The resolved path when one is set, else the owner's resolution of the file name (empty
    // without an owner).
    std::wstring GetFilePath();
    // Filled from GetImage on the first request after a ReleaseTexture.
    const ChannelHistogram& GetHistogram();
    // A different record replaces the link and stores the flag; the same one changes nothing.
    void SetMaskTexture(const std::shared_ptr<CGenTextureInfo>& mask, bool flag);

    int32_t GetChangeCounter() const { return m_changeCounter; }
    // The name is held as UTF-8: a package may name millions of textures, most never loaded.
    std::wstring GetFileName() const;
    std::string_view GetFileNameUtf8() const { return m_fileName.View(); }
    void SetFileName(const std::wstring& name);
    // The key a cache finds the record by: its name as UTF-8, compared with A-Z lower-cased
    // (IgnoringCase) or as it is (Exact). Once set, the key stays what it was: a new name keeps
    // the old key beside it.
    enum class CacheKey : uint8_t { None, Exact, IgnoringCase };
    struct KeyView {
        std::string_view chars;
        bool ignoringCase = false;
    };
    void SetCacheKey(CacheKey kind) { m_cacheKey = kind; }
    KeyView GetCacheKey() const;
    bool GetMipmaps() const { return m_mipmaps; }
    bool IsTransparent() const { return m_transparent; }
    int32_t GetLoadMode() const { return m_loadMode; }
    void SetLoadMode(int32_t mode) { m_loadMode = mode; }
    bool IsLoadRequested() const { return m_loadRequested; }
    void SetLoadRequested(bool requested) { m_loadRequested = requested; }
    bool GetExtraFlag() const { return m_extraFlag; }
    bool GetMaskFlag() const { return m_extras && m_extras->maskFlag; }
    CGenTextureInfoTarget* GetOwner() const { return m_owner; }
    CMUniverse* GetUniverse() const { return m_universe; }
    void SetUniverse(CMUniverse* universe) { m_universe = universe; }
    // Sets the path and marks it as resolved.
    void SetResolvedPath(const std::wstring& path);
    // Empty when none is set.
    std::wstring GetResolvedPath() const;
    bool HasResolvedPath() const { return m_extras && m_extras->hasResolvedPath; }
    int32_t GetRole() const { return m_role; }
    void SetRole(int32_t role) { m_role = static_cast<int8_t>(role); }
    const std::shared_ptr<CGenTextureInfo>& GetMaskTexture() const;
    // The last LoadImage found the pixel budget full: no image, and no refusal either.
    bool IsWaitingForBudget() const { return m_waitingForBudget; }
    // The last load or upload found no memory: drawn untextured until memory comes back.
    bool IsWaitingForMemory() const { return m_waitingForMemory; }
    // A draw asked for the texture while it had no image.
    bool IsWantedByDraw() const { return m_wantedByDraw; }
    // Set by the owner while the record waits in its queue of images to load, so that it is
    // queued once however often it is asked for.
    bool IsQueued() const { return m_queued; }
    void SetQueued(bool queued) { m_queued = queued; }

protected:
    // The resolved path as UTF-8, or empty without one.
    std::string_view ResolvedPathUtf8() const;

    // Fields are ordered to pack: a record is held for every texture named, image or not.
    // The flags come last, so that a device's record may put its own in the space after them.
    CGenTextureInfoTarget* m_owner = nullptr;
    CMUniverse* m_universe = nullptr;
    CompactName m_fileName;
    // What most records never have: a mask, a resolved path, a histogram.
    struct Histogram {
        ChannelHistogram channels;
    };
    struct Extras {
        std::shared_ptr<CGenTextureInfo> mask;
        CompactName resolvedPath;
        // Made on the first request; a record released keeps it, emptied.
        std::unique_ptr<Histogram> histogram;
        // The cache's key, when the name no longer gives it.
        CompactName key;
        // Set once a path is resolved (an empty one too).
        bool hasResolvedPath = false;
        bool hasKey = false;
        bool maskFlag = false;
    };
    std::unique_ptr<Extras> m_extras;
    int32_t m_changeCounter = 0;
    int32_t m_loadMode = 0;
    int8_t m_role = kRolePlain;
    bool m_mipmaps = true;
    bool m_transparent = false;
    bool m_loadRequested = false;
    bool m_extraFlag = false;
    bool m_srgb = true;
    bool m_waitingForBudget = false;
    bool m_waitingForMemory = false;
    bool m_wantedByDraw = false;
    bool m_queued = false;
    CacheKey m_cacheKey = CacheKey::None;

private:
    Extras& MakeExtras();
};

// Orders keys byte by byte as std::string does, A-Z lower-cased on a side that ignores case:
// negative, 0 or positive.
int CompareCacheKeys(CGenTextureInfo::KeyView a, CGenTextureInfo::KeyView b);

// True for the extensions a texture can be made from (".jpg", ".png", ...), compared after
// lower-casing A-Z.
bool IsTextureFileName(const std::wstring& fileName);

// The record device makes for owner and universe; empty without a universe or a device, or
// when the name is not a texture file. The caller sets the file name. The universe's device
// is passed by the caller, which knows the universe's type.
std::shared_ptr<CGenTextureInfo> CreateTextureForFile(CGenTextureInfoTarget* owner, CMUniverse* universe,
                                                      CRenderDevice* device, const std::wstring& fileName);
