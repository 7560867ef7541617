/*
 * Replaces the ordinary, sized and nothrow forms of global new and delete with counting versions
 * over malloc and free. Held bytes are counted at every call, probe or not, because a block freed
 * during a probe may be older than it; the largest size, the sum and the peak move only while a
 * probe lives. The counters belong to the process, so a probe sees the allocations of every
 * thread, and starting a second probe resets the figures of the first.
 */
#include "AllocationProbe.h"

#include <sys/mman.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
std::atomic<int> g_probes{0};
std::atomic<std::size_t> g_largest{0};
std::atomic<std::size_t> g_total{0};
std::atomic<std::size_t> g_failAbove{0};
// The usable bytes of every block held, and the most held since the probe began.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_liveAtStart{0};
std::atomic<int64_t> g_peak{0};

void Held(void* p)
{
    // fetch_add returns the count before the addition, so the block's size is added once more to
    // get the level reached.
    const int64_t live = g_live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                         static_cast<int64_t>(malloc_usable_size(p));
    if (g_probes.load(std::memory_order_relaxed) > 0) {
        int64_t seen = g_peak.load(std::memory_order_relaxed);
        // A failed exchange reloads seen, so the loop also ends when another thread has stored a
        // higher peak.
        while (live > seen && !g_peak.compare_exchange_weak(seen, live)) {
        }
    }
}

void Free(void* p) noexcept
{
    // The usable size can only be asked while the block is still allocated, so it is subtracted
    // before the free.
    if (p)
        g_live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
    std::free(p);
}

void* Allocate(std::size_t size)
{
    // Size and sum are noted before the cap is applied, so Largest and Total include requests that
    // are then refused. A cap of 0 means none, and a request of exactly failAbove bytes passes.
    if (g_probes.load(std::memory_order_relaxed) > 0) {
        std::size_t seen = g_largest.load(std::memory_order_relaxed);
        while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
        }
        g_total.fetch_add(size, std::memory_order_relaxed);
        const std::size_t failAbove = g_failAbove.load(std::memory_order_relaxed);
        if (failAbove && size > failAbove)
            throw std::bad_alloc();
    }
    // malloc(0) may return null, which would be taken for exhaustion here, so an empty request
    // asks for one byte.
    if (void* p = std::malloc(size ? size : 1)) {
        Held(p);
        return p;
    }
    throw std::bad_alloc();
}
} // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }

AllocationProbe::AllocationProbe()
{
    g_largest = 0;
    g_total = 0;
    g_liveAtStart = g_live.load();
    g_peak = g_liveAtStart.load();
    // Counting starts last, once the baseline and the peak have been set from the bytes held now.
    ++g_probes;
}

AllocationProbe::AllocationProbe(std::size_t failAboveBytes) : AllocationProbe() { g_failAbove = failAboveBytes; }

AllocationProbe::~AllocationProbe()
{
    // The cap is shared too, so the end of any probe lifts it for all.
    g_failAbove = 0;
    --g_probes;
}

void AllocationProbe::FailAbove(std::size_t bytes) { g_failAbove = bytes; }

std::size_t AllocationProbe::Largest() const { return g_largest.load(); }
std::size_t AllocationProbe::Total() const { return g_total.load(); }
std::size_t AllocationProbe::Peak() const
{
    return static_cast<std::size_t>(std::max<int64_t>(g_peak.load() - g_liveAtStart.load(), 0));
}

int64_t AllocationProbe::Held() const { return g_live.load() - g_liveAtStart.load(); }

std::size_t AllocationProbe::ResidentBytes(const void* block, std::size_t bytes)
{
    if (!block || bytes == 0)
        return 0;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // mincore needs a page-aligned start, so the range grows outward to whole pages: with
    // 4096-byte pages, 4000 bytes at address 5000 become 4096 to 12288. The result counts whole
    // pages and can exceed bytes.
    const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(block) / page * page;
    const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(block) + bytes + page - 1) / page * page;
    std::size_t resident = 0;
    // A chunk at a time, so that a large block needs no table of its size, and nothing is
    // allocated while a probe counts.
    constexpr std::uintptr_t kChunkPages = 1 << 14;
    unsigned char flags[kChunkPages];
    for (std::uintptr_t at = from; at < to; at += kChunkPages * page) {
        const std::uintptr_t length = std::min<std::uintptr_t>(to - at, kChunkPages * page);
        // A failure, such as an unmapped page in the range, gives SIZE_MAX, which cannot pass for
        // a small resident size.
        if (mincore(reinterpret_cast<void*>(at), length, flags) != 0)
            return SIZE_MAX;
        for (std::uintptr_t i = 0; i < length / page; ++i)
            resident += (flags[i] & 1) ? page : 0;
    }
    return resident;
}
// The nothrow forms too (std::stable_sort's buffer uses them), so that every allocation is
// freed by the matching replacement and none reaches the library's own allocator.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }
