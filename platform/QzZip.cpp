#include "QzZip.h"

#include "LargeBlockPool.h"
#include "QzAddressSpace.h"
#include "QzFileIO.h"
#include "QzHugePages.h"
#include "QzLog.h"
#include "QzUnicode.h"

#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr const char* kLogSource = "platform/QzZip";
// Below this a refused reservation is not tried smaller: the process is out of address space.
constexpr std::size_t kSmallestTry = 1 << 20;

void LogFailure(bool enabled, int line, const std::string& text)
{
    if (enabled && qz::GetLogLevel() >= 3)
        qz::WriteLogRaw(text, kLogSource, line, 3);
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

bool ReadWholeFile(const std::string& path, std::vector<unsigned char>& bytes)
{
    FilePtr file(fopen_utf8(path.c_str(), "rb"));
    if (!file)
        return false;
    unsigned char chunk[64 * 1024];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    return !std::ferror(file.get());
}

bool WriteWholeFile(const std::string& path, const unsigned char* data, std::size_t length)
{
    FILE* file = fopen_utf8(path.c_str(), "wb");
    if (!file)
        return false;
    bool ok = std::fwrite(data, 1, length, file) == length;
    ok = std::fflush(file) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    return ok;
}

} // namespace

CZip::CZip(bool logErrors) : m_logErrors(logErrors) {}

bool CZip::ZipBuffer(const void* bytes, std::size_t length)
{
    m_data.clear();
    if (!bytes && length)
        return false;
    uLong bound = compressBound(static_cast<uLong>(length));
    if (length > ULONG_MAX / 2) {
        LogFailure(m_logErrors, __LINE__, "CZip: input too large");
        return false;
    }
    m_data.resize(bound);
    uLongf outLength = bound;
    int rc = compress2(m_data.data(), &outLength, static_cast<const Bytef*>(bytes), static_cast<uLong>(length),
                       Z_BEST_COMPRESSION);
    if (rc != Z_OK) {
        m_data.clear();
        LogFailure(m_logErrors, __LINE__, "CZip: compress failed (" + std::to_string(rc) + ")");
        return false;
    }
    m_data.resize(outLength);
    return true;
}

bool CZip::ZipFile(const wchar_t* source, const wchar_t* destination, bool removeSource)
{
    if (!source || !destination)
        return false;
    std::string from = wide2utf(source), to = wide2utf(destination);
    std::vector<unsigned char> original;
    if (!ReadWholeFile(from, original)) {
        LogFailure(m_logErrors, __LINE__, "CZip: cannot read " + qz::Printable(from));
        return false;
    }
    if (!ZipBuffer(original.data(), original.size()))
        return false;
    // Write beside the destination and rename, so a failure never leaves a half-written target.
    std::string temporary = to + ".zip-partial";
    if (!WriteWholeFile(temporary, m_data.data(), m_data.size())) {
        remove_utf8(temporary.c_str());
        LogFailure(m_logErrors, __LINE__, "CZip: cannot write " + qz::Printable(temporary));
        return false;
    }
    if (std::rename(temporary.c_str(), to.c_str()) != 0) {
        remove_utf8(temporary.c_str());
        LogFailure(m_logErrors, __LINE__, "CZip: cannot replace " + qz::Printable(to));
        return false;
    }
    if (removeSource && from != to)
        remove_utf8(from.c_str());
    return true;
}

CUnZip::CUnZip(bool logErrors) : m_logErrors(logErrors), m_limit(SIZE_MAX) {}

CUnZip::~CUnZip()
{
    Release();
}

void CUnZip::Release()
{
    LargeBlockPool::FreeZeroed(m_data, m_blockBytes);
    m_data = nullptr;
    m_blockBytes = 0;
    m_length = 0;
    m_givenBack = 0;
}

void CUnZip::GiveBackBefore(std::size_t offset)
{
    if (offset > m_givenBack)
        m_givenBack = LargeBlockPool::GiveBackZeroed(m_data, m_blockBytes, m_givenBack, offset);
}

void CUnZip::LogBytesAfterStream(std::size_t bytes)
{
    LogFailure(true, __LINE__, "CUnZip: " + std::to_string(bytes) + " bytes after the end of the stream are ignored");
}

