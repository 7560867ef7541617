/*
 * Keeps the device-independent state of a texture record: its archive form, its name and cache
 * key, and the settings whose change rebuilds a loaded image. SetTransparent and SetMipmaps go
 * through Update, which releases the texture and reloads it through the virtual LoadImage.
 * ReleaseTexture empties the histogram and GetHistogram refills it from GetImage on request.
 * Rarely needed data sits in an Extras block that MakeExtras allocates on first use, so readers
 * must allow for its absence.
 */
#include "GenTextureInfo.h"

#include "OglTextureInfo.h"
#include "RenderDevice.h"

#include "MImage.h"

#include "ArchiveString.h"
#include "IOUtils.h"
#include "TextConv.h"

#include "QzUnicode.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

const std::array<const wchar_t*, 9> kTextureExtensions = {
    L".jpg", L".jpeg", L".tga", L".tgaz", L".bmp", L".bmpz", L".tif", L".tiff", L".png",
};

// Bytes of multi-byte UTF-8 characters lie outside A-Z and pass unchanged, so names can be folded
// byte by byte.
char FoldAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

CGenTextureInfo::CGenTextureInfo(CGenTextureInfoTarget* owner, CMUniverse* universe)
    : m_owner(owner), m_universe(universe)
{
}

CGenTextureInfo::~CGenTextureInfo() = default;

bool CGenTextureInfo::Save(ArchiveStreams& archive, bool extended)
{
    BasicQzStream* out = archive.output;
    if (!out)
        return false;
    bool ok = WriteString(out, GetFileName());
    // The write stands before "&& ok" so that it is still made after an earlier one failed.
    ok = WriteValue<uint8_t>(out, m_transparent ? 1 : 0) && ok;
    ok = WriteValue<uint8_t>(out, m_mipmaps ? 1 : 0) && ok;
    ok = WriteValue<int32_t>(out, 0) && ok;
    ok = WriteValue<int32_t>(out, m_loadMode) && ok;
    if (extended) {
        ok = WriteValue<uint8_t>(out, m_extraFlag ? 1 : 0) && ok;
        ok = WriteValue<int32_t>(out, 0) && ok;
    }
    return ok;
}

// The record does not say which form it has, so extended must match the value given to Save.
// Everything is read into locals, and the fields change only after the single test of
// archive.failed.
bool CGenTextureInfo::Load(ArchiveStreams& archive, bool extended)
{
    if (!archive.input) {
        archive.failed = true;
        return false;
    }
    std::wstring name;
    uint8_t transparent = 0;
    uint8_t mipmaps = 0;
    int32_t reserved = 0;
    int32_t loadMode = 0;
    uint8_t extra = 0;
    ReadString(archive, name);
    ReadValue(archive, transparent);
    ReadValue(archive, mipmaps);
    ReadValue(archive, reserved);
    ReadValue(archive, loadMode);
    if (extended) {
        ReadValue(archive, extra);
        ReadValue(archive, reserved);
    }
    if (archive.failed)
        return false;
    // Set through SetFileName, so that a cache key already in use outlives the new name.
    SetFileName(name);
    m_transparent = transparent != 0;
    m_mipmaps = mipmaps != 0;
    m_loadMode = loadMode;
    if (extended)
        m_extraFlag = extra != 0;
    return true;
}

void CGenTextureInfo::Update()
{
    if (!HasImage())
        return;
    ReleaseTexture();
    LoadImage(true);
}

int CGenTextureInfo::GetWidth() { return 0; }

int CGenTextureInfo::GetHeight() { return 0; }

bool CGenTextureInfo::IsSRGB() { return m_srgb; }

void CGenTextureInfo::SetTransparent(bool transparent)
{
    if (m_transparent == transparent)
        return;
    m_transparent = transparent;
    Update();
}

void CGenTextureInfo::SetMipmaps(bool on)
{
    if (HasImage() && m_mipmaps == on)
        return;
    m_mipmaps = on;
    Update();
}

void CGenTextureInfo::ReleaseTexture()
{
    // An empty first channel is what tells GetHistogram to compute again.
    if (m_extras && m_extras->histogram) {
        for (auto& channel : m_extras->histogram->channels)
            channel.clear();
    }
    ++m_changeCounter;
}

void CGenTextureInfo::AttachTexture(uint32_t, bool, bool) {}

std::wstring CGenTextureInfo::GetFileName() const { return qz::PathToWide(std::string(m_fileName.View())); }

void CGenTextureInfo::SetFileName(const std::wstring& name)
{
    std::string utf8 = wide2utf(name);
    if (m_cacheKey != CacheKey::None && !(m_extras && m_extras->hasKey)) {
        // The old key must be taken before m_fileName changes, because it is a view of that name.
        // With IgnoringCase, renaming "Wood.jpg" to "WOOD.jpg" needs no kept key, while renaming
        // it to "oak.jpg" keeps "wood.jpg". Once a key is kept, later renames leave it alone.
        const KeyView key = GetCacheKey();
        if (CompareCacheKeys(key, {utf8, key.ignoringCase}) != 0) {
            std::string kept(key.chars);
            if (key.ignoringCase)
                std::transform(kept.begin(), kept.end(), kept.begin(), FoldAscii);
            Extras& extras = MakeExtras();
            extras.key.Assign(kept);
            extras.hasKey = true;
        }
    }
    m_fileName.Assign(utf8);
}

