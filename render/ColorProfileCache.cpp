/*
 * Opens ICC profiles through Little CMS and keeps them, and the transforms between them, in one
 * process-wide cache. A request for a transform first passes TransformKey, which filters out pairs
 * that need none; FindOrMakeTransform then searches that key's bucket for an entry with the same
 * profile bytes and makes one on a miss. TransformImage and TransformColor run the result on
 * pixels or on one colour, outside the lock. Handles are shared pointers, so one in use outlives
 * ClearColorProfileCache.
 */
#include "ColorProfileCache.h"

#include "AppFolders.h"
#include "IOUtils.h"
#include "TextConv.h"

#include "QzMutex.h"

#include <lcms2.h>
#include <lcms2_plugin.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace {

constexpr const char* kRgbFolder = "ColorProfiles/RGB Profiles/";
constexpr const char* kCmykFolder = "ColorProfiles/CMYK Profiles/";
constexpr const char* kSrgbFileName = "sRGB.icc";
// One 8-bit gray channel followed by three unused bytes: gray images arrive four bytes a pixel.
constexpr cmsUInt32Number kGrayIn4Bytes = COLORSPACE_SH(PT_GRAY) | EXTRA_SH(3) | CHANNELS_SH(1) | BYTES_SH(1);
// Gray is 3 << 16 = 0x30000, the extra bytes 3 << 7 = 0x180, one channel 1 << 3 = 8 and one byte a
// sample 1.
static_assert(kGrayIn4Bytes == 0x30189, "gray pixel format");

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// The serialised form of one open profile, remembered so that it is made once per handle.
// owner tells a live handle from a later one at the same address.
struct ProfileBytes {
    std::weak_ptr<void> owner;
    SharedBytes bytes;
};

// Profiles from different makers can share a description, so a cached transform is matched
// on the bytes of both profiles too; the descriptions only pick the bucket.
struct CachedTransform {
    SharedBytes source;
    SharedBytes destination;
    // Empty when creation failed; the entry stays, so the failure is not repeated on each request.
    ColorTransform transform;
};

// GetKindProfile, GetSrgbProfile and TransformColor hold the lock while they call functions that
// take it again, so it has to let its owner re-enter.
struct Cache {
    QzMutex lock;
    std::string rgbName = "AdobeRGB1998.icc";
    std::string cmykName = "USWebCoatedSWOP.icc";
    std::string srgbName = kSrgbFileName;
    ColorProfile rgb;
    ColorProfile cmyk;
    ColorProfile srgb;
    ColorProfile defaultSrgb;
    // Keyed by the handle's address, which can be reused once a profile is closed; the owner in
    // the entry settles whose bytes they are.
    std::map<const void*, ProfileBytes> profileBytes;
    std::map<std::string, std::vector<CachedTransform>> imageTransforms;
    std::map<std::string, std::vector<CachedTransform>> colorTransforms;
    // Weak, so that colorTransforms decides its lifetime. A transform too big to be cached there
    // expires after use and is made anew.
    std::weak_ptr<void> workingToSrgb;
};

// A function-local static is built exactly once, even when several threads arrive here first.
Cache& TheCache()
{
    static Cache cache;
    return cache;
}

// The last copy of the returned pointer closes the profile.
ColorProfile WrapProfile(cmsHPROFILE handle)
{
    if (!handle)
        return nullptr;
    return ColorProfile(handle, [](void* p) {
        if (p)
            cmsCloseProfile(p);
    });
}

// Little CMS needs the profiles only while it creates a transform, so the transform does not keep
// them alive.
ColorTransform WrapTransform(cmsHTRANSFORM handle)
{
    if (!handle)
        return nullptr;
    return ColorTransform(handle, [](void* t) {
        if (t)
            cmsDeleteTransform(t);
    });
}

ColorProfile OpenProfileFile(const std::string& path)
{
    // An empty path is how FindColorProfilePath reports a missing file and ResourcesPath an
    // unknown folder.
    if (path.empty())
        return nullptr;
    return WrapProfile(cmsOpenProfileFromFile(path.c_str(), "r"));
}

std::string ResourcesPath(const char* folder, const std::string& name)
{
    const std::wstring& root = ResourcesFolder();
    if (root.empty())
        return {};
    std::string path;
    WideToUtf8(path, root);
    // The parts are joined without a separator, so the root has to end with one.
    return path + folder + name;
}

