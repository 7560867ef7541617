#include "MImage.h"

#include "ColorKernels.h"
#include "ColorProfileCache.h"
#include "ImageLibraryMessages.h"
#include "LargeBlockMatAllocator.h"
#include "LoadMessages.h"
#include "internal/MipRows.h"

#include "AppFolders.h"
#include "IOUtils.h"
#include "TextConv.h"
#include "TextFormat.h"

#include "QzFileIO.h"
#include "QzAddressSpace.h"
#include "QzLog.h"
#include "QzMemory.h"
#include "QzThread.h"
#include "QzZip.h"

#include <FreeImage.h>
#include <unistd.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

constexpr const char* kLogSource = "MImage";
constexpr int kMessageLogLine = 109;
constexpr int kMessageLogLevel = 3;
// Each scan of a progressive JPEG is a pass over every coefficient: a small file of many
// tiny scans takes minutes. Real encoders write a few dozen at most.
constexpr int kMaxJpegScans = 1000;
// Real profiles are a few megabytes at most.
constexpr std::size_t kMaxPngProfileBytes = std::size_t{64} << 20;
// A refused file gets one line, shown at the default level.
constexpr int kRefusalLogLine = 131;
constexpr int kRefusalLogLevel = 2;
// A load that waits for the pixel budget is no failure: its line is for those who ask.
constexpr int kBudgetWaitLogLine = 140;
constexpr int kBudgetWaitLogLevel = 4;
// Decoded pixels may take this share of the memory the process may have; the rest is for
// the files, the decoders' buffers, the GL copies and everything else.
constexpr long long kBudgetShareOfMemory = 4;
constexpr long long kBytesPerPixel = 4;
constexpr int kDefaultDotsPerMeter = 3780;
// The image library's own default (72 dots per inch): the file gave none, EXIF may.
constexpr unsigned kLibraryDefaultDotsPerMeter = 2835;
constexpr unsigned kRedMask = 0x00FF0000;
constexpr unsigned kGreenMask = 0x0000FF00;
constexpr unsigned kBlueMask = 0x000000FF;
constexpr int kJpegQualitySuperb = 0x80;
constexpr const char* kTransparencyChannel = "Transparency";
// Mip levels: 2 x 2 boxes carried down in bands of 2^5 source rows; tasks of at least this
// many target pixels for the levels below.
constexpr int kMipCascadeDepth = 5;
constexpr int kMipTaskPixels = 16384;

constexpr std::size_t kBmpFileHeaderBytes = 14;
constexpr std::size_t kBmpInfoBytesRead = 44;
constexpr uint16_t kBmpMagic = 0x4D42;
// What the rows missing from a cut BMP may take beyond 16 times the file.
constexpr long long kCutBmpFillBytes = 64LL << 20;

constexpr uint32_t kAlphaNameChunk = 1000;
constexpr int64_t kAlphaNameOverlap = 10;
constexpr uint32_t kAlphaNameMargin = 100;
const unsigned char kAlphaNameSignature[6] = {'8', 'B', 'I', 'M', 0x03, 0xEE};

void ShowFromAnyThread(const wchar_t* text)
{
    ShowOncePerLoad(text);
}

void LibraryMessage(FREE_IMAGE_FORMAT format, const char* message)
{
    const char* name = FreeImage_GetFormatFromFIF(format);
    const std::string line =
        FormatA("FreeImageErrorHandler format %s - %s", name ? name : "<unknown>", message ? message : "");
    // A load under way prints it once, with the file's name: in its refusal, or below the
    // default level when another reader read the file after all.
    if (ImageLibraryMessageScope::Keep(
            {line, FormatA("%s: %s", name ? name : "<unknown>", message ? message : ""), kLogSource, kMessageLogLine}))
        return;
    // The library's words may quote the file.
    if (qz::GetLogLevel() >= kMessageLogLevel)
        qz::WriteLogRaw(qz::Printable(line), kLogSource, kMessageLogLine, kMessageLogLevel);
}

thread_local ImageLogName* t_logName = nullptr;

// Words the image library and its codecs use when an allocation failed.
bool SaysOutOfMemory(const std::string& said)
{
    std::string lower(said);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* words : {"allocation failed", "insufficient memory", "not enough memory", "out of memory",
                              "memory allocation"})
        if (lower.find(words) != std::string::npos)
            return true;
    return false;
}

std::string FormatName(FREE_IMAGE_FORMAT format)
{
    const char* name = FreeImage_GetFormatFromFIF(format);
    return name ? name : "<unknown>";
}

// The load of one file on this thread: why it was refused, and what the image library said
// meanwhile. Either goes to the log once, naming the file, when the load ends.
class LoadReport {
public:
    explicit LoadReport(const std::string& utf8Path) : m_path(utf8Path), m_outer(t_current) { t_current = this; }
    ~LoadReport() { t_current = m_outer; }
    LoadReport(const LoadReport&) = delete;
    LoadReport& operator=(const LoadReport&) = delete;

    // The first reason given stands: it is the nearest to the cause.
    static bool Refuse(std::string reason)
    {
        if (t_current && t_current->m_reason.empty())
            t_current->m_reason = std::move(reason);
        return false;
    }

    // Memory cannot hold the image now: refused, but worth trying again once memory is back.
    static bool OutOfMemory(std::string reason)
    {
        if (t_current && t_current->m_reason.empty()) {
            t_current->m_reason = std::move(reason);
            t_current->m_outOfMemory = true;
        }
        return false;
    }

    // True when the image library said an allocation failed during this load.
    static bool LibrarySaidOutOfMemory() { return t_current && SaysOutOfMemory(t_current->m_messages.Said()); }

    // The budget is full now but would hold the image once others give their shares back.
    // A load under a name that waits is told to try again; any other is refused.
    static bool WaitForBudget(std::string reason)
    {
        if (t_logName && t_logName->MayWaitForBudget()) {
            if (t_current && t_current->m_reason.empty())
                t_current->m_waits = true;
            return false;
        }
        return Refuse(std::move(reason));
    }

    bool Finish(bool loaded)
    {
        const std::string subject = t_logName ? t_logName->Subject() : "image '" + qz::Printable(m_path) + "'";
        if (loaded) {
            m_messages.Log(subject);
            return true;
        }
        if (m_waits && m_reason.empty()) {
            t_logName->MarkWaitsForBudget();
            if (qz::GetLogLevel() >= kBudgetWaitLogLevel)
                qz::WriteLogRaw(subject + " waits for the pixel budget to be given back", kLogSource,
                                kBudgetWaitLogLine, kBudgetWaitLogLevel);
            return false;
        }
        std::string line = subject + " refused: " + (m_reason.empty() ? "it cannot be decoded" : m_reason);
        const std::string said = m_messages.Said();
        if (!said.empty())
            line += " (" + qz::Printable(said) + ")";
        int level = kRefusalLogLevel;
        if (t_logName) {
            if (m_outOfMemory) {
                // Told once per texture: it is tried again whenever memory comes back.
                if (t_logName->OutOfMemoryTold())
                    level = kBudgetWaitLogLevel;
                t_logName->MarkOutOfMemory();
            }
            t_logName->MarkRefused();
        }
        if (qz::GetLogLevel() >= level)
            qz::WriteLogRaw(line, kLogSource, kRefusalLogLine, level);
        return false;
    }

private:
    static thread_local LoadReport* t_current;
    std::string m_path;
    std::string m_reason;
    bool m_waits = false;
    bool m_outOfMemory = false;
    ImageLibraryMessageScope m_messages;
    LoadReport* m_outer;
};

thread_local LoadReport* LoadReport::t_current = nullptr;