std::size_t CUnZip::MemoryLimit()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageBytes = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageBytes <= 0)
        return SIZE_MAX;
    return static_cast<std::size_t>(pages) / 2 * static_cast<std::size_t>(pageBytes);
}

bool CUnZip::Fail(Failure failure, const std::string& what)
{
    Release();
    m_failure = failure;
    LogFailure(m_logErrors, __LINE__, "CUnZip: " + what);
    return false;
}

bool CUnZip::UnZipBuffer(const void* bytes, int length)
{
    Release();
    m_failure = Failure::None;
    m_bytesAfterStream = 0;
    m_unpackedBeforeFailure = 0;
    m_outputLimit = 0;
    if (!bytes || length <= 0)
        return Fail(Failure::Damaged, "no input");

    struct DecompressorFree {
        void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
    };
    std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(libdeflate_alloc_decompressor());
    if (!decompressor)
        return Fail(Failure::OutOfMemory, "out of memory");

    // The stream does not say how large it unpacks. The output goes into fresh pages that
    // cost memory only once written, so the one try is given all the memory allowed, as
    // address space, and unpacks once. Where less address space is left, the try gets what
    // can be reserved: halving after each refusal, the first block had is the largest, so a
    // stream that does not fit in it fits in nothing smaller.
    const std::size_t limit = std::min(m_limit, MemoryLimit());
    m_outputLimit = limit;
    // Less the two huge pages that a block may take beyond its size to be aligned.
    const std::uint64_t reservable = qz::ReservableNow();
    const std::uint64_t spareUnits = 2 * qz::kHugePageBytes;
    std::size_t capacity =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit, reservable > spareUnits ? reservable - spareUnits : 0));
    capacity = std::max(capacity, std::min(limit, kSmallestTry));
    for (;;) {
        auto* buffer = static_cast<unsigned char*>(LargeBlockPool::AllocateZeroed(capacity));
        if (!buffer) {
            if (capacity > kSmallestTry) {
                capacity = std::max(kSmallestTry, capacity / 2);
                continue;
            }
            return Fail(Failure::OutOfMemory, "not even " + std::to_string(capacity >> 20) +
                                                  " MB of address space could be reserved for the output");
        }
        // Written front to back: huge pages make each 2 MB one page fault instead of 512.
        qz::AdviseHugePages(buffer, capacity);
        std::size_t used = 0;
        std::size_t produced = 0;
        const libdeflate_result rc = libdeflate_zlib_decompress_ex(decompressor.get(), bytes,
                                                                   static_cast<std::size_t>(length), buffer, capacity,
                                                                   &used, &produced);
        if (rc == LIBDEFLATE_SUCCESS) {
            // Padding or other data after a complete stream is no part of it; zlib's own
            // readers stop at the stream's end too.
            m_bytesAfterStream = static_cast<std::size_t>(length) - used;
            if (m_bytesAfterStream > 0 && m_logErrors)
                LogBytesAfterStream(m_bytesAfterStream);
            // What the stream did not need goes back as address space; a short stream is
            // moved to a block of its own size.
            m_blockBytes = LargeBlockPool::ShrinkZeroed(buffer, capacity, produced);
            if (m_blockBytes != produced) {
                if (auto* own = static_cast<unsigned char*>(LargeBlockPool::AllocateZeroed(produced))) {
                    std::memcpy(own, buffer, produced);
                    LargeBlockPool::FreeZeroed(buffer, capacity);
                    buffer = own;
                    m_blockBytes = produced;
                }
            }
            m_data = buffer;
            m_length = produced;
            return true;
        }
        LargeBlockPool::FreeZeroed(buffer, capacity);
        if (rc != LIBDEFLATE_INSUFFICIENT_SPACE)
            return Fail(Failure::Damaged, "stream is damaged or cut short");
        m_unpackedBeforeFailure = capacity;
        if (capacity >= limit)
            return Fail(Failure::OutOfMemory, "unpacked data exceeds " + std::to_string(limit >> 20) + " MB");
        return Fail(Failure::OutOfMemory, "unpacked data exceeds the " + std::to_string(capacity >> 20) +
                                              " MB of address space that could be reserved");
    }
}