// The working RGB or the CMYK profile, opened on first request; an empty result is tried
// again next time.
ColorProfile GetKindProfile(ColorProfile& cached, ColorProfileKind kind, const std::string& name)
{
    Cache& cache = TheCache();
    QzMutexLock guard(cache.lock);
    if (cached)
        return cached;
    cached = OpenProfileFile(FindColorProfilePath(kind, name));
    // A profile that calls itself sRGB is swapped for the one shared sRGB handle, so that
    // TransformKey can match such profiles by pointer alone.
    if (IsSrgbProfile(cached))
        cached = GetDefaultSrgbProfile();
    // A file of the wrong kind, such as an RGB profile under the CMYK name, is dropped and the
    // caller gets an empty handle.
    const bool cmyk = IsCmykProfile(cached);
    if (cached && cmyk != (kind == ColorProfileKind::CMYK))
        cached.reset();
    return cached;
}

// All three formats take four bytes a pixel, like the BGRA output, which lets TransformImage
// convert a row onto itself.
cmsUInt32Number ImageInputFormat(cmsHPROFILE source)
{
    switch (cmsGetColorSpace(source)) {
    case cmsSigCmykData: return TYPE_CMYK_8;
    case cmsSigGrayData: return kGrayIn4Bytes;
    default: return TYPE_BGRA_8;
    }
}

// None of these formats takes more than four floats: gray reads one, XYZ and Lab three.
cmsUInt32Number ColorInputFormat(cmsHPROFILE source)
{
    switch (cmsGetColorSpace(source)) {
    case cmsSigXYZData: return TYPE_XYZ_FLT;
    case cmsSigLabData: return TYPE_Lab_FLT;
    case cmsSigGrayData: return TYPE_GRAY_FLT;
    case cmsSigCmykData: return TYPE_CMYK_FLT;
    default: return TYPE_RGBA_FLT;
    }
}