// FreeImage_GetFIFFromFilename's answer, found without it: it walks the formats' extension
// lists with strtok, whose place is one for the whole process, so two loads at once read and
// write each other's freed copies of the lists. The lists are split once, here.
FREE_IMAGE_FORMAT FormatFromName(const std::string& utf8)
{
    struct Names {
        FREE_IMAGE_FORMAT format;
        std::vector<std::string> names;
    };
    static const std::vector<Names> table = [] {
        std::vector<Names> formats;
        for (int i = 0; i < FreeImage_GetFIFCount(); ++i) {
            const auto format = static_cast<FREE_IMAGE_FORMAT>(i);
            if (FreeImage_IsPluginEnabled(format) != TRUE)
                continue;
            Names entry{format, {}};
            if (const char* name = FreeImage_GetFormatFromFIF(format))
                entry.names.emplace_back(name);
            const char* list = FreeImage_GetFIFExtensionList(format);
            for (const char* p = list; p && *p;) {
                const char* end = std::strchr(p, ',');
                const std::size_t length = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
                if (length > 0)
                    entry.names.emplace_back(p, length);
                p = end ? end + 1 : p + length;
            }
            formats.push_back(std::move(entry));
        }
        return formats;
    }();
    const std::size_t dot = utf8.rfind('.');
    const std::string extension = dot == std::string::npos ? utf8 : utf8.substr(dot + 1);
    const auto same = [&](const std::string& name) {
        return name.size() == extension.size() &&
               std::equal(name.begin(), name.end(), extension.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
    };
    for (const Names& entry : table)
        if (std::any_of(entry.names.begin(), entry.names.end(), same))
            return entry.format;
    return FIF_UNKNOWN;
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

std::atomic<long long> g_reservedPixels{0};
std::atomic<long long> g_returnedShares{0};
// 0: from the memory the process may have.
std::atomic<long long> g_budgetPixels{0};
std::atomic<long long> g_addressBytesInUse{0};
std::atomic<long long> g_addressBytesInDevice{0};
std::atomic<long long> g_memoryReturns{0};
// 0: from the address-space limit.
std::atomic<long long> g_addressBudgetBytes{0};


// The file's bytes as FreeImage reads them from memory; each load gets its own stream, as a
// load reads on from where the previous one stopped.
class MemoryStream {
public:
    // Only read from: the library writes to a memory stream only when saving into it.
    MemoryStream(const unsigned char* data, std::size_t size)
        : m_stream(FreeImage_OpenMemory(const_cast<unsigned char*>(data), static_cast<DWORD>(size)))
    {
    }
    ~MemoryStream()
    {
        if (m_stream)
            FreeImage_CloseMemory(m_stream);
    }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    FIMEMORY* Get() const { return m_stream; }

private:
    FIMEMORY* m_stream;
};

// Pieces of a file read by the library as one stream, so that a few bytes of it can be
// replaced or left out without copying the rest.
class SplicedStream {
public:
    struct Piece {
        const unsigned char* data;
        std::size_t size;
    };
    explicit SplicedStream(std::vector<Piece> pieces) : m_pieces(std::move(pieces))
    {
        for (const Piece& piece : m_pieces)
            m_size += piece.size;
        m_io.read_proc = Read;
        m_io.write_proc = nullptr;
        m_io.seek_proc = Seek;
        m_io.tell_proc = Tell;
    }
    FIBITMAP* Load(FREE_IMAGE_FORMAT format, int flags)
    {
        m_position = 0;
        return FreeImage_LoadFromHandle(format, &m_io, this, flags);
    }

private:
    static unsigned DLL_CALLCONV Read(void* buffer, unsigned size, unsigned count, fi_handle handle)
    {
        auto* self = static_cast<SplicedStream*>(handle);
        if (size == 0 || self->m_position >= self->m_size)
            return 0;
        // Whole items only, as the library's memory stream reads.
        const std::size_t items = std::min<std::size_t>(count, (self->m_size - self->m_position) / size);
        std::size_t left = items * size;
        auto* out = static_cast<unsigned char*>(buffer);
        std::size_t start = 0;
        for (const Piece& piece : self->m_pieces) {
            if (left == 0)
                break;
            if (self->m_position < start + piece.size) {
                const std::size_t from = self->m_position - start;
                const std::size_t n = std::min(left, piece.size - from);
                std::memcpy(out, piece.data + from, n);
                out += n;
                left -= n;
                self->m_position += n;
            }
            start += piece.size;
        }
        return static_cast<unsigned>(items);
    }
    static int DLL_CALLCONV Seek(fi_handle handle, long offset, int origin)
    {
        auto* self = static_cast<SplicedStream*>(handle);
        const long long base = origin == SEEK_SET   ? 0
                               : origin == SEEK_CUR ? static_cast<long long>(self->m_position)
                                                    : static_cast<long long>(self->m_size);
        if (base + offset < 0)
            return -1;
        self->m_position = static_cast<std::size_t>(base + offset);
        return 0;
    }
    static long DLL_CALLCONV Tell(fi_handle handle)
    {
        return static_cast<long>(static_cast<SplicedStream*>(handle)->m_position);
    }

    std::vector<Piece> m_pieces;
    std::size_t m_size = 0;
    std::size_t m_position = 0;
    FreeImageIO m_io{};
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

bool AlphaIsZeroEverywhere(const cv::Mat& pixels)
{
    for (int y = 0; y < pixels.rows; ++y) {
        const uint8_t* p = pixels.ptr<uint8_t>(y);
        for (int x = 0; x < pixels.cols; ++x)
            if (p[4 * x + 3] != 0)
                return false;
    }
    return true;
}

void MakeOpaque(cv::Mat& pixels)
{
    tbb::parallel_for(tbb::blocked_range<int>(0, pixels.rows), [&](const tbb::blocked_range<int>& rows) {
        for (int y = rows.begin(); y != rows.end(); ++y) {
            uint8_t* p = pixels.ptr<uint8_t>(y);
            for (int x = 0; x < pixels.cols; ++x)
                p[4 * x + 3] = 255;
        }
    });
}

void WriteLe32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> 8 * i);
}

// The position of an end-of-line code that ends the last row of RLE8 data, right before the
// end-of-bitmap code; 0 when there is none.
std::size_t TrailingRle8EndOfLine(const unsigned char* data, std::size_t size, std::size_t offset, long long rows)
{
    long long ended = 0;
    for (std::size_t i = offset; i + 1 < size;) {
        const unsigned char count = data[i];
        const unsigned char code = data[i + 1];
        if (count > 0 || code > 2) {
            i += count > 0 ? 2 : 2 + code + (code & 1); // a run, or literal pixels padded to even
        } else if (code == 0) {
            if (++ended == rows)
                return i + 3 < size && data[i + 2] == 0 && data[i + 3] == 1 ? i : 0;
            i += 2;
        } else if (code == 2) {
            i += 4; // a move
        } else {
            return 0; // end of bitmap
        }
    }
    return 0;
}

// The bytes an uncompressed BMP's pixel rows need beyond the end of the file: 0 for a whole
// file, a compressed one or a header not known here.
long long BmpPixelBytesMissing(const unsigned char* data, std::size_t size)
{
    constexpr uint32_t kCoreBytes = 12;
    constexpr uint32_t kInfoBytes = 40;
    constexpr uint32_t kRgb = 0;
    constexpr uint32_t kBitFields = 3;
    constexpr uint32_t kAlphaBitFields = 6;
    if (size < kBmpFileHeaderBytes + kCoreBytes || ReadLe16(data) != kBmpMagic)
        return 0;
    const uint32_t infoBytes = ReadLe32(data + 14);
    long long width = 0;
    long long height = 0;
    long long bits = 0;
    uint32_t compression = kRgb;
    if (infoBytes == kCoreBytes) {
        width = ReadLe16(data + 18);
        height = ReadLe16(data + 20);
        bits = ReadLe16(data + 24);
    } else if (infoBytes >= kInfoBytes && size >= kBmpFileHeaderBytes + kInfoBytes) {
        width = static_cast<int32_t>(ReadLe32(data + 18));
        height = std::llabs(static_cast<int32_t>(ReadLe32(data + 22)));
        bits = ReadLe16(data + 28);
        compression = ReadLe32(data + 30);
    } else {
        return 0;
    }
    // In the 64-byte header of the other family, compression 3 is Huffman coding.
    constexpr uint32_t kOtherFamilyBytes = 64;
    if (compression != kRgb && (infoBytes == kOtherFamilyBytes ||
                                (compression != kBitFields && compression != kAlphaBitFields)))
        return 0;
    if (width <= 0 || height <= 0 || bits <= 0 || bits > 64)
        return 0;
    const long long stride = (width * bits + 31) / 32 * 4;
    const long long offset = ReadLe32(data + 10);
    if (stride > (LLONG_MAX - offset) / height)
        return LLONG_MAX;
    const long long need = offset + stride * height;
    return need > static_cast<long long>(size) ? need - static_cast<long long>(size) : 0;
}

// The library reads BMP information headers of 40 bytes only, and its RLE8 reader fails on an
// end-of-line code after the last row. Later headers (52 to 124 bytes) start with the same 40
// bytes and hold the colour masks of bit-field images next, where a 40-byte one has them after
// it: such a file is given to the library with a 40-byte header and the masks after it, and
// without that last end-of-line code, its other bytes as they are. Empty when the library
// takes the file as it is.
std::vector<SplicedStream::Piece> LibraryBmpPieces(const unsigned char* data, std::size_t size,
                                                   std::vector<unsigned char>& head)
{
    constexpr uint32_t kInfoBytes = 40;
    constexpr uint32_t kBitFields = 3;
    constexpr uint32_t kAlphaBitFields = 6;
    constexpr uint32_t kRle8 = 1;
    if (size < kBmpFileHeaderBytes + kInfoBytes || ReadLe16(data) != kBmpMagic)
        return {};
    const uint32_t infoBytes = ReadLe32(data + 14);
    const uint32_t offset = ReadLe32(data + 10);
    const uint32_t compression = ReadLe32(data + 30);
    const bool rewrite = infoBytes == 52 || infoBytes == 56 || infoBytes == 108 || infoBytes == 124;
    if (infoBytes != kInfoBytes && !rewrite)
        return {};
    if (offset < kBmpFileHeaderBytes + infoBytes || offset >= size)
        return {};
    std::size_t tail = kBmpFileHeaderBytes + kInfoBytes;
    if (rewrite) {
        const bool masks = compression == kBitFields || compression == kAlphaBitFields;
        const uint32_t kept = kInfoBytes + (masks ? 12 : 0);
        head.assign(data, data + kBmpFileHeaderBytes + kept);
        WriteLe32(head.data() + 2, static_cast<uint32_t>(size - (infoBytes - kept)));
        WriteLe32(head.data() + 10, offset - (infoBytes - kept));
        WriteLe32(head.data() + 14, kInfoBytes);
        if (compression == kAlphaBitFields)
            WriteLe32(head.data() + 30, kBitFields);
        tail = kBmpFileHeaderBytes + infoBytes;
    } else {
        head.assign(data, data + tail);
    }
    const long long height = std::llabs(static_cast<int32_t>(ReadLe32(data + 22)));
    const std::size_t endOfLine = compression == kRle8 && ReadLe16(data + 28) == 8
                                      ? TrailingRle8EndOfLine(data, size, offset, height)
                                      : 0;
    if (!rewrite && endOfLine == 0)
        return {};
    std::vector<SplicedStream::Piece> pieces = {{head.data(), head.size()}};
    if (endOfLine == 0) {
        pieces.push_back({data + tail, size - tail});
    } else {
        pieces.push_back({data + tail, endOfLine - tail});
        pieces.push_back({data + endOfLine + 2, size - endOfLine - 2});
    }
    return pieces;
}

uint32_t ReadBe32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The profile of a PNG's iCCP chunk (which comes before the pixel data), inflated into
// profile: the image library keeps it from no PNG. False when there is none or it does not
// inflate within kMaxPngProfileBytes.
bool InflatePngProfile(const unsigned char* data, std::size_t size, CUnZip& profile)
{
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0)
        return false;
    for (std::size_t i = sizeof kSignature; i + 12 <= size;) {
        const std::size_t length = ReadBe32(data + i);
        const unsigned char* type = data + i + 4;
        const unsigned char* body = data + i + 8;
        if (length > size - i - 12)
            return false;
        if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0)
            return false;
        if (std::memcmp(type, "iCCP", 4) == 0) {
            // A name of 1 to 79 bytes, its terminator, the compression method (0, deflate).
            const unsigned char* end = static_cast<const unsigned char*>(std::memchr(body, 0, std::min<std::size_t>(length, 80)));
            if (!end || end == body || end + 2 > body + length || end[1] != 0)
                return false;
            const unsigned char* stream = end + 2;
            const std::size_t streamBytes = static_cast<std::size_t>(body + length - stream);
            profile.SetOutputLimit(kMaxPngProfileBytes);
            return streamBytes <= INT32_MAX && profile.UnZipBuffer(stream, static_cast<int>(streamBytes)) &&
                   profile.GetLength() > 0;
        }
        i += 12 + length;
    }
    return false;
}

constexpr uint16_t kTiffBitsPerSample = 258;
constexpr uint16_t kTiffSamplesPerPixel = 277;
constexpr uint16_t kTiffPlanarConfig = 284;
constexpr uint16_t kTiffExtraSamples = 338;
constexpr uint16_t kTiffPhotometric = 262;
constexpr uint16_t kTiffSeparated = 5;
constexpr uint16_t kCmykInks = 4;
constexpr uint64_t kMaxTilePixelsOfSmallImages = 1u << 20;