CGenTextureInfo::KeyView CGenTextureInfo::GetCacheKey() const
{
    // A kept key was already lower-cased if its kind ignores case, so it is compared as it is.
    if (m_extras && m_extras->hasKey)
        return {m_extras->key.View(), false};
    return {m_fileName.View(), m_cacheKey == CacheKey::IgnoringCase};
}

int CompareCacheKeys(CGenTextureInfo::KeyView a, CGenTextureInfo::KeyView b)
{
    const std::size_t common = std::min(a.chars.size(), b.chars.size());
    for (std::size_t i = 0; i < common; ++i) {
        // Compared as unsigned, so that UTF-8 bytes above 127 sort after ASCII on platforms with
        // signed char too.
        const auto x = static_cast<unsigned char>(a.ignoringCase ? FoldAscii(a.chars[i]) : a.chars[i]);
        const auto y = static_cast<unsigned char>(b.ignoringCase ? FoldAscii(b.chars[i]) : b.chars[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    // When one key begins the other, the shorter comes first: "wood" before "wood.jpg".
    return a.chars.size() == b.chars.size() ? 0 : (a.chars.size() < b.chars.size() ? -1 : 1);
}

std::wstring CGenTextureInfo::GetFilePath()
{
    // A path set as empty also counts as resolved, and the owner is then not asked.
    if (HasResolvedPath())
        return qz::PathToWide(std::string(m_extras->resolvedPath.View()));
    return m_owner ? m_owner->ResolveImagePath(GetFileName().c_str()) : std::wstring();
}

CGenTextureInfo::Extras& CGenTextureInfo::MakeExtras()
{
    if (!m_extras)
        m_extras = std::make_unique<Extras>();
    return *m_extras;
}

// The reference is to the record's own channels, which the next ReleaseTexture empties; callers
// that need the values longer must copy them.
const ChannelHistogram& CGenTextureInfo::GetHistogram()
{
    Extras& extras = MakeExtras();
    if (!extras.histogram)
        extras.histogram = std::make_unique<Histogram>();
    if (!extras.histogram->channels[0].empty())
        return extras.histogram->channels;
    const MImage image = GetImage();
    ComputeHistogram(image.GetMat(), extras.histogram->channels);
    return extras.histogram->channels;
}

const std::shared_ptr<CGenTextureInfo>& CGenTextureInfo::GetMaskTexture() const
{
    // A shared empty pointer lets the method return a reference without allocating Extras for a
    // record that has no mask.
    static const std::shared_ptr<CGenTextureInfo> none;
    return m_extras ? m_extras->mask : none;
}

void CGenTextureInfo::SetMaskTexture(const std::shared_ptr<CGenTextureInfo>& mask, bool flag)
{
    // Passing the same mask with another flag keeps the old flag. Clearing a mask that was never
    // set returns here, before Extras is allocated.
    if (mask == GetMaskTexture())
        return;
    Extras& extras = MakeExtras();
    extras.mask = mask;
    extras.maskFlag = flag;
}

void CGenTextureInfo::SetResolvedPath(const std::wstring& path)
{
    Extras& extras = MakeExtras();
    extras.resolvedPath.Assign(wide2utf(path));
    extras.hasResolvedPath = true;
}

std::wstring CGenTextureInfo::GetResolvedPath() const
{
    return HasResolvedPath() ? qz::PathToWide(std::string(m_extras->resolvedPath.View())) : std::wstring();
}

std::string_view CGenTextureInfo::ResolvedPathUtf8() const
{
    // The view borrows the record's characters and must not be kept past the next SetResolvedPath.
    return HasResolvedPath() ? m_extras->resolvedPath.View() : std::string_view();
}

bool IsTextureFileName(const std::wstring& fileName)
{
    std::string utf8;
    WideToUtf8(utf8, fileName);
    // Only the extension counts, and it is lower-cased to match the table's entries, so
    // "PHOTO.PNG" passes and a name without an extension does not.
    const std::wstring extension = ToLowerW(SplitPath(utf8).extension);
    return std::any_of(kTextureExtensions.begin(), kTextureExtensions.end(),
                       [&](const wchar_t* known) { return extension == known; });
}

std::shared_ptr<CGenTextureInfo> CreateTextureForFile(CGenTextureInfoTarget* owner, CMUniverse* universe,
                                                      CRenderDevice* device, const std::wstring& fileName)
{
    // The name is tested but not handed to the device, so a record can be made for a file that
    // does not exist.
    if (!universe || !device || !IsTextureFileName(fileName))
        return nullptr;
    return device->CreateTexture(owner, universe);
}