// Compares control blocks, not addresses: a profile opened later at an old address has a new
// control block and does not match.
bool SameOwner(const std::weak_ptr<void>& a, const ColorProfile& b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

// Under the cache lock.
SharedBytes BytesOfProfile(Cache& cache, const ColorProfile& profile)
{
    auto it = cache.profileBytes.find(profile.get());
    if (it != cache.profileBytes.end() && !it->second.owner.expired() && SameOwner(it->second.owner, profile))
        return it->second.bytes;
    // Images bring their own profiles and drop them; forget those before adding another.
    for (auto entry = cache.profileBytes.begin(); entry != cache.profileBytes.end();) {
        if (entry->second.owner.expired())
            entry = cache.profileBytes.erase(entry);
        else
            ++entry;
    }
    SharedBytes bytes = std::make_shared<const std::vector<uint8_t>>(SaveProfileToBytes(profile));
    cache.profileBytes[profile.get()] = ProfileBytes{profile, bytes};
    return bytes;
}

// The pointer test settles the case of one handle used again; otherwise the contents decide, so
// two copies of one profile share a transform.
bool SameBytes(const SharedBytes& a, const SharedBytes& b)
{
    return a == b || *a == *b;
}

// Under the cache lock: the cached transform of the pair, or makes one (an empty handle when
// creation fails) and caches it.
template <typename Make>
ColorTransform FindOrMakeTransform(Cache& cache, std::map<std::string, std::vector<CachedTransform>>& transforms,
                                   const std::string& key, const ColorProfile& source,
                                   const ColorProfile& destination, Make make)
{
    const SharedBytes sourceBytes = BytesOfProfile(cache, source);
    const SharedBytes destinationBytes = BytesOfProfile(cache, destination);
    std::vector<CachedTransform>& bucket = transforms[key];
    for (const CachedTransform& cached : bucket)
        if (SameBytes(cached.source, sourceBytes) && SameBytes(cached.destination, destinationBytes))
            return cached.transform;
    // Made under the lock, so threads that ask for the same pair wait and then find this one.
    // Other users of the cache wait as well.
    ColorTransform transform = make();
    bucket.push_back(CachedTransform{sourceBytes, destinationBytes, transform});
    return transform;
}

// The key of the pair, or empty when the two need no transform.
bool TransformKey(const ColorProfile& source, const ColorProfile& destination, std::string& key)
{
    // Without a destination there is nothing to convert into.
    if (!source || !destination || source == destination)
        return false;
    const std::string from = GetProfileDescription(source);
    const std::string to = GetProfileDescription(destination);
    // Equal descriptions count as the same profile here, without a look at the bytes, and so do
    // two names that start with sRGB.
    if (from == to || (IsSrgbProfile(source) && IsSrgbProfile(destination)))
        return false;
    // No separator is needed: "AB" + "C" and "A" + "BC" share a bucket, where the byte comparison
    // keeps them apart.
    key = from + to;
    return true;
}

// A profile's bytes read where they are: Little CMS reads the header, the tag directory and
// the tags a transform needs, never a copy of the whole.
struct InPlaceBytes {
    // Little CMS is given a pointer to this member; the callbacks get back to the struct through
    // its stream field.
    cmsIOHANDLER handler;
    const unsigned char* bytes;
    // Keeps the memory behind bytes alive until InPlaceClose deletes the struct.
    std::shared_ptr<const void> keeper;
};

// UsedSpace serves as the read position. A read is all or nothing: one that would pass the end
// copies nothing and returns 0, which Little CMS takes as a failure.
cmsUInt32Number InPlaceRead(cmsIOHANDLER* io, void* buffer, cmsUInt32Number size, cmsUInt32Number count)
{
    auto* in = static_cast<InPlaceBytes*>(io->stream);
    // In 64 bits, because size * count can exceed 32 bits and would then wrap to a value that
    // passes the check.
    const unsigned long long wanted = static_cast<unsigned long long>(size) * count;
    if (wanted == 0 || io->UsedSpace + wanted > io->ReportedSize)
        return 0;
    std::memcpy(buffer, in->bytes + io->UsedSpace, static_cast<std::size_t>(wanted));
    io->UsedSpace += static_cast<cmsUInt32Number>(wanted);
    return count;
}

cmsBool InPlaceSeek(cmsIOHANDLER* io, cmsUInt32Number offset)
{
    // The end itself is a valid position, though a read from there fails.
    if (offset > io->ReportedSize)
        return FALSE;
    io->UsedSpace = offset;
    return TRUE;
}

cmsUInt32Number InPlaceTell(cmsIOHANDLER* io)
{
    return io->UsedSpace;
}

cmsBool InPlaceWrite(cmsIOHANDLER*, cmsUInt32Number, const void*)
{
    return FALSE;
}

// Frees the handler along with its struct and lets go of keeper, so io is gone afterwards.
cmsBool InPlaceClose(cmsIOHANDLER* io)
{
    delete static_cast<InPlaceBytes*>(io->stream);
    return TRUE;
}

// The size of the profile's stored form, 0 for a profile made in memory.
std::size_t StoredSize(const ColorProfile& profile)
{
    cmsIOHANDLER* io = profile ? cmsGetProfileIOhandler(profile.get()) : nullptr;
    return io ? io->ReportedSize : 0;
}

// A cached transform holds the serialised bytes of both profiles, so large ones would stay in
// memory twice over. A size of exactly kMaxCachedProfileBytes is still cached.
bool Uncached(const ColorProfile& source, const ColorProfile& destination)
{
    return StoredSize(source) > kMaxCachedProfileBytes || StoredSize(destination) > kMaxCachedProfileBytes;
}

} // namespace

// The application data folder comes first, so a profile there wins over one of the same name in
// the resources. Empty when neither has the file.
std::string FindColorProfilePath(ColorProfileKind kind, const std::string& name)
{
    const char* folder = kind == ColorProfileKind::RGB ? kRgbFolder : kCmykFolder;
    // A folder that is not known yet is skipped rather than read against the working folder.
    for (const std::wstring* root : {&AppDataFolder(), &ResourcesFolder()}) {
        if (root->empty())
            continue;
        std::string path;
        WideToUtf8(path, *root);
        path += folder + name;
        if (FileExists(path))
            return path;
    }
    return {};
}

ColorProfile GetRgbProfile()
{
    Cache& cache = TheCache();
    return GetKindProfile(cache.rgb, ColorProfileKind::RGB, cache.rgbName);
}

ColorProfile GetCmykProfile()
{
    Cache& cache = TheCache();
    return GetKindProfile(cache.cmyk, ColorProfileKind::CMYK, cache.cmykName);
}

