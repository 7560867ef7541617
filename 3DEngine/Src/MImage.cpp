#include "MImage.h"

#include "ColorKernels.h"
#include "ColorProfileCache.h"
#include "LargeBlockMatAllocator.h"

#include "ShowMessage.h"

#include "AppFolders.h"
#include "FileSZ.h"
#include "IOUtils.h"
#include "TextConv.h"
#include "TextFormat.h"

#include "QzFileIO.h"
#include "QzLog.h"
#include "QzThread.h"

#include <FreeImage.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

constexpr const char* kLogSource = "MImage";
constexpr int kMessageLogLine = 109;
constexpr int kMessageLogLevel = 3;
constexpr int kDefaultDotsPerMeter = 3780;
// The image library's own default (72 dots per inch): the file gave none, EXIF may.
constexpr unsigned kLibraryDefaultDotsPerMeter = 2835;
constexpr unsigned kRedMask = 0x00FF0000;
constexpr unsigned kGreenMask = 0x0000FF00;
constexpr unsigned kBlueMask = 0x000000FF;
constexpr int kJpegQualitySuperb = 0x80;
constexpr const char* kTransparencyChannel = "Transparency";

constexpr std::size_t kBmpFileHeaderBytes = 14;
constexpr std::size_t kBmpInfoBytesRead = 44;
constexpr uint16_t kBmpMagic = 0x4D42;

constexpr uint32_t kAlphaNameChunk = 1000;
constexpr int64_t kAlphaNameOverlap = 10;
constexpr uint32_t kAlphaNameMargin = 100;
const unsigned char kAlphaNameSignature[6] = {'8', 'B', 'I', 'M', 0x03, 0xEE};

void ShowFromAnyThread(const wchar_t* text)
{
    if (IsMainThread())
        ShowMessage(text);
    else
        PostAsyncMessageBox(text);
}

void LibraryMessage(FREE_IMAGE_FORMAT format, const char* message)
{
    if (qz::GetLogLevel() < kMessageLogLevel)
        return;
    const char* name = FreeImage_GetFormatFromFIF(format);
    qz::WriteLogRaw(FormatA("FreeImageErrorHandler format %s - %s", name ? name : "<unknown>", message ? message : ""),
                    kLogSource, kMessageLogLine, kMessageLogLevel);
}

void InstallMessageHandler()
{
    // The same handler every time; setting it once keeps concurrent loads off a shared write.
    static std::once_flag installed;
    std::call_once(installed, [] { FreeImage_SetOutputMessage(LibraryMessage); });
}

int LoadFlags(FREE_IMAGE_FORMAT format)
{
    switch (format) {
    case FIF_JPEG: return JPEG_CMYK;
    case FIF_TIFF: return TIFF_CMYK;
    case FIF_PSD: return PSD_CMYK;
    case FIF_PNG: return PNG_IGNOREGAMMA;
    default: return 0;
    }
}

struct BitmapDeleter {
    void operator()(FIBITMAP* bitmap) const
    {
        if (bitmap)
            FreeImage_Unload(bitmap);
    }
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapDeleter>;

struct FileCloser {
    void operator()(FILE* file) const
    {
        if (file)
            std::fclose(file);
    }
};

uint32_t ReadLe32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint16_t ReadLe16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

int OrDefaultResolution(long long dotsPerMeter)
{
    return dotsPerMeter > 0 && dotsPerMeter <= INT32_MAX ? static_cast<int>(dotsPerMeter) : kDefaultDotsPerMeter;
}

// Dots per metre of one axis: the library's value, or, when that is its 72 dpi default, the
// numerator of the EXIF resolution tag read as dots per inch.
int ResolutionOf(FIBITMAP* bitmap, bool xAxis)
{
    long long dotsPerMeter = xAxis ? FreeImage_GetDotsPerMeterX(bitmap) : FreeImage_GetDotsPerMeterY(bitmap);
    FITAG* tag = nullptr;
    if (dotsPerMeter == kLibraryDefaultDotsPerMeter &&
        FreeImage_GetMetadata(FIMD_EXIF_MAIN, bitmap, xAxis ? "XResolution" : "YResolution", &tag) && tag &&
        FreeImage_GetTagLength(tag) >= 4 && FreeImage_GetTagValue(tag)) {
        int32_t numerator = 0;
        std::memcpy(&numerator, FreeImage_GetTagValue(tag), sizeof numerator);
        float dotsPerInch = static_cast<float>(numerator);
        if (dotsPerInch > 10000.0f)
            dotsPerInch *= 0.0001f;
        const float dotsPerCm = static_cast<float>(static_cast<double>(dotsPerInch) * 0.39370078740157477);
        dotsPerMeter = static_cast<long long>(std::trunc(dotsPerCm * 100.0f));
    }
    return OrDefaultResolution(dotsPerMeter);
}

// Colour channels of matted pixels (blended with white for PSD, black for TIFF) back to their
// own colour; the result saturates, as hand-made files do not always hold matted data.
void Unmatte(cv::Mat& pixels, bool photoshop)
{
    const int width = pixels.cols;
    tbb::parallel_for(tbb::blocked_range<int>(0, pixels.rows), [&](const tbb::blocked_range<int>& rows) {
        for (int y = rows.begin(); y != rows.end(); ++y) {
            uint8_t* p = pixels.ptr<uint8_t>(y);
            for (int x = 0; x < width; ++x, p += 4) {
                const int a = p[3];
                if (a == 0 || a == 255)
                    continue;
                const float scale = 255.0f / static_cast<float>(a);
                for (int c = 0; c < 3; ++c) {
                    const int matted = p[c] + (photoshop ? a - 255 : 0);
                    const long v = std::lrint(scale * static_cast<float>(matted));
                    p[c] = static_cast<uint8_t>(std::clamp(v, 0L, 255L));
                }
            }
        }
    });
}

bool Within(long long width, long long height)
{
    return width > 0 && height > 0 && width * height <= MImage::kMaxPixels;
}

} // namespace

void ReportOutOfMemory()
{
    ShowFromAnyThread(L"Out of memory");
}

MImage::MImage() : m_pixels(0, 0, CV_8UC4) {}

MImage::MImage(const std::wstring& path) : MImage()
{
    if (!Load(path, false, false, false))
        *this = MImage();
}

bool MImage::Create(int width, int height)
{
    if (width <= 0 || height <= 0)
        return false;
    if (!Within(width, height)) {
        ReportOutOfMemory();
        return false;
    }
    if (m_pixels.cols == width && m_pixels.rows == height && m_pixels.type() == CV_8UC4 && m_pixels.isContinuous())
        return true;
    try {
        m_pixels.create(height, width, CV_8UC4);
    } catch (const cv::Exception&) {
        m_pixels = cv::Mat(0, 0, CV_8UC4);
        ReportOutOfMemory();
        return false;
    }
    return true;
}

bool MImage::CreateFromPixels(int width, int height, const void* pixels)
{
    if (!Create(width, height))
        return false;
    if (pixels)
        std::memcpy(m_pixels.data, pixels, static_cast<std::size_t>(width) * height * 4);
    else
        m_pixels.setTo(cv::Scalar::all(0));
    return true;
}

cv::Mat ToRGBA8(const cv::Mat& source)
{
    if (source.type() == CV_8UC4)
        return source.clone();
    if (source.channels() != 4)
        CV_Error(cv::Error::StsBadArg, "an image needs four channels");
    cv::Mat converted;
    source.convertTo(converted, CV_8U, 1.0, 0.0);
    return converted;
}

MImage MImage::CloneRGBA8() const
{
    MImage copy;
    copy.m_transparent = m_transparent;
    copy.m_dotsPerMeterX = m_dotsPerMeterX;
    copy.m_dotsPerMeterY = m_dotsPerMeterY;
    if (m_pixels.empty())
        return copy;
    try {
        copy.m_pixels = ToRGBA8(m_pixels);
    } catch (const cv::Exception&) {
        ReportOutOfMemory();
        return MImage();
    }
    return copy;
}