// A TIFF's first directory as the library is given it: without a colour profile tag larger
// than kMaxCachedProfileBytes, so that the library neither reads nor copies the profile, which
// is read where it lies in the file instead (profile); and for CMYK with extra samples, which
// the library refuses, as plain CMYK, so that it reads the header while the pixels are read
// here (ReadTiffInks). The directory keeps its place and length: nothing else moves. Empty for
// a file that needs neither.
std::vector<SplicedStream::Piece> LibraryTiffPieces(const unsigned char* data, std::size_t size,
                                                    std::vector<unsigned char>& directory,
                                                    SplicedStream::Piece& profile)
{
    constexpr uint16_t kIccTag = 34675;
    if (size < 8 || !((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M')))
        return {};
    const bool little = data[0] == 'I';
    const auto u16 = [&](std::size_t at) {
        return little ? ReadLe16(data + at) : static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
    };
    const auto u32 = [&](std::size_t at) { return little ? ReadLe32(data + at) : ReadBe32(data + at); };
    if (u16(2) != 42)
        return {};
    const std::size_t ifd = u32(4);
    if (ifd < 8 || ifd + 2 > size)
        return {};
    const std::size_t entries = u16(ifd);
    const std::size_t ifdBytes = 2 + 12 * entries + 4;
    if (ifd + ifdBytes > size)
        return {};
    const auto entryAt = [&](std::size_t i) { return ifd + 2 + 12 * i; };
    const auto find = [&](uint16_t tag) {
        for (std::size_t i = 0; i < entries; ++i)
            if (u16(entryAt(i)) == tag)
                return i;
        return entries;
    };
    // The first value of a SHORT entry, inline or where its offset points.
    const auto shortValue = [&](std::size_t i) -> uint16_t {
        if (i >= entries || u16(entryAt(i) + 2) != 3)
            return 0;
        const std::size_t at = u32(entryAt(i) + 4) <= 2 ? entryAt(i) + 8 : u32(entryAt(i) + 8);
        return at <= size - 2 ? u16(at) : 0;
    };

    const std::size_t icc = find(kIccTag);
    bool dropProfile = false;
    if (icc < entries) {
        const uint16_t type = u16(entryAt(icc) + 2);
        const std::size_t count = u32(entryAt(icc) + 4);
        const std::size_t offset = u32(entryAt(icc) + 8);
        dropProfile = (type == 1 || type == 7) && count > kMaxCachedProfileBytes && offset <= size &&
                      count <= size - offset;
        if (dropProfile)
            profile = {data + offset, count};
    }
    const std::size_t samples = find(kTiffSamplesPerPixel);
    const std::size_t extra = find(kTiffExtraSamples);
    // Of the depths ReadTiffInks reads; the library tells why it takes no other.
    const uint16_t bits = shortValue(find(kTiffBitsPerSample));
    const bool plainInks = shortValue(find(kTiffPhotometric)) == kTiffSeparated &&
                           shortValue(samples) > kCmykInks && extra < entries && (bits == 8 || bits == 16);
    if (!dropProfile && !plainInks)
        return {};

    directory.assign(data + ifd, data + ifd + ifdBytes);
    std::vector<unsigned char> kept;
    for (std::size_t i = 0; i < entries; ++i)
        if (!(dropProfile && i == icc) && !(plainInks && i == extra))
            kept.insert(kept.end(), directory.begin() + 2 + 12 * i, directory.begin() + 2 + 12 * (i + 1));
    // Four interleaved inks: the library reads no planes of tiles, even for their header.
    for (std::size_t at = 0; plainInks && at < kept.size(); at += 12) {
        const uint16_t tag = little ? ReadLe16(&kept[at]) : static_cast<uint16_t>(kept[at] << 8 | kept[at + 1]);
        const uint16_t value = tag == kTiffSamplesPerPixel ? kCmykInks : tag == kTiffPlanarConfig ? 1 : 0;
        if (value == 0)
            continue;
        kept[at + 8] = static_cast<unsigned char>(little ? value : 0);
        kept[at + 9] = static_cast<unsigned char>(little ? 0 : value);
    }
    const std::size_t fewer = kept.size() / 12;
    directory[0] = static_cast<unsigned char>(little ? fewer : fewer >> 8);
    directory[1] = static_cast<unsigned char>(little ? fewer >> 8 : fewer);
    std::copy(kept.begin(), kept.end(), directory.begin() + 2);
    // The next directory's offset follows the kept entries.
    std::copy(data + ifd + ifdBytes - 4, data + ifd + ifdBytes, directory.begin() + 2 + static_cast<long>(kept.size()));
    std::fill(directory.begin() + 2 + static_cast<long>(kept.size()) + 4, directory.end(), 0);
    return {{data, ifd}, {directory.data(), directory.size()}, {data + ifd + ifdBytes, size - ifd - ifdBytes}};
}

// The value of a SHORT tag of a TIFF's first directory; false when the file has none.
bool TiffFirstDirectoryShort(const unsigned char* data, std::size_t size, uint16_t tag, uint16_t& value)
{
    if (size < 8 || !((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M')))
        return false;
    const bool little = data[0] == 'I';
    const auto u16 = [&](std::size_t at) {
        return little ? ReadLe16(data + at) : static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
    };
    const std::size_t ifd = little ? ReadLe32(data + 4) : ReadBe32(data + 4);
    if (u16(2) != 42 || ifd < 8 || ifd > size - 2)
        return false;
    const std::size_t entries = u16(ifd);
    for (std::size_t i = 0; i < entries && ifd + 2 + 12 * (i + 1) <= size; ++i) {
        const std::size_t entry = ifd + 2 + 12 * i;
        if (u16(entry) == tag && u16(entry + 2) == 3) {
            value = u16(entry + 8);
            return true;
        }
    }
    return false;
}

// True when the first extra sample of the TIFF's first directory is associated alpha.
bool TiffAlphaIsAssociated(const unsigned char* data, std::size_t size)
{
    constexpr uint16_t kExtraSamples = 338;
    constexpr uint16_t kAssociatedAlpha = 1;
    uint16_t extra = 0;
    return TiffFirstDirectoryShort(data, size, kExtraSamples, extra) && extra == kAssociatedAlpha;
}

// 1 for a TIFF of 16-bit grey and alpha samples with black at 0, -1 with white at 0, else 0.
int TiffGreyAlpha16(const unsigned char* data, std::size_t size)
{
    uint16_t photometric = 0, samples = 0, bits = 0;
    if (!TiffFirstDirectoryShort(data, size, 262, photometric) || photometric > 1 ||
        !TiffFirstDirectoryShort(data, size, 277, samples) || samples != 2 ||
        !TiffFirstDirectoryShort(data, size, 258, bits) || bits != 16)
        return 0;
    return photometric == 1 ? 1 : -1;
}

// Such rows come from the library as each pixel's four sample bytes in its red, green, blue and
// alpha bytes, the low byte of each sample first: grey is the green byte, alpha the alpha byte.
void RegroupGreyAlpha16(cv::Mat& pixels, bool whiteIsZero)
{
    tbb::parallel_for(tbb::blocked_range<int>(0, pixels.rows), [&](const tbb::blocked_range<int>& rows) {
        for (int y = rows.begin(); y != rows.end(); ++y) {
            uint8_t* p = pixels.ptr<uint8_t>(y);
            for (int x = 0; x < pixels.cols; ++x, p += 4) {
                const uint8_t grey = whiteIsZero ? static_cast<uint8_t>(255 - p[1]) : p[1];
                p[0] = p[1] = p[2] = grey;
            }
        }
    });
}

void SwapFirstAndThirdBytes(cv::Mat& pixels)
{
    tbb::parallel_for(tbb::blocked_range<int>(0, pixels.rows), [&](const tbb::blocked_range<int>& rows) {
        for (int y = rows.begin(); y != rows.end(); ++y) {
            uint8_t* p = pixels.ptr<uint8_t>(y);
            for (int x = 0; x < pixels.cols; ++x, p += 4)
                std::swap(p[0], p[2]);
        }
    });
}

// What the file's pixels are. PNG and TIFF say it in their headers; the library widens grey
// with alpha to RGBA, so its own answer would take a grey file for a colour one.
PixelSpace PixelSpaceOf(FREE_IMAGE_FORMAT format, FIBITMAP* header, bool cmyk, const unsigned char* data,
                        std::size_t size)
{
    if (cmyk)
        return PixelSpace::Cmyk;
    // The signature, then the header chunk's length (13) and type; the colour type is its tenth byte.
    static const unsigned char kPngStart[16] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                                                0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    if (format == FIF_PNG && size > 25 && std::memcmp(data, kPngStart, sizeof kPngStart) == 0) {
        const unsigned char colourType = data[25];
        return colourType == 0 || colourType == 4 ? PixelSpace::Grey : PixelSpace::Rgb;
    }
    uint16_t photometric = 0;
    if (format == FIF_TIFF && TiffFirstDirectoryShort(data, size, 262, photometric))
        return photometric <= 1 ? PixelSpace::Grey : PixelSpace::Rgb;
    const FREE_IMAGE_COLOR_TYPE type = FreeImage_GetColorType(header);
    return type == FIC_MINISBLACK || type == FIC_MINISWHITE ? PixelSpace::Grey : PixelSpace::Rgb;
}

// The start-of-scan markers of a JPEG stream, counted up to limit + 1 by walking its marker
// segments and skipping the entropy-coded data after each scan header; a cut stream counts
// what it holds.
int CountJpegScans(const unsigned char* data, std::size_t size, int limit)
{
    int scans = 0;
    std::size_t i = 2; // after the start-of-image marker
    while (i + 1 < size && scans <= limit) {
        if (data[i] != 0xFF) {
            ++i; // stray bytes between segments
            continue;
        }
        const unsigned char marker = data[i + 1];
        if (marker == 0xFF) {
            ++i; // fill byte
            continue;
        }
        i += 2;
        if (marker == 0xD9)
            break;
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8))
            continue; // no length
        if (i + 1 >= size)
            break;
        i += static_cast<std::size_t>(data[i]) << 8 | data[i + 1];
        if (marker != 0xDA)
            continue;
        ++scans;
        // Entropy-coded data: up to a marker other than a stuffed zero or a restart.
        while (i + 1 < size && !(data[i] == 0xFF && data[i + 1] != 0x00 && (data[i + 1] < 0xD0 || data[i + 1] > 0xD7)))
            ++i;
    }
    return scans;
}

// A TIFF in memory, as libtiff reads a file; mapped, so strips are not copied.
struct TiffMemory {
    const unsigned char* data;
    std::size_t size;
    std::size_t position;

    static tmsize_t Read(thandle_t handle, void* buffer, tmsize_t bytes)
    {
        auto* self = static_cast<TiffMemory*>(handle);
        if (bytes <= 0 || self->position >= self->size)
            return 0;
        const std::size_t n = std::min(static_cast<std::size_t>(bytes), self->size - self->position);
        std::memcpy(buffer, self->data + self->position, n);
        self->position += n;
        return static_cast<tmsize_t>(n);
    }
    static tmsize_t Write(thandle_t, void*, tmsize_t) { return 0; }
    static toff_t Seek(thandle_t handle, toff_t offset, int origin)
    {
        auto* self = static_cast<TiffMemory*>(handle);
        const uint64_t base = origin == SEEK_CUR ? self->position : origin == SEEK_END ? self->size : 0;
        if (offset > UINT64_MAX - base)
            return static_cast<toff_t>(-1);
        self->position = static_cast<std::size_t>(std::min<uint64_t>(base + offset, SIZE_MAX));
        return self->position;
    }
    static int Close(thandle_t) { return 0; }
    static toff_t Size(thandle_t handle) { return static_cast<TiffMemory*>(handle)->size; }
    static int Map(thandle_t handle, void** base, toff_t* size)
    {
        auto* self = static_cast<TiffMemory*>(handle);
        *base = const_cast<unsigned char*>(self->data);
        *size = self->size;
        return 1;
    }
    static void Unmap(thandle_t, void*, toff_t) {}
};

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

// True for a TIFF of CMYK inks followed by extra samples, which ReadTiffInks reads.
bool TiffHasInksAndExtraSamples(const unsigned char* data, std::size_t size)
{
    uint16_t photometric = 0, samples = 0, extra = 0;
    return TiffFirstDirectoryShort(data, size, kTiffPhotometric, photometric) && photometric == kTiffSeparated &&
           TiffFirstDirectoryShort(data, size, kTiffSamplesPerPixel, samples) && samples > kCmykInks &&
           TiffFirstDirectoryShort(data, size, kTiffExtraSamples, extra);
}

// Colour channels of matted inks (blended with no ink) back to their own amounts, as Unmatte
// does for colours; alpha is apart, the fourth byte being black ink.
void UnmatteInks(cv::Mat& inks, const cv::Mat& alpha)
{
    tbb::parallel_for(tbb::blocked_range<int>(0, inks.rows), [&](const tbb::blocked_range<int>& rows) {
        for (int y = rows.begin(); y != rows.end(); ++y) {
            uint8_t* p = inks.ptr<uint8_t>(y);
            const uint8_t* a = alpha.ptr<uint8_t>(y);
            for (int x = 0; x < inks.cols; ++x, p += 4) {
                if (a[x] == 0 || a[x] == 255)
                    continue;
                const float scale = 255.0f / static_cast<float>(a[x]);
                for (int c = 0; c < kCmykInks; ++c)
                    p[c] = static_cast<uint8_t>(std::clamp(std::lrint(scale * static_cast<float>(p[c])), 0L, 255L));
            }
        }
    });
}

// No more pixels than decoded images may hold at once, so that a hostile header cannot make
// the program allocate what it announces; each side fits the matrices' int.
bool Within(long long width, long long height)
{
    return width > 0 && height > 0 && width <= INT_MAX && height <= INT_MAX &&
           width * height <= ImagePixelReservation::BudgetPixels();
}

// The mip chain reproduces cv::resize with INTER_AREA on the 16-bit linear working form step
// by step, so that every level is bit for bit the one the library would give, while decoding,
// averaging and re-encoding happen in one pass and the large working levels never reach memory.

// How the area resize maps one level onto the next: a 2 x 2 box (the library's fast path,
// rounding half up), whole cells of another size (a float mean, rounded half to even), or
// fractional cells with per-pixel weights.
enum class AreaRule { Box2x2, WholeCells, Fractional };

struct AreaTap {
    int source;
    int target;
    float weight;
};

struct MipStep {
    int width = 0;
    int height = 0;
    AreaRule rule = AreaRule::Box2x2;
    int cellWidth = 0;
    int cellHeight = 0;
    std::vector<AreaTap> xTaps;
    std::vector<AreaTap> yTaps;
    // Index of each target row's first y tap, and the end.
    std::vector<int> rowTaps;
};

// The weights the library gives source pixels of one axis; scale is source / target in its
// own double arithmetic.
std::vector<AreaTap> AreaTaps(int sourceSize, int targetSize, double scale)
{
    std::vector<AreaTap> taps;
    for (int d = 0; d < targetSize; ++d) {
        const double first = d * scale;
        const double last = first + scale;
        const double cell = std::min(scale, sourceSize - first);
        int s1 = static_cast<int>(std::ceil(first));
        int s2 = static_cast<int>(std::floor(last));
        s2 = std::min(s2, sourceSize - 1);
        s1 = std::min(s1, s2);
        if (s1 - first > 1e-3)
            taps.push_back({s1 - 1, d, static_cast<float>((s1 - first) / cell)});
        for (int s = s1; s < s2; ++s)
            taps.push_back({s, d, static_cast<float>(1.0 / cell)});
        if (last - s2 > 1e-3)
            taps.push_back({s2, d, static_cast<float>(std::min(std::min(last - s2, 1.0), cell) / cell)});
    }
    return taps;
}

MipStep MakeMipStep(int sourceWidth, int sourceHeight, int width, int height)
{
    MipStep step;
    step.width = width;
    step.height = height;
    const double scaleX = 1.0 / (static_cast<double>(width) / sourceWidth);
    const double scaleY = 1.0 / (static_cast<double>(height) / sourceHeight);
    const int cellWidth = static_cast<int>(std::lrint(scaleX));
    const int cellHeight = static_cast<int>(std::lrint(scaleY));
    if (std::abs(scaleX - cellWidth) < DBL_EPSILON && std::abs(scaleY - cellHeight) < DBL_EPSILON) {
        step.rule = cellWidth == 2 && cellHeight == 2 ? AreaRule::Box2x2 : AreaRule::WholeCells;
        step.cellWidth = cellWidth;
        step.cellHeight = cellHeight;
        return step;
    }
    step.rule = AreaRule::Fractional;
    step.xTaps = AreaTaps(sourceWidth, width, scaleX);
    step.yTaps = AreaTaps(sourceHeight, height, scaleY);
    for (std::size_t k = 0; k < step.yTaps.size(); ++k)
        if (k == 0 || step.yTaps[k].target != step.yTaps[k - 1].target)
            step.rowTaps.push_back(static_cast<int>(k));
    step.rowTaps.push_back(static_cast<int>(step.yTaps.size()));
    return step;
}

inline uint16_t RoundToWord(float value)
{
    return static_cast<uint16_t>(std::clamp(std::lrint(value), 0L, 65535L));
}

// The previous level's rows as 16-bit linear words: the working image itself, or rows of the
// 8-bit image decoded into buffers of the calling task.
class LinearRows {
public:
    explicit LinearRows(const cv::Mat& level) : m_level(level) {}

    const uint16_t* Row(int y, std::vector<uint16_t>& buffer) const
    {
        if (m_level.depth() == CV_16U)
            return m_level.ptr<uint16_t>(y);
        buffer.resize(static_cast<std::size_t>(m_level.cols) * 4);
        DecodeRow(m_level.ptr<uint8_t>(y), buffer.data(), m_level.cols);
        return buffer.data();
    }

private:
    const cv::Mat& m_level;
};

// Target rows [begin, end) of one step, into the 16-bit working level and the 8-bit image.
void ResizeRows(const MipStep& step, const LinearRows& source, cv::Mat& linear, cv::Mat& srgb, int begin, int end)
{
    const int width = step.width;
    const int words = width * 4;
    std::vector<std::vector<uint16_t>> buffers(static_cast<std::size_t>(std::max(step.cellHeight, 2)));
    std::vector<const uint16_t*> cellRows(buffers.size());
    std::vector<float> sum, row;
    if (step.rule == AreaRule::Fractional) {
        sum.resize(static_cast<std::size_t>(words));
        row.resize(static_cast<std::size_t>(words));
    }
    for (int y = begin; y < end; ++y) {
        uint16_t* out = linear.ptr<uint16_t>(y);
        switch (step.rule) {
        case AreaRule::Box2x2:
            BoxRow(source.Row(2 * y, buffers[0]), source.Row(2 * y + 1, buffers[1]), out, width);
            break;
        case AreaRule::WholeCells: {
            for (int r = 0; r < step.cellHeight; ++r)
                cellRows[static_cast<std::size_t>(r)] =
                    source.Row(y * step.cellHeight + r, buffers[static_cast<std::size_t>(r)]);
            const float scale = 1.0f / static_cast<float>(step.cellWidth * step.cellHeight);
            for (int i = 0; i < words; ++i) {
                const int x0 = (i & ~3) * step.cellWidth + (i & 3);
                int total = 0;
                for (int r = 0; r < step.cellHeight; ++r)
                    for (int c = 0; c < step.cellWidth; ++c)
                        total += cellRows[static_cast<std::size_t>(r)][x0 + c * 4];
                out[i] = RoundToWord(static_cast<float>(total) * scale);
            }
            break;
        }
        case AreaRule::Fractional:
            for (int j = step.rowTaps[static_cast<std::size_t>(y)]; j < step.rowTaps[static_cast<std::size_t>(y) + 1];
                 ++j) {
                const AreaTap& yTap = step.yTaps[static_cast<std::size_t>(j)];
                const uint16_t* s = source.Row(yTap.source, buffers[0]);
                std::fill(row.begin(), row.end(), 0.0f);
                for (const AreaTap& xTap : step.xTaps) {
                    float* r = &row[static_cast<std::size_t>(xTap.target) * 4];
                    const uint16_t* p = s + static_cast<std::size_t>(xTap.source) * 4;
                    for (int c = 0; c < 4; ++c) {
                        const float weighted = static_cast<float>(p[c]) * xTap.weight;
                        r[c] = r[c] + weighted;
                    }
                }
                const bool first = j == step.rowTaps[static_cast<std::size_t>(y)];
                for (int i = 0; i < words; ++i) {
                    const float weighted = yTap.weight * row[static_cast<std::size_t>(i)];
                    sum[static_cast<std::size_t>(i)] = first ? weighted : sum[static_cast<std::size_t>(i)] + weighted;
                }
            }
            for (int i = 0; i < words; ++i)
                out[i] = RoundToWord(sum[static_cast<std::size_t>(i)]);
            break;
        }
        EncodeRow(out, srgb.ptr<uint8_t>(y), width);
    }
}

// One step over all target rows; the grain keeps tasks of small levels worth their cost, and
// a level smaller than one task is done on the calling thread.
void ResizeLevel(const MipStep& step, const cv::Mat& source, cv::Mat& linear, cv::Mat& srgb)
{
    linear.create(step.height, step.width, CV_16UC4);
    const LinearRows rows(source);
    if (static_cast<long long>(step.width) * step.height <= kMipTaskPixels) {
        ResizeRows(step, rows, linear, srgb, 0, step.height);
        return;
    }
    const int grain = std::max(1, kMipTaskPixels / step.width);
    tbb::parallel_for(tbb::blocked_range<int>(0, step.height, static_cast<std::size_t>(grain)),
                      [&](const tbb::blocked_range<int>& range) {
                          ResizeRows(step, rows, linear, srgb, range.begin(), range.end());
                      });
}

// The first `depth` steps, all 2 x 2 boxes, in bands of 2^depth source rows: each task carries
// its rows down through the levels in two-row buffers and writes only the 8-bit rows and the
// last level's 16-bit rows.
void CascadeBoxes(const cv::Mat& source, const std::vector<MipStep>& steps, int depth, std::vector<cv::Mat>& srgb,
                  cv::Mat& last)
{
    const std::size_t lastLevel = static_cast<std::size_t>(depth) - 1;
    last.create(steps[lastLevel].height, steps[lastLevel].width, CV_16UC4);
    const int bands = source.rows >> depth;
    tbb::parallel_for(tbb::blocked_range<int>(0, bands), [&](const tbb::blocked_range<int>& range) {
        // Two rows per level above the last: the pair the next level averages.
        std::vector<std::vector<uint16_t>> pairs(lastLevel);
        for (std::size_t k = 0; k < lastLevel; ++k)
            pairs[k].resize(static_cast<std::size_t>(steps[k].width) * 8);
        auto rowOf = [&](std::size_t k, int y) -> uint16_t* {
            if (k == lastLevel)
                return last.ptr<uint16_t>(y);
            return pairs[k].data() + static_cast<std::size_t>(y & 1) * steps[k].width * 4;
        };
        for (int band = range.begin(); band != range.end(); ++band) {
            const int firstRow = band << (depth - 1);
            for (int y = firstRow; y < firstRow + (1 << (depth - 1)); ++y) {
                BoxRowFromSrgb(source.ptr<uint8_t>(2 * y), source.ptr<uint8_t>(2 * y + 1), rowOf(0, y),
                               srgb[0].ptr<uint8_t>(y), steps[0].width);
                // Each completed pair makes one row of the level below.
                int row = y;
                for (std::size_t k = 1; k <= lastLevel && (row & 1); ++k) {
                    row >>= 1;
                    uint16_t* next = rowOf(k, row);
                    BoxRow(rowOf(k - 1, 2 * row), rowOf(k - 1, 2 * row + 1), next, steps[k].width);
                    EncodeRow(next, srgb[k].ptr<uint8_t>(row), steps[k].width);
                }
            }
        }
    });
}

} // namespace

void ReportOutOfMemory()
{
    ShowFromAnyThread(L"Out of memory");
}

long long ImagePixelReservation::BudgetPixels()
{
    const long long set = g_budgetPixels.load();
    if (set > 0)
        return set;
    static const long long fromMemory =
        std::max<long long>(1, qz::ProcessMemoryBytes() / kBudgetShareOfMemory / kBytesPerPixel);
    return fromMemory;
}

void ImagePixelReservation::SetBudgetPixels(long long pixels)
{
    g_budgetPixels = pixels > 0 ? pixels : 0;
}

std::shared_ptr<const ImagePixelReservation> ImagePixelReservation::Reserve(long long pixels)
{
    const long long budget = BudgetPixels();
    if (pixels < 0 || pixels > budget)
        return nullptr;
    long long inUse = g_reservedPixels.load();
    // Loads run in parallel: the test and the update must be one step.
    do {
        if (inUse > budget - pixels)
            return nullptr;
    } while (!g_reservedPixels.compare_exchange_weak(inUse, inUse + pixels));
    return std::shared_ptr<const ImagePixelReservation>(new ImagePixelReservation(pixels));
}

long long ImagePixelReservation::PixelsInUse()
{
    return g_reservedPixels.load();
}

long long ImagePixelReservation::Returns()
{
    return g_returnedShares.load();
}

ImagePixelReservation::~ImagePixelReservation()
{
    g_reservedPixels -= m_pixels;
    if (m_filled)
        ++g_returnedShares;
}

bool ImageAddressReservation::Bounded()
{
    static const bool limited = qz::ReadAddressSpaceState().limit != qz::kNoAddressSpaceLimit;
    return g_addressBudgetBytes.load() > 0 || limited;
}

long long ImageAddressReservation::BudgetBytes()
{
    const long long set = g_addressBudgetBytes.load();
    if (set > 0)
        return set;
    if (!Bounded())
        return std::numeric_limits<long long>::max();
    // What is mapped besides the shares is the program itself, its threads and what the
    // driver keeps beyond its estimate: read now, as it grows while the program runs. Shares
    // not mapped yet make it look smaller, so it is never taken below the expected footprint.
    const qz::AddressSpaceState state = qz::ReadAddressSpaceState();
    if (state.limit == qz::kNoAddressSpaceLimit)
        return std::numeric_limits<long long>::max();
    const auto toSigned = [](std::uint64_t v) {
        return static_cast<long long>(std::min<std::uint64_t>(v, std::numeric_limits<long long>::max()));
    };
    const long long mappedBesides = toSigned(state.mapped) - g_addressBytesInUse.load();
    const long long footprint = std::max(toSigned(qz::ExpectedFootprint()), mappedBesides);
    const long long kept = footprint + toSigned(qz::kLateAddressSpaceHeadroom);
    const long long limit = toSigned(state.limit);
    // Images up to a few megabytes in all pass whatever the headroom says, as fresh-page blocks
    // do: refusing them would leave a small style untextured under a limit the viewer runs in.
    return std::max(limit > kept ? limit - kept : 0, toSigned(qz::kSmallReservationAllowance));
}

void ImageAddressReservation::SetBudgetBytes(long long bytes)
{
    g_addressBudgetBytes = bytes > 0 ? bytes : 0;
}

long long ImageAddressReservation::BytesInUse()
{
    return g_addressBytesInUse.load();
}

long long ImageAddressReservation::BytesInDevice()
{
    return g_addressBytesInDevice.load();
}

long long ImageAddressReservation::MemoryReturns()
{
    return g_memoryReturns.load();
}

void ImageAddressReservation::NoteMemoryReturned()
{
    ++g_memoryReturns;
}

std::shared_ptr<ImageAddressReservation> ImageAddressReservation::Reserve(long long imageBytes, long long deviceBytes)
{
    const long long budget = BudgetBytes();
    if (imageBytes < 0 || deviceBytes < 0 || imageBytes > budget || deviceBytes > budget - imageBytes)
        return nullptr;
    const long long bytes = imageBytes + deviceBytes;
    long long inUse = g_addressBytesInUse.load();
    do {
        if (inUse > budget - bytes)
            return nullptr;
    } while (!g_addressBytesInUse.compare_exchange_weak(inUse, inUse + bytes));
    return std::shared_ptr<ImageAddressReservation>(new ImageAddressReservation(imageBytes, deviceBytes));
}

void ImageAddressReservation::ShrinkImageBytes(long long keepBytes)
{
    long long bytes = m_imageBytes.load();
    while (bytes > keepBytes && !m_imageBytes.compare_exchange_weak(bytes, keepBytes)) {
    }
    if (bytes > keepBytes) {
        g_addressBytesInUse -= bytes - keepBytes;
        if (m_filled)
            ++g_returnedShares;
    }
}

void ImageAddressReservation::MoveToDevice()
{
    ShrinkImageBytes(0);
    if (!m_inDevice) {
        m_inDevice = true;
        g_addressBytesInDevice += m_deviceBytes;
    }
}

ImageAddressReservation::~ImageAddressReservation()
{
    g_addressBytesInUse -= m_imageBytes.load() + m_deviceBytes;
    if (m_inDevice)
        g_addressBytesInDevice -= m_deviceBytes;
    if (m_filled)
        ++g_returnedShares;
}

bool ReadRegularImageFile(const std::string& utf8Path, std::vector<unsigned char>& bytes)
{
    return qz::ReadRegularFile(utf8Path.c_str(), bytes);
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
        std::vector<MipStep> steps;
        for (int width = m_pixels.cols, height = m_pixels.rows; width > 1 || height > 1;) {
            const int nextWidth = std::max(width / 2, 1);
            const int nextHeight = std::max(height / 2, 1);
            steps.push_back(MakeMipStep(width, height, nextWidth, nextHeight));
            width = nextWidth;
            height = nextHeight;
        }
        levels.resize(steps.size());
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (!levels[i].Create(steps[i].width, steps[i].height)) {
                levels.clear();
                return;
            }
        }
        std::size_t done = 0;
        while (done < steps.size() && done < kMipCascadeDepth && steps[done].rule == AreaRule::Box2x2)
            ++done;
        cv::Mat previous = m_pixels;
        if (done > 0) {
            std::vector<cv::Mat> srgb;
            for (std::size_t i = 0; i < done; ++i)
                srgb.push_back(levels[i].m_pixels);
            cv::Mat carried;
            CascadeBoxes(m_pixels, steps, static_cast<int>(done), srgb, carried);
            previous = carried;
        }
        for (; done < steps.size(); ++done) {
            cv::Mat linear;
            cv::Mat srgb = levels[done].m_pixels;
            ResizeLevel(steps[done], previous, linear, srgb);
            previous = linear;
        }
    } catch (const cv::Exception&) {
        levels.clear();
        ReportOutOfMemory();
    } catch (const std::bad_alloc&) {
        levels.clear();
        ReportOutOfMemory();
    }
}

bool MImage::ReadBmp32(const std::wstring& path, bool topDown)
{
    std::string utf8;
    WideToUtf8(utf8, path);
    std::vector<unsigned char> bytes;
    if (!ReadRegularImageFile(utf8, bytes))
        return false;
    return ReadBmp32(bytes.data(), bytes.size(), topDown);
}

bool MImage::ReadBmp32(const unsigned char* data, std::size_t size, bool topDown)
{
    if (!data || size < kBmpFileHeaderBytes + kBmpInfoBytesRead)
        return false;
    const unsigned char* header = data;
    const unsigned char* info = data + kBmpFileHeaderBytes;
    if (ReadLe16(header) != kBmpMagic || ReadLe16(info + 14) != 32)
        return false;
    const long long fileBytes = static_cast<long long>(size);
    const long long offset = ReadLe32(header + 10);
    const long long width = static_cast<int32_t>(ReadLe32(info + 4));
    const long long signedHeight = static_cast<int32_t>(ReadLe32(info + 8));
    const long long height = signedHeight < 0 ? -signedHeight : signedHeight;
    // Everything announced must lie in the file: the pixels start after both headers and end
    // before the end of the file.
    if (!Within(width, height) || offset < static_cast<long long>(kBmpFileHeaderBytes + 40) ||
        offset + width * height * 4 > fileBytes)
        return false;
    if (!Create(static_cast<int>(width), static_cast<int>(height)))
        return false;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    const unsigned char* pixels = data + offset;
    const bool fileTopDown = signedHeight < 0;
    if (fileTopDown == topDown) {
        std::memcpy(m_pixels.data, pixels, rowBytes * static_cast<std::size_t>(height));
    } else {
        // Flipped while copied: one pass over the pixels instead of two.
        for (long long row = 0; row < height; ++row)
            std::memcpy(m_pixels.ptr(static_cast<int>(height - 1 - row)), pixels + rowBytes * row, rowBytes);
    }
    // Most writers leave the fourth byte 0 in opaque pictures: alpha that is 0 everywhere
    // says nothing, unless the file is one of this program's own.
    m_transparent = true;
    if (!m_keepZeroAlpha && AlphaIsZeroEverywhere(m_pixels)) {
        MakeOpaque(m_pixels);
        m_transparent = false;
    }
    m_dotsPerMeterX = OrDefaultResolution(static_cast<int32_t>(ReadLe32(info + 24)));
    m_dotsPerMeterY = OrDefaultResolution(static_cast<int32_t>(ReadLe32(info + 28)));
    return true;
}

bool MImage::ReadTiffInks(const unsigned char* data, std::size_t size, bool topDown, cv::Mat& alpha)
{
    TiffMemory memory{data, size, 0};
    std::unique_ptr<TIFF, TiffCloser> tiff(TIFFClientOpen("image", "r", &memory, TiffMemory::Read, TiffMemory::Write,
                                                          TiffMemory::Seek, TiffMemory::Close, TiffMemory::Size,
                                                          TiffMemory::Map, TiffMemory::Unmap));
    if (!tiff)
        return LoadReport::Refuse("its TIFF directory is not readable");
    TIFF* t = tiff.get();
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, samples = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT, inkSet = INKSET_CMYK;
    uint16_t extraCount = 0;
    uint16_t* extraTypes = nullptr;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(t, TIFFTAG_INKSET, &inkSet);
    TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes);
    if ((bits != 8 && bits != 16) || format != SAMPLEFORMAT_UINT)
        return LoadReport::Refuse(
            FormatA("its %u-bit CMYK samples are not the 8 or 16-bit unsigned integers the viewer reads", bits));
    if (inkSet != INKSET_CMYK || samples != kCmykInks + extraCount)
        return LoadReport::Refuse("its inks are not cyan, magenta, yellow and black");
    // Unspecified extra samples are no alpha: the picture is then opaque.
    const bool hasAlpha = extraCount > 0 && extraTypes &&
                          (extraTypes[0] == EXTRASAMPLE_ASSOCALPHA || extraTypes[0] == EXTRASAMPLE_UNASSALPHA);
    if (width > static_cast<uint32_t>(INT32_MAX) || height > static_cast<uint32_t>(INT32_MAX) ||
        !Create(static_cast<int>(width), static_cast<int>(height)))
        return LoadReport::Refuse(FormatA("out of memory for %u x %u pixels", width, height));
    try {
        alpha = hasAlpha ? cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_8UC1, cv::Scalar(255))
                         : cv::Mat();
    } catch (const cv::Exception&) {
        ReportOutOfMemory();
        return LoadReport::Refuse(FormatA("out of memory for %u x %u pixels", width, height));
    }
    const int read = hasAlpha ? kCmykInks + 1 : kCmykInks;
    // count pixels of a row from buffer, each of perPixel samples, the first being sample
    // first; a 16-bit sample gives its top byte, as the library's own conversion does.
    const auto put = [&](uint32_t row, uint32_t x0, uint32_t count, const unsigned char* buffer, int first,
                         int perPixel) {
        uint8_t* inks = m_pixels.ptr<uint8_t>(static_cast<int>(topDown ? row : height - 1 - row)) + 4 * x0;
        uint8_t* alphaRow = hasAlpha ? alpha.ptr<uint8_t>(static_cast<int>(topDown ? row : height - 1 - row)) + x0
                                     : nullptr;
        for (int k = 0; k < perPixel; ++k) {
            const int sample = first + k;
            if (sample >= read)
                break;
            for (uint32_t x = 0; x < count; ++x) {
                const std::size_t at = static_cast<std::size_t>(x) * perPixel + k;
                uint16_t wide = 0;
                if (bits == 16)
                    std::memcpy(&wide, buffer + 2 * at, 2);
                const uint8_t value = bits == 16 ? static_cast<uint8_t>(wide >> 8) : buffer[at];
                if (sample < kCmykInks)
                    inks[4 * x + static_cast<uint32_t>(sample)] = value;
                else
                    alphaRow[x] = value;
            }
        }
    };
    const bool separate = planar == PLANARCONFIG_SEPARATE;
    const int planes = separate ? read : 1;
    const int perPixel = separate ? 1 : samples;
    if (TIFFIsTiled(t)) {
        uint32_t tileWidth = 0, tileHeight = 0;
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &tileHeight);
        const tmsize_t tileBytes = TIFFTileSize(t);
        if (tileWidth == 0 || tileHeight == 0 || tileBytes <= 0)
            return LoadReport::Refuse("its TIFF tiles have no size");
        // A tile's buffer is allocated before anything is read: none may hold more pixels
        // than the picture, or a megapixel for a small one.
        const uint64_t tilePixels = static_cast<uint64_t>(tileWidth) * tileHeight;
        if (tilePixels > std::max<uint64_t>(static_cast<uint64_t>(width) * height, kMaxTilePixelsOfSmallImages))
            return LoadReport::Refuse(FormatA("its TIFF tiles of %u x %u pixels are larger than the %u x %u picture",
                                              tileWidth, tileHeight, width, height));
        std::vector<unsigned char> tile(static_cast<std::size_t>(tileBytes));
        const std::size_t tileRowBytes = static_cast<std::size_t>(tileWidth) * perPixel * (bits / 8);
        for (uint32_t y = 0; y < height; y += tileHeight)
            for (uint32_t x = 0; x < width; x += tileWidth)
                for (int plane = 0; plane < planes; ++plane) {
                    if (TIFFReadTile(t, tile.data(), x, y, 0, static_cast<uint16_t>(plane)) < 0)
                        return LoadReport::Refuse("its TIFF tiles are not readable");
                    for (uint32_t r = 0; r < tileHeight && y + r < height; ++r)
                        put(y + r, x, std::min(tileWidth, width - x), tile.data() + r * tileRowBytes, plane, perPixel);
                }
    } else {
        const tmsize_t lineBytes = TIFFScanlineSize(t);
        if (lineBytes <= 0)
            return LoadReport::Refuse("its TIFF rows have no size");
        std::vector<unsigned char> line(static_cast<std::size_t>(lineBytes));
        // Plane after plane: compressed strips are read in order.
        for (int plane = 0; plane < planes; ++plane)
            for (uint32_t y = 0; y < height; ++y) {
                if (TIFFReadScanline(t, line.data(), y, static_cast<uint16_t>(plane)) < 0)
                    return LoadReport::Refuse("its TIFF rows are not readable");
                put(y, 0, width, line.data(), plane, perPixel);
            }
    }
    return true;
}