// Looks only in the resources. A file whose description starts with sRGB yields the same handle as
// GetDefaultSrgbProfile, so the two compare equal by pointer.
ColorProfile GetSrgbProfile()
{
    Cache& cache = TheCache();
    QzMutexLock guard(cache.lock);
    if (cache.srgb)
        return cache.srgb;
    ColorProfile profile = OpenProfileFile(ResourcesPath(kRgbFolder, cache.srgbName));
    if (IsSrgbProfile(profile))
        profile = GetDefaultSrgbProfile();
    cache.srgb = profile;
    return profile;
}

ColorProfile GetDefaultSrgbProfile()
{
    Cache& cache = TheCache();
    QzMutexLock guard(cache.lock);
    // A failed open leaves the member empty, and the next call tries again.
    if (!cache.defaultSrgb)
        cache.defaultSrgb = OpenProfileFile(ResourcesPath(kRgbFolder, kSrgbFileName));
    return cache.defaultSrgb;
}

ColorProfile OpenColorProfile(const void* bytes, std::size_t size)
{
    // Little CMS takes the size as 32 bits; the cast below would cut a larger one short.
    if (!bytes || size == 0 || size > 0xFFFFFFFFu)
        return nullptr;
    return WrapProfile(cmsOpenProfileFromMem(bytes, static_cast<cmsUInt32Number>(size)));
}

ColorProfile OpenColorProfileInPlace(const void* bytes, std::size_t size, std::shared_ptr<const void> keeper)
{
    if (!bytes || size == 0 || size > 0xFFFFFFFFu)
        return nullptr;
    // The braces zero the struct, so the read position starts at 0 and handler fields not set
    // below are zero.
    auto* in = new InPlaceBytes{};
    in->bytes = static_cast<const unsigned char*>(bytes);
    in->keeper = std::move(keeper);
    cmsIOHANDLER& io = in->handler;
    io.stream = in;
    io.ReportedSize = static_cast<cmsUInt32Number>(size);
    io.Read = InPlaceRead;
    io.Seek = InPlaceSeek;
    io.Close = InPlaceClose;
    io.Tell = InPlaceTell;
    io.Write = InPlaceWrite;
    // On failure the open closes the handler, which frees it.
    return WrapProfile(cmsOpenProfileFromIOhandlerTHR(nullptr, &io));
}

std::string GetProfileDescription(const ColorProfile& profile)
{
    if (!profile)
        return {};
    const cmsUInt32Number bytes = cmsGetProfileInfo(profile.get(), cmsInfoDescription, "en", "US", nullptr, 0);
    if (bytes == 0)
        return {};
    // The size is in bytes, the string in characters. With a 4-byte wchar_t a four-letter name
    // needs 20 bytes with its terminator, gets 6 characters here and is back to 4 once the zeros
    // are stripped; left in, they would spoil comparisons and keys.
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    cmsGetProfileInfo(profile.get(), cmsInfoDescription, "en", "US", &text[0],
                      static_cast<cmsUInt32Number>(text.size() * sizeof(wchar_t)));
    while (!text.empty() && text.back() == L'\0')
        text.pop_back();
    std::string utf8;
    WideToUtf8(utf8, text);
    return utf8;
}

// Goes by the name alone, and case counts. An empty description is simply unequal, as position 0
// is valid in an empty string.
bool IsSrgbProfile(const ColorProfile& profile)
{
    return profile && GetProfileDescription(profile).compare(0, 4, "sRGB") == 0;
}

bool IsCmykProfile(const ColorProfile& profile)
{
    return profile && cmsGetColorSpace(profile.get()) == cmsSigCmykData;
}

// The space must match exactly; a Lab or XYZ profile fits none of the layouts.
bool ProfileFitsPixels(const ColorProfile& profile, PixelSpace pixels)
{
    if (!profile)
        return false;
    const cmsColorSpaceSignature space = cmsGetColorSpace(profile.get());
    switch (pixels) {
    case PixelSpace::Grey: return space == cmsSigGrayData;
    case PixelSpace::Rgb: return space == cmsSigRgbData;
    case PixelSpace::Cmyk: return space == cmsSigCmykData;
    }
    return false;
}

std::vector<uint8_t> SaveProfileToBytes(const ColorProfile& profile)
{
    if (!profile)
        return {};
    // The first call, without a buffer, only asks for the size; the second writes the bytes.
    cmsUInt32Number size = 0;
    if (!cmsSaveProfileToMem(profile.get(), nullptr, &size) || size == 0)
        return {};
    std::vector<uint8_t> bytes(size);
    if (!cmsSaveProfileToMem(profile.get(), bytes.data(), &size))
        return {};
    bytes.resize(size);
    return bytes;
}