bool MImage::FlipVertical()
{
    if (m_pixels.empty())
        return false;
    cv::flip(m_pixels, m_pixels, 0);
    return true;
}

void MImage::BuildMipChain(std::vector<MImage>& levels) const
{
    levels.clear();
    if (m_pixels.empty() || m_pixels.type() != CV_8UC4)
        return;
    try {
        cv::Mat previous;
        Srgb8ToLinear16(m_pixels, previous);
        int width = m_pixels.cols;
        int height = m_pixels.rows;
        while (width > 1 || height > 1) {
            width = std::max(width / 2, 1);
            height = std::max(height / 2, 1);
            cv::Mat next;
            cv::resize(previous, next, cv::Size(width, height), 0.0, 0.0, cv::INTER_AREA);
            MImage level;
            if (!level.Create(width, height)) {
                levels.clear();
                return;
            }
            Linear16ToSrgb8(next, level.m_pixels);
            levels.push_back(level);
            previous = next;
        }
    } catch (const cv::Exception&) {
        levels.clear();
        ReportOutOfMemory();
    }
}

bool MImage::ReadBmp32(const std::wstring& path, bool topDown)
{
    std::string utf8;
    WideToUtf8(utf8, path);
    std::unique_ptr<FILE, FileCloser> file(fopen_utf8(utf8.c_str(), "rb"));
    if (!file)
        return false;
    if (fseeko(file.get(), 0, SEEK_END) != 0)
        return false;
    const long long fileBytes = ftello(file.get());
    if (fileBytes < 0 || fseeko(file.get(), 0, SEEK_SET) != 0)
        return false;

    unsigned char header[kBmpFileHeaderBytes];
    unsigned char info[kBmpInfoBytesRead];
    if (std::fread(header, 1, sizeof header, file.get()) != sizeof header || ReadLe16(header) != kBmpMagic)
        return false;
    if (std::fread(info, 1, sizeof info, file.get()) != sizeof info || ReadLe16(info + 14) != 32)
        return false;
    const long long offset = ReadLe32(header + 10);
    const long long width = static_cast<int32_t>(ReadLe32(info + 4));
    const long long signedHeight = static_cast<int32_t>(ReadLe32(info + 8));
    const long long height = signedHeight < 0 ? -signedHeight : signedHeight;
    // Everything announced must lie in the file: the pixels start after both headers and end
    // before the end of the file.
    if (!Within(width, height) || offset < static_cast<long long>(kBmpFileHeaderBytes + 40) ||
        offset + width * height * 4 > fileBytes)
        return false;
    if (fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0)
        return false;
    if (!Create(static_cast<int>(width), static_cast<int>(height)))
        return false;
    const std::size_t bytes = static_cast<std::size_t>(width * height * 4);
    if (std::fread(m_pixels.data, 1, bytes, file.get()) != bytes) {
        m_pixels = cv::Mat(0, 0, CV_8UC4);
        return false;
    }
    m_transparent = true;
    m_dotsPerMeterX = OrDefaultResolution(static_cast<int32_t>(ReadLe32(info + 24)));
    m_dotsPerMeterY = OrDefaultResolution(static_cast<int32_t>(ReadLe32(info + 28)));
    const bool fileTopDown = signedHeight < 0;
    if (fileTopDown != topDown)
        cv::flip(m_pixels, m_pixels, 0);
    return true;
}