std::string ReadFirstAlphaChannelName(const std::string& utf8Path)
{
    std::vector<unsigned char> bytes;
    if (!ReadRegularImageFile(utf8Path, bytes))
        return {};
    return ReadFirstAlphaChannelName(bytes.data(), bytes.size());
}

std::string ReadFirstAlphaChannelName(const unsigned char* data, std::size_t size)
{
    if (!data)
        return {};
    // Chunks as a file read would give them, so that a name across a chunk's end is treated
    // the same way.
    int64_t position = 0;
    auto readChunk = [&](unsigned char* chunk) {
        const int64_t left = static_cast<int64_t>(size) - position;
        const uint32_t got = left <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(left, kAlphaNameChunk));
        if (got > 0)
            std::memcpy(chunk, data + position, got);
        position += got;
        return got;
    };
    auto seekTo = [&](int64_t target) {
        if (target >= 0)
            position = target;
    };
    unsigned char chunk[kAlphaNameChunk];
    for (;;) {
        const int64_t chunkStart = position;
        const uint32_t got = readChunk(chunk);
        const unsigned char* end = chunk + got;
        const unsigned char* hit = std::search(static_cast<const unsigned char*>(chunk), end, std::begin(kAlphaNameSignature), std::end(kAlphaNameSignature));
        const bool full = got == kAlphaNameChunk;
        if (hit == end) {
            if (!full)
                return {};
            seekTo(position - kAlphaNameOverlap);
            continue;
        }
        const uint32_t p = static_cast<uint32_t>(hit - chunk);
        if (full && p > kAlphaNameChunk - kAlphaNameMargin) {
            // Too near the end for the names to fit: start the next chunk just before it.
            seekTo(chunkStart + p - kAlphaNameOverlap);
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
    m_reservation.reset();
    m_address.reset();
    if (path.empty())
        return false;
    std::string utf8;
    WideToUtf8(utf8, path);
    utf8 = NormalizeFileName(utf8);
    InstallMessageHandler();
    LoadReport report(utf8);

    // Every decoder reads these bytes: the name is opened once, and only as a regular file.
    std::vector<unsigned char> bytes;
    if (!ReadRegularImageFile(utf8, bytes))
        return report.Finish(LoadReport::Refuse("it is no regular file that can be read"));
    if (bytes.empty())
        return report.Finish(LoadReport::Refuse("the file is empty"));
    return report.Finish(MarkFilled(Decode(utf8, bytes.data(), bytes.size(), topDown, srgbTarget, keepEmbeddedProfile)));
}

bool MImage::LoadWrittenFile(const std::wstring& path, const qz::FileIdentity& identity, bool topDown,
                             bool srgbTarget, bool keepEmbeddedProfile)
{
    std::string utf8;
    WideToUtf8(utf8, path);
    qz::MappedFile mapped;
    if (path.empty() || !qz::MapSameRegularFile(utf8, identity, mapped))
        return Load(path, topDown, srgbTarget, keepEmbeddedProfile);
    m_pixels = cv::Mat(0, 0, CV_8UC4);
    m_reservation.reset();
    m_address.reset();
    InstallMessageHandler();
    const std::string normalized = NormalizeFileName(utf8);
    LoadReport report(normalized);
    return report.Finish(
        MarkFilled(Decode(normalized, mapped.Data(), mapped.Size(), topDown, srgbTarget, keepEmbeddedProfile)));
}

bool MImage::MarkFilled(bool decoded)
{
    if (decoded && m_reservation)
        m_reservation->MarkFilled();
    if (decoded && m_address)
        m_address->MarkFilled();
    return decoded;
}

bool MImage::Decode(const std::string& utf8, const unsigned char* data, std::size_t size, bool topDown,
                    bool srgbTarget, bool keepEmbeddedProfile)
{
    std::vector<unsigned char> bmpHead;
    const std::vector<SplicedStream::Piece> bmpPieces = LibraryBmpPieces(data, size, bmpHead);
    std::vector<unsigned char> tiffDirectory;
    SplicedStream::Piece tiffProfile{nullptr, 0};
    const std::vector<SplicedStream::Piece> tiffPieces = LibraryTiffPieces(data, size, tiffDirectory, tiffProfile);
    auto loadBitmap = [&](FREE_IMAGE_FORMAT format, int flags) {
        if (format == FIF_BMP && !bmpPieces.empty())
            return Bitmap(SplicedStream(bmpPieces).Load(format, flags));
        if (format == FIF_TIFF && !tiffPieces.empty())
            return Bitmap(SplicedStream(tiffPieces).Load(format, flags));
        MemoryStream stream(data, size);
        return Bitmap(stream.Get() ? FreeImage_LoadFromMemory(format, stream.Get(), flags) : nullptr);
    };

    FREE_IMAGE_FORMAT format = FormatFromName(utf8);
    const FREE_IMAGE_FORMAT named = format;
    Bitmap bitmap;
    if (format != FIF_UNKNOWN)
        bitmap = loadBitmap(format, LoadFlags(format) | FIF_LOAD_NOPIXELS);
    if (!bitmap) {
        {
            MemoryStream stream(data, size);
            format = stream.Get() ? FreeImage_GetFileTypeFromMemory(stream.Get(), 0) : FIF_UNKNOWN;
        }
        if (format == FIF_UNKNOWN)
            return LoadReport::Refuse(named == FIF_UNKNOWN
                                          ? std::string("its content is no image format the viewer reads")
                                          : "not readable as " + FormatName(named) +
                                                ", and its content is no other image format the viewer reads");
        // The reader that just failed would only fail again.
        if (format == named)
            return LoadReport::Refuse("not readable as " + FormatName(format));
        bitmap = loadBitmap(format, LoadFlags(format) | FIF_LOAD_NOPIXELS);
        if (!bitmap)
            return LoadReport::Refuse("not readable as " + FormatName(format));
    }
    if (format == FIF_JPEG && CountJpegScans(data, size, kMaxJpegScans) > kMaxJpegScans) {
        return LoadReport::Refuse(FormatA("more than %d JPEG scans", kMaxJpegScans));
    }
    // The header announces the size; nothing larger than an image may be is decoded, nor
    // what would take the images held together past their budget.
    const long long announcedWidth = FreeImage_GetWidth(bitmap.get());
    const long long announcedHeight = FreeImage_GetHeight(bitmap.get());
    if (announcedWidth <= 0 || announcedHeight <= 0 || announcedWidth > INT_MAX || announcedHeight > INT_MAX)
        return LoadReport::Refuse(FormatA("its %s header announces %lld x %lld pixels", FormatName(format).c_str(),
                                          announcedWidth, announcedHeight));
    const long long announcedPixels = announcedWidth * announcedHeight;
    const long long budget = ImagePixelReservation::BudgetPixels();
    if (announcedPixels > budget)
        return LoadReport::Refuse(FormatA("too large for the memory images may take: %lld x %lld pixels, more than "
                                          "the %lld pixels (%lld MiB) that decoded images may hold at once",
                                          announcedWidth, announcedHeight, budget,
                                          budget * kBytesPerPixel >> 20));
    // The library fills the rows a cut file lacks, but not past what memory may take for a
    // file of this size: a few bytes announcing a huge picture would hold it twice.
    if (format == FIF_BMP) {
        const long long missing = BmpPixelBytesMissing(data, size);
        if (missing > kCutBmpFillBytes + 16 * static_cast<long long>(size))
            return LoadReport::Refuse(FormatA("its %lld x %lld pixels are cut short: %lld bytes of their rows "
                                              "are missing",
                                              announcedWidth, announcedHeight, missing));
    }
    m_reservation = ImagePixelReservation::Reserve(announcedPixels);
    if (!m_reservation)
        return LoadReport::WaitForBudget(FormatA("the pixel budget is in use: %lld x %lld pixels, %lld of the "
                                                 "budget's %lld pixels are held by images not yet let go",
                                                 announcedWidth, announcedHeight,
                                                 ImagePixelReservation::PixelsInUse(), budget));
    // Under an address-space limit the decode's working copy, the pixels and the GL copy to
    // come must all fit beside what the GL copies of other textures keep.
    const long long pixelBytes = announcedPixels * kBytesPerPixel;
    const long long deviceBytes = t_logName ? t_logName->DeviceCopyBytes(announcedWidth, announcedHeight) : 0;
    if (ImageAddressReservation::Bounded()) {
        m_address = ImageAddressReservation::Reserve(2 * pixelBytes, deviceBytes);
        if (!m_address) {
            const long long addressBudget = ImageAddressReservation::BudgetBytes();
            const long long needed = 2 * pixelBytes + deviceBytes;
            const long long free = addressBudget - ImageAddressReservation::BytesInDevice();
            if (needed <= free)
                return LoadReport::WaitForBudget(FormatA("its %lld x %lld pixels need %lld MiB of address space, "
                                                         "held by images not yet let go",
                                                         announcedWidth, announcedHeight, needed >> 20));
            return LoadReport::OutOfMemory(FormatA("out of memory: its %lld x %lld pixels and their GL copy need "
                                                   "%lld MiB of address space, %lld MiB of the %lld MiB that images "
                                                   "and textures may take are not held by textures",
                                                   announcedWidth, announcedHeight, needed >> 20,
                                                   std::max(0LL, free) >> 20, addressBudget >> 20));
        }
    }
    // The working copy goes back when the decode ends, however it ends.
    struct WorkingCopy {
        ImageAddressReservation* address;
        long long keep;
        ~WorkingCopy()
        {
            if (address)
                address->ShrinkImageBytes(keep);
        }
    } workingCopy{m_address.get(), pixelBytes};

    bool convert = false;
    ColorProfile source;
    FIICCPROFILE* icc = FreeImage_GetICCProfile(bitmap.get());
    const bool cmyk = icc && (icc->flags & FIICC_COLOR_IS_CMYK);
    // One copy of the profile at most: the library's is let go once opened, a large TIFF's
    // and a PNG's are read where they lie. The profile ends with this load.
    if (icc && icc->data && icc->size > 0) {
        source = OpenColorProfile(icc->data, static_cast<std::size_t>(icc->size));
        FreeImage_DestroyICCProfile(bitmap.get());
        icc = nullptr;
    } else if (format == FIF_TIFF && tiffProfile.data) {
        source = OpenColorProfileInPlace(tiffProfile.data, tiffProfile.size, nullptr);
    } else if (format == FIF_PNG) {
        auto profile = std::make_shared<CUnZip>(false);
        if (InflatePngProfile(data, size, *profile))
            source = OpenColorProfileInPlace(profile->GetBuffer(), static_cast<std::size_t>(profile->GetLength()),
                                             profile);
    }
    // A profile of other pixels (a printer's CMYK profile in an RGB file, a grey one in a
    // colour file) would read these as what they are not.
    if (source && !ProfileFitsPixels(source, PixelSpaceOf(format, bitmap.get(), cmyk, data, size)))
        source.reset();
    // Also when the embedded profile cannot be read: CMYK pixels need a CMYK source.
    if (!source && cmyk)
        source = GetCmykProfile();
    // Ink values are no colours: CMYK pixels are converted whatever else the caller keeps.
    if (cmyk)
        convert = true;
    if (!source)
        source = GetDefaultSrgbProfile();
    const ColorProfile target = srgbTarget ? GetSrgbProfile() : GetRgbProfile();
    if (!convert && !keepEmbeddedProfile)
        convert = GetImageTransform(source, target) != nullptr;

    bool inPlace = false;
    if (!cmyk && format == FIF_BMP) {
        if (ReadBmp32(data, size, topDown)) {
            if (!convert)
                return true;
            inPlace = true;
        }
    }
    // The library reads only the header of CMYK with extra samples.
    const bool ownInks = format == FIF_TIFF && TiffHasInksAndExtraSamples(data, size);
    cv::Mat inkAlpha;
    if (ownInks) {
        try {
            if (!ReadTiffInks(data, size, topDown, inkAlpha))
                return false;
        } catch (const std::bad_alloc&) {
            ReportOutOfMemory();
            return LoadReport::Refuse("out of memory for its rows");
        }
        inPlace = true;
    }
    if (!inPlace) {
        // RGB and grey JPEG at the accurate DCT and smooth upsampling, as libjpeg decodes by
        // default: the library's own default is the fast DCT, whose pixels differ.
        const int accurate = !cmyk && format == FIF_JPEG ? JPEG_ACCURATE : 0;
        bitmap.reset();
        bitmap = loadBitmap(format, LoadFlags(format) | accurate);
        if (!bitmap || !FreeImage_HasPixels(bitmap.get())) {
            if (LoadReport::LibrarySaidOutOfMemory())
                return LoadReport::OutOfMemory(FormatA("out of memory for the %s decoder's %lld x %lld pixels",
                                                       FormatName(format).c_str(), announcedWidth, announcedHeight));
            return LoadReport::Refuse("its pixels are not readable as " + FormatName(format));
        }
        FreeImage_DestroyICCProfile(bitmap.get());
    }

    // The library reads 16-bit grey and alpha TIFF rows as 8-bit RGBA ones.
    const int greyAlpha16 = format == FIF_TIFF && FreeImage_GetImageType(bitmap.get()) == FIT_BITMAP &&
                                    FreeImage_GetBPP(bitmap.get()) == 32
                                ? TiffGreyAlpha16(data, size)
                                : 0;
    m_transparent = ownInks ? !inkAlpha.empty() : FreeImage_IsTransparent(bitmap.get()) != 0;
    m_dotsPerMeterX = ResolutionOf(bitmap.get(), true);
    m_dotsPerMeterY = ResolutionOf(bitmap.get(), false);
    if (!inPlace) {
        // 16-bit grey has no 32-bit conversion of its own: it goes through 8-bit grey, the top
        // byte of each sample, as the 16-bit colour types do.
        if (FreeImage_GetImageType(bitmap.get()) == FIT_UINT16) {
            bitmap.reset(FreeImage_ConvertTo8Bits(bitmap.get()));
            if (!bitmap)
                return LoadReport::LibrarySaidOutOfMemory()
                           ? LoadReport::OutOfMemory("out of memory to convert its 16-bit grey pixels")
                           : LoadReport::Refuse("its " + FormatName(format) + " 16-bit grey pixels cannot be converted");
        }
        // 16-bit inks come as red, green, blue and alpha words in the file's order, and the
        // conversion puts red in the third byte, where 8-bit CMYK has its yellow.
        const bool wideInks = cmyk && FreeImage_GetImageType(bitmap.get()) == FIT_RGBA16;
        // The raw-bits copy below widens 1, 4, 8 and 24-bit rows but copies 16-bit ones as they
        // are, leaving half of each row unwritten.
        if (FreeImage_GetImageType(bitmap.get()) != FIT_BITMAP || FreeImage_GetBPP(bitmap.get()) == 16) {
            bitmap.reset(FreeImage_ConvertTo32Bits(bitmap.get()));
            if (!bitmap)
                return LoadReport::LibrarySaidOutOfMemory()
                           ? LoadReport::OutOfMemory("out of memory to convert its pixels to colour")
                           : LoadReport::Refuse("its " + FormatName(format) +
                                                " pixel layout cannot be converted to colour");
        }
        const int width = static_cast<int>(FreeImage_GetWidth(bitmap.get()));
        const int height = static_cast<int>(FreeImage_GetHeight(bitmap.get()));
        if (!Create(width, height)) {
            m_pixels = cv::Mat(0, 0, CV_8UC4);
            return LoadReport::OutOfMemory(FormatA("out of memory for %d x %d pixels", width, height));
        }
        FreeImage_ConvertToRawBits(m_pixels.data, bitmap.get(), static_cast<int>(m_pixels.step[0]), 32, kRedMask,
                                   kGreenMask, kBlueMask, topDown ? TRUE : FALSE);
        if (format == FIF_TIFF && greyAlpha16)
            RegroupGreyAlpha16(m_pixels, greyAlpha16 < 0);
        if (wideInks)
            SwapFirstAndThirdBytes(m_pixels);
    }
    // Associated alpha is matted with black, as a "Transparency" channel of a TIFF is: the
    // colours are taken back out once, so that a texture premultiplies them only once.
    if ((format == FIF_TIFF && TiffAlphaIsAssociated(data, size)) ||
        ((format == FIF_TIFF || format == FIF_PSD) && ReadFirstAlphaChannelName(data, size) == kTransparencyChannel)) {
        if (!ownInks)
            Unmatte(m_pixels, format == FIF_PSD);
        else if (!inkAlpha.empty())
            UnmatteInks(m_pixels, inkAlpha);
    }
    if (convert)
        TransformImage(m_pixels, source, target);
    if (ownInks) {
        // The fourth byte held black ink until the conversion.
        if (inkAlpha.empty())
            MakeOpaque(m_pixels);
        else
            cv::mixChannels(std::vector<cv::Mat>{inkAlpha}, std::vector<cv::Mat>{m_pixels}, {0, 3});
    }
    return true;
}

namespace {

unsigned WriteToDescriptor(void* buffer, unsigned size, unsigned count, fi_handle handle)
{
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(handle));
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    const std::size_t total = static_cast<std::size_t>(size) * count;
    std::size_t done = 0;
    while (done < total) {
        const ssize_t wrote = ::write(fd, bytes + done, total - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            break;
        done += static_cast<std::size_t>(wrote);
    }
    return size == 0 ? 0 : static_cast<unsigned>(done / size);
}

unsigned ReadNothing(void*, unsigned, unsigned, fi_handle) { return 0; }

int SeekDescriptor(fi_handle handle, long offset, int origin)
{
    return ::lseek(static_cast<int>(reinterpret_cast<intptr_t>(handle)), offset, origin) < 0 ? -1 : 0;
}

long TellDescriptor(fi_handle handle)
{
    return static_cast<long>(::lseek(static_cast<int>(reinterpret_cast<intptr_t>(handle)), 0, SEEK_CUR));
}

// The bitmap to write for the format, which a PSD or GIF name turns to BMP; null on failure.
Bitmap BitmapToSave(const cv::Mat& image, int dotsPerMeterX, int dotsPerMeterY, FREE_IMAGE_FORMAT& format,
                    int& flags)
{
    if (image.empty() || image.type() != CV_8UC4)
        return nullptr;
    InstallMessageHandler();
    const cv::Mat pixels = image.isContinuous() ? image : image.clone();
    Bitmap bitmap(FreeImage_ConvertFromRawBits(pixels.data, pixels.cols, pixels.rows, pixels.cols * 4, 32, kRedMask,
                                               kGreenMask, kBlueMask, FALSE));
    if (!bitmap)
        return nullptr;
    flags = 0;
    if (format == FIF_JPEG) {
        if (FIBITMAP* rgb = FreeImage_ConvertTo24Bits(bitmap.get()))
            bitmap.reset(rgb);
        else
            ShowFromAnyThread(L"Cannot convert JPEG to 24 bpp");
        flags = kJpegQualitySuperb;
    } else if (format == FIF_PSD || format == FIF_GIF) {
        format = FIF_BMP;
    }
    if (dotsPerMeterX > 0)
        FreeImage_SetDotsPerMeterX(bitmap.get(), static_cast<unsigned>(dotsPerMeterX));
    if (dotsPerMeterY > 0)
        FreeImage_SetDotsPerMeterY(bitmap.get(), static_cast<unsigned>(dotsPerMeterY));
    std::vector<uint8_t> profile = SaveProfileToBytes(GetRgbProfile());
    if (!profile.empty())
        FreeImage_CreateICCProfile(bitmap.get(), profile.data(), static_cast<long>(profile.size()));
    return bitmap;
}

} // namespace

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
    FREE_IMAGE_FORMAT format = FormatFromName(utf8);
    if (format == FIF_UNKNOWN)
        format = FIF_PNG;
    int flags = 0;
    const Bitmap bitmap = BitmapToSave(m_pixels, m_dotsPerMeterX, m_dotsPerMeterY, format, flags);
    return bitmap && FreeImage_Save(format, bitmap.get(), utf8.c_str(), flags) == 1;
}