// An empty handle means that the pair needs no transform or that making it failed; the caller
// cannot tell which.
ColorTransform GetImageTransform(const ColorProfile& source, const ColorProfile& destination)
{
    std::string key;
    if (!TransformKey(source, destination, key))
        return nullptr;
    const auto make = [&] {
        // NOCACHE stops the transform from remembering the last pixel, since TransformImage runs
        // one handle on several threads at once.
        return WrapTransform(cmsCreateTransform(source.get(), ImageInputFormat(source.get()), destination.get(),
                                                TYPE_BGRA_8, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE));
    };
    // Too large for the cache: the caller gets a transform of its own, and the cache lock is not
    // taken.
    if (Uncached(source, destination))
        return make();
    Cache& cache = TheCache();
    QzMutexLock guard(cache.lock);
    return FindOrMakeTransform(cache, cache.imageTransforms, key, source, destination, make);
}

ColorTransform GetColorTransform(const ColorProfile& source, const ColorProfile& destination)
{
    std::string key;
    if (!TransformKey(source, destination, key))
        return nullptr;
    key += "0"; // the intent
    const auto make = [&] {
        // NOOPTIMIZE keeps Little CMS from replacing the float pipeline by a quicker, less exact
        // one.
        return WrapTransform(cmsCreateTransform(source.get(), ColorInputFormat(source.get()), destination.get(),
                                                TYPE_RGBA_FLT, INTENT_PERCEPTUAL,
                                                cmsFLAGS_NOCACHE | cmsFLAGS_NOOPTIMIZE));
    };
    if (Uncached(source, destination))
        return make();
    Cache& cache = TheCache();
    QzMutexLock guard(cache.lock);
    return FindOrMakeTransform(cache, cache.colorTransforms, key, source, destination, make);
}

// False only for a wrong pixel type. When no transform is needed or none could be made, the answer
// is true and the pixels stay as they are.
bool TransformImage(cv::Mat& image, const ColorProfile& source, const ColorProfile& destination)
{
    if (image.type() != CV_8UC4)
        return false;
    const ColorTransform transform = GetImageTransform(source, destination);
    if (!transform || image.empty())
        return true;
    const bool cmyk = IsCmykProfile(source);
    const int width = image.cols;
    tbb::parallel_for(tbb::blocked_range<int>(0, image.rows), [&](const tbb::blocked_range<int>& rows) {
        for (int y = rows.begin(); y != rows.end(); ++y) {
            uint8_t* row = image.ptr<uint8_t>(y);
            cmsDoTransform(transform.get(), row, row, static_cast<cmsUInt32Number>(width));
            // The transform does not write the alpha byte, which held the K of the CMYK pixel.
            if (cmyk)
                for (int x = 0; x < width; ++x)
                    row[4 * x + 3] = 255;
        }
    });
    return true;
}

// Converts from the working RGB profile to sRGB. A transformed colour is clamped to 0..1; without
// a transform the input comes back as it was, unclamped.
std::array<float, 4> TransformColor(const std::array<float, 4>& colour)
{
    ColorTransform transform;
    {
        Cache& cache = TheCache();
        QzMutexLock guard(cache.lock);
        transform = cache.workingToSrgb.lock();
        if (!transform) {
            transform = GetColorTransform(GetRgbProfile(), GetSrgbProfile());
            cache.workingToSrgb = transform;
        }
    }
    if (!transform)
        return colour;
    // Starting from the input keeps the fourth value, which the transform does not write.
    std::array<float, 4> out = colour;
    cmsDoTransform(transform.get(), colour.data(), out.data(), 1);
    for (float& v : out)
        v = std::max(std::min(v, 1.0f), 0.0f);
    return out;
}

// Only builds the empty cache; no profile is opened yet.
void InitColorProfileCache()
{
    TheCache();
}

// Profiles reopened after this have new handles, so TransformKey no longer matches them by pointer
// with ones a caller kept and falls back on the descriptions.
void ClearColorProfileCache()
{
    Cache& cache = TheCache();
    QzMutexLock guard(cache.lock);
    cache.imageTransforms.clear();
    cache.colorTransforms.clear();
    cache.profileBytes.clear();
    cache.workingToSrgb.reset();
    cache.rgb.reset();
    cache.cmyk.reset();
    cache.srgb.reset();
    cache.defaultSrgb.reset();
}