std::string ReadFirstAlphaChannelName(const std::string& utf8Path)
{
    CFileSZ file;
    if (!file.Open(utf8Path.c_str(), CFileSZ::kRead))
        return {};
    unsigned char chunk[kAlphaNameChunk];
    for (;;) {
        const int64_t chunkStart = file.GetPosition();
        const uint32_t got = file.Read(chunk, kAlphaNameChunk);
        const unsigned char* end = chunk + got;
        const unsigned char* hit = std::search(static_cast<const unsigned char*>(chunk), end, std::begin(kAlphaNameSignature), std::end(kAlphaNameSignature));
        const bool full = got == kAlphaNameChunk;
        if (hit == end) {
            if (!full)
                return {};
            file.Seek(-kAlphaNameOverlap, 1);
            continue;
        }
        const uint32_t p = static_cast<uint32_t>(hit - chunk);
        if (full && p > kAlphaNameChunk - kAlphaNameMargin) {
            // Too near the end for the names to fit: start the next chunk just before it.
            file.Seek(chunkStart + p - kAlphaNameOverlap, 0);
            continue;
        }
        // Everything read below must lie inside the bytes of this chunk.
        if (p + 6 >= got)
            return {};
        const uint32_t nameLength = chunk[p + 6];
        const uint32_t q = p + 11 + nameLength + (nameLength % 2 == 0 ? 1 : 0);
        if (q >= got)
            return {};
        const uint32_t length = chunk[q];
        if (q + 1 + length > got)
            return {};
        return std::string(reinterpret_cast<const char*>(chunk + q + 1), length);
    }
}

