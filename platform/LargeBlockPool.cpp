#include "LargeBlockPool.h"

#include "QzAddressSpace.h"
#include "QzHugePages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

constexpr std::size_t kGranule = 64 * 1024;
// Freed blocks beyond this total go straight back to the system.
constexpr std::size_t kMaxCachedBytes = 256u * 1024 * 1024;

std::size_t RoundUp(std::size_t bytes) { return (bytes + kGranule - 1) / kGranule * kGranule; }

std::size_t PageBytes()
{
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

std::size_t RoundTo(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit * unit; }

// Whole pages, or whole huge pages for a block that huge-page advice may cover.
std::size_t FreshUnit(std::size_t bytes) { return bytes >= qz::kMinHugeBlockBytes ? qz::kHugePageBytes : PageBytes(); }

struct Pool {
    std::mutex mutex;
    std::multimap<std::size_t, void*> freeBlocks;
    std::size_t cachedBytes = 0;
};

Pool& ThePool()
{
    static Pool* pool = new Pool; // outlives exit-time destructors that free images
    return *pool;
}

} // namespace

void* LargeBlockPool::Allocate(std::size_t bytes)
{
    if (bytes == 0 || bytes > SIZE_MAX - kGranule)
        return nullptr;
    if (bytes < kMinBlockBytes)
        return std::aligned_alloc(kAlignment, (bytes + kAlignment - 1) / kAlignment * kAlignment);
    std::size_t rounded = RoundUp(bytes);
    {
        Pool& pool = ThePool();
        std::lock_guard<std::mutex> guard(pool.mutex);
        auto it = pool.freeBlocks.find(rounded);
        if (it != pool.freeBlocks.end()) {
            void* block = it->second;
            pool.freeBlocks.erase(it);
            pool.cachedBytes -= rounded;
            return block;
        }
    }
    return qz::AllocateLarge(rounded, kAlignment);
}

void LargeBlockPool::Free(void* block, std::size_t bytes)
{
    if (!block)
        return;
    if (bytes < kMinBlockBytes) {
        std::free(block);
        return;
    }
    std::size_t rounded = RoundUp(bytes);
    Pool& pool = ThePool();
    {
        std::lock_guard<std::mutex> guard(pool.mutex);
        if (pool.cachedBytes + rounded <= kMaxCachedBytes) {
            pool.freeBlocks.emplace(rounded, block);
            pool.cachedBytes += rounded;
            return;
        }
    }
    std::free(block);
}

void* LargeBlockPool::AllocateZeroed(std::size_t bytes)
{
    if (bytes > SIZE_MAX / 2)
        return nullptr;
    if (bytes < kMinFreshBytes) {
        const std::size_t rounded = RoundTo(bytes ? bytes : 1, kAlignment);
        void* block = std::aligned_alloc(kAlignment, rounded);
        if (block)
            std::memset(block, 0, rounded);
        return block;
    }
    const std::size_t unit = FreshUnit(bytes);
    const std::size_t rounded = RoundTo(bytes, unit);
    // Reserved without swap being set aside for it: only pages written cost anything. The
    // extra unit lets the block start on a boundary of its own.
    const std::size_t mapped = unit > PageBytes() ? rounded + unit : rounded;
    // Address space is not free under a limit on it or under strict overcommit: what would
    // leave too little for the driver and the threads still to come is refused here, where
    // the caller can say so, rather than starving them later.
    if (mapped > qz::ReservableNow())
        return nullptr;
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    qz::NoteReservation(static_cast<std::int64_t>(rounded));
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = RoundTo(start, unit);
    if (aligned > start)
        munmap(p, aligned - start);
    if (mapped > rounded + (aligned - start))
        munmap(reinterpret_cast<void*>(aligned + rounded), mapped - rounded - (aligned - start));
    return reinterpret_cast<void*>(aligned);
}

void LargeBlockPool::FreeZeroed(void* block, std::size_t bytes)
{
    if (!block)
        return;
    if (bytes < kMinFreshBytes)
        std::free(block);
    else if (munmap(block, RoundTo(bytes, FreshUnit(bytes))) == 0)
        qz::NoteReservation(-static_cast<std::int64_t>(RoundTo(bytes, FreshUnit(bytes))));
}

std::size_t LargeBlockPool::ShrinkZeroed(void* block, std::size_t bytes, std::size_t newBytes)
{
    // A heap block, or one that would change its kind, stays as it is.
    if (!block || newBytes < kMinFreshBytes || newBytes >= bytes || FreshUnit(newBytes) != FreshUnit(bytes))
        return bytes;
    const std::size_t unit = FreshUnit(bytes);
    const std::size_t keep = RoundTo(newBytes, unit);
    const std::size_t had = RoundTo(bytes, unit);
    if (keep < had && munmap(static_cast<unsigned char*>(block) + keep, had - keep) == 0)
        qz::NoteReservation(-static_cast<std::int64_t>(had - keep));
    return newBytes;
}

std::size_t LargeBlockPool::GiveBackZeroed(void* block, std::size_t bytes, std::size_t from, std::size_t upTo)
{
    if (!block || bytes < kMinFreshBytes)
        return from;
    // Whole units only: part of a huge page would split it and give nothing back.
    const std::size_t unit = FreshUnit(bytes);
    const std::size_t start = from / unit * unit;
    const std::size_t end = std::min(upTo, RoundTo(bytes, unit)) / unit * unit;
    if (end <= start || madvise(static_cast<unsigned char*>(block) + start, end - start, MADV_DONTNEED) != 0)
        return from;
    return end;
}

std::size_t LargeBlockPool::CachedBytes()
{
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> guard(pool.mutex);
    return pool.cachedBytes;
}

void LargeBlockPool::Trim()
{
    Pool& pool = ThePool();
    std::multimap<std::size_t, void*> blocks;
    {
        std::lock_guard<std::mutex> guard(pool.mutex);
        blocks.swap(pool.freeBlocks);
        pool.cachedBytes = 0;
    }
    for (auto& entry : blocks)
        std::free(entry.second);
}