bool MImage::SaveBmp(int fd)
{
    FREE_IMAGE_FORMAT format = FIF_BMP;
    int flags = 0;
    const Bitmap bitmap = BitmapToSave(m_pixels, m_dotsPerMeterX, m_dotsPerMeterY, format, flags);
    if (!bitmap || fd < 0)
        return false;
    FreeImageIO io{ReadNothing, WriteToDescriptor, SeekDescriptor, TellDescriptor};
    return FreeImage_SaveToHandle(format, bitmap.get(), &io, reinterpret_cast<fi_handle>(static_cast<intptr_t>(fd)),
                                  flags) == 1;
}

bool IsImageFileName(const std::string& utf8Path)
{
    return FormatFromName(utf8Path) != FIF_UNKNOWN;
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
    std::vector<unsigned char> bytes;
    if (ReadRegularImageFile(root + "empty.tif", bytes) && !bytes.empty()) {
        MemoryStream stream(bytes.data(), bytes.size());
        Bitmap warmUp(stream.Get() ? FreeImage_LoadFromMemory(FIF_TIFF, stream.Get(), 0) : nullptr);
    }
    return true;
}

ImageLogName::ImageLogName(const char* kind, const std::wstring& name)
    : m_subject(std::string(kind) + " '" + qz::Printable(name) + "'"), m_outer(t_logName)
{
    t_logName = this;
}

ImageLogName::~ImageLogName()
{
    t_logName = m_outer;
}

ImageLogName* ImageLogName::Current()
{
    return t_logName;
}

void ImageLogName::MarkRefused()
{
    for (ImageLogName* name = this; name; name = name->m_outer)
        name->m_refused = true;
}

void ImageLogName::MarkWaitsForBudget()
{
    for (ImageLogName* name = this; name; name = name->m_outer)
        name->m_waitsForBudget = true;
}

bool ImageLogName::MayWaitForBudget() const
{
    for (const ImageLogName* name = this; name; name = name->m_outer)
        if (name->m_waitForBudget)
            return true;
    return false;
}

long long ImageLogName::DeviceCopyBytes(long long width, long long height) const
{
    if (!m_deviceCopy || width <= 0 || height <= 0)
        return 0;
    const long long larger = std::max(width, height);
    if (m_deviceMaxSide > 0 && larger > m_deviceMaxSide) {
        const double scale = static_cast<double>(m_deviceMaxSide) / static_cast<double>(larger);
        width = std::max(1LL, std::llround(static_cast<double>(width) * scale));
        height = std::max(1LL, std::llround(static_cast<double>(height) * scale));
        // The scaled copy is made beside the pixels before it goes to GL.
        const long long scaled = width * height * kBytesPerPixel;
        return scaled + (m_deviceMipmaps ? scaled / 3 * 4 : scaled);
    }
    const long long level0 = width * height * kBytesPerPixel;
    // The chain below level 0 adds a third at most.
    return m_deviceMipmaps ? level0 + level0 / 3 + kBytesPerPixel : level0;
}

void ImageLogName::MarkOutOfMemory()
{
    for (ImageLogName* name = this; name; name = name->m_outer)
        name->m_outOfMemory = true;
}

bool ImageLogName::OutOfMemoryTold() const
{
    for (const ImageLogName* name = this; name; name = name->m_outer)
        if (name->m_outOfMemoryTold)
            return true;
    return false;
}

void ImageLogName::Refuse(const std::string& reason)
{
    MarkRefused();
    if (qz::GetLogLevel() >= kRefusalLogLevel)
        qz::WriteLogRaw(m_subject + " refused: " + reason, kLogSource, kRefusalLogLine, kRefusalLogLevel);
}