bool MImage::Load(const std::wstring& path, bool topDown, bool srgbTarget, bool keepEmbeddedProfile)
{
    m_pixels = cv::Mat(0, 0, CV_8UC4);
    if (path.empty())
        return false;
    std::string utf8;
    WideToUtf8(utf8, path);
    utf8 = NormalizeFileName(utf8);
    InstallMessageHandler();

    FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(utf8.c_str());
    Bitmap bitmap;
    if (format != FIF_UNKNOWN)
        bitmap.reset(FreeImage_Load(format, utf8.c_str(), LoadFlags(format) | FIF_LOAD_NOPIXELS));
    if (!bitmap) {
        format = FreeImage_GetFileType(utf8.c_str(), 0);
        if (format == FIF_UNKNOWN)
            return false;
        bitmap.reset(FreeImage_Load(format, utf8.c_str(), LoadFlags(format) | FIF_LOAD_NOPIXELS));
        if (!bitmap)
            return false;
    }
    // The header announces the size; nothing larger than an image may be is decoded.
    if (!Within(FreeImage_GetWidth(bitmap.get()), FreeImage_GetHeight(bitmap.get())))
        return false;

    bool convert = false;
    ColorProfile source;
    FIICCPROFILE* icc = FreeImage_GetICCProfile(bitmap.get());
    const bool cmyk = icc && (icc->flags & FIICC_COLOR_IS_CMYK);
    if (icc && icc->data && icc->size > 0)
        source = OpenColorProfile(icc->data, static_cast<std::size_t>(icc->size));
    if (!source && cmyk) {
        // Also when the embedded profile cannot be read: CMYK pixels need a CMYK source.
        source = GetCmykProfile();
        convert = true;
    }
    if (!source)
        source = GetDefaultSrgbProfile();
    const ColorProfile target = srgbTarget ? GetSrgbProfile() : GetRgbProfile();
    if (!convert && !keepEmbeddedProfile)
        convert = GetImageTransform(source, target) != nullptr;

    bool inPlace = false;
    if (!cmyk && format == FIF_BMP) {
        if (ReadBmp32(path, topDown)) {
            if (!convert)
                return true;
            inPlace = true;
        }
    } else if (!cmyk && format == FIF_JPEG) {
        cv::Mat decoded;
        try {
            decoded = cv::imread(utf8, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
            if (!decoded.empty()) {
                cv::cvtColor(decoded, m_pixels, cv::COLOR_BGR2BGRA);
                if (!topDown)
                    cv::flip(m_pixels, m_pixels, 0);
                inPlace = true;
            }
        } catch (const cv::Exception&) {
            m_pixels = cv::Mat(0, 0, CV_8UC4);
        }
    }
    if (!inPlace) {
        bitmap.reset(FreeImage_Load(format, utf8.c_str(), LoadFlags(format)));
        if (!bitmap || !FreeImage_HasPixels(bitmap.get()))
            return false;
    }

    m_transparent = FreeImage_IsTransparent(bitmap.get()) != 0;
    m_dotsPerMeterX = ResolutionOf(bitmap.get(), true);
    m_dotsPerMeterY = ResolutionOf(bitmap.get(), false);
    if (!inPlace) {
        if (FreeImage_GetImageType(bitmap.get()) != FIT_BITMAP) {
            bitmap.reset(FreeImage_ConvertTo32Bits(bitmap.get()));
            if (!bitmap)
                return false;
        }
        const int width = static_cast<int>(FreeImage_GetWidth(bitmap.get()));
        const int height = static_cast<int>(FreeImage_GetHeight(bitmap.get()));
        if (!Create(width, height)) {
            m_pixels = cv::Mat(0, 0, CV_8UC4);
            return false;
        }
        FreeImage_ConvertToRawBits(m_pixels.data, bitmap.get(), static_cast<int>(m_pixels.step[0]), 32, kRedMask,
                                   kGreenMask, kBlueMask, topDown ? TRUE : FALSE);
    }
    if ((format == FIF_TIFF || format == FIF_PSD) && ReadFirstAlphaChannelName(utf8) == kTransparencyChannel)
        Unmatte(m_pixels, format == FIF_PSD);
    if (convert)
        TransformImage(m_pixels, source, target);
    return true;
}

bool MImage::Save(const std::wstring& path)
{
    if (m_pixels.empty() || m_pixels.type() != CV_8UC4)
        return false;
    std::string utf8;
    WideToUtf8(utf8, path);
    utf8 = NormalizeFileName(utf8);
    std::string folder;
    WideToUtf8(folder, SplitPath(utf8).Folder());
    if (!folder.empty())
        CreateDirectories(folder);
    InstallMessageHandler();

    FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(utf8.c_str());
    if (format == FIF_UNKNOWN)
        format = FIF_PNG;
    const cv::Mat pixels = m_pixels.isContinuous() ? m_pixels : m_pixels.clone();
    Bitmap bitmap(FreeImage_ConvertFromRawBits(pixels.data, pixels.cols, pixels.rows, pixels.cols * 4, 32, kRedMask,
                                               kGreenMask, kBlueMask, FALSE));
    if (!bitmap)
        return false;
    int flags = 0;
    if (format == FIF_JPEG) {
        if (FIBITMAP* rgb = FreeImage_ConvertTo24Bits(bitmap.get()))
            bitmap.reset(rgb);
        else
            ShowFromAnyThread(L"Cannot convert JPEG to 24 bpp");
        flags = kJpegQualitySuperb;
    } else if (format == FIF_PSD || format == FIF_GIF) {
        format = FIF_BMP;
    }
    if (m_dotsPerMeterX > 0)
        FreeImage_SetDotsPerMeterX(bitmap.get(), static_cast<unsigned>(m_dotsPerMeterX));
    if (m_dotsPerMeterY > 0)
        FreeImage_SetDotsPerMeterY(bitmap.get(), static_cast<unsigned>(m_dotsPerMeterY));
    std::vector<uint8_t> profile = SaveProfileToBytes(GetRgbProfile());
    if (!profile.empty())
        FreeImage_CreateICCProfile(bitmap.get(), profile.data(), static_cast<long>(profile.size()));
    return FreeImage_Save(format, bitmap.get(), utf8.c_str(), flags) == 1;
}

bool InitImageLibrary()
{
    InstallLargeBlockMatAllocator();
    FreeImage_Initialise(TRUE);
    InstallMessageHandler();
    // The first TIFF read sets the codec up; doing it here keeps that cost out of the first
    // texture load.
    std::string root;
    WideToUtf8(root, ResourcesFolder());
    Bitmap warmUp(FreeImage_Load(FIF_TIFF, (root + "empty.tif").c_str(), 0));
    return true;
}
