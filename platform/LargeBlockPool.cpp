#include "LargeBlockPool.h"

#include "QzHugePages.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace {

constexpr std::size_t kGranule = 64 * 1024;
// Freed blocks beyond this total go straight back to the system.
constexpr std::size_t kMaxCachedBytes = 256u * 1024 * 1024;

std::size_t RoundUp(std::size_t bytes) { return (bytes + kGranule - 1) / kGranule * kGranule; }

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
