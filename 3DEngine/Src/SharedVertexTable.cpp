/*
 * Builds a compact table from key vertices to runs of other vertices, all held in one flat integer
 * array. Values are written straight into the tail of that array by way of Stage, and Commit then
 * cleans the tail, looks for an equal run already stored and files an entry that points at one or
 * the other. A hash index over the stored runs exists only while building. Finish merges keys that
 * came out of order and drops the index, and the binary search in Find depends on it having run.
 */
#include "SharedVertexTable.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <numeric>
#include <string_view>
#include <utility>

namespace {

// Hashes the raw bytes of the run and folds the upper half of the 64-bit result into the lower, so
// both halves count in the 32 bits a slot keeps.
uint32_t HashRun(const int32_t* run, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(run), size * sizeof(int32_t));
    const std::size_t h = std::hash<std::string_view>{}(bytes);
    return static_cast<uint32_t>(h ^ (h >> 32));
}

// The + 1 keeps a used slot from being 0, which marks a free one: hash 0 with entry 0 gives slot
// 1.
constexpr uint64_t Slot(uint32_t hash, uint32_t entry) { return (static_cast<uint64_t>(hash) << 32) | (entry + 1u); }
constexpr uint32_t SlotHash(uint64_t slot) { return static_cast<uint32_t>(slot >> 32); }
constexpr uint32_t SlotEntry(uint64_t slot) { return static_cast<uint32_t>(slot) - 1u; }

} // namespace

// Allocates on first use, so methods that may have nothing to do test m_data before calling it.
CSharedVertexTable::Data& CSharedVertexTable::D()
{
    if (!m_data)
        m_data = std::make_unique<Data>();
    return *m_data;
}

const CSharedVertexTable::Data& CSharedVertexTable::D() const
{
    static const Data kEmpty;
    return m_data ? *m_data : kEmpty;
}

// Room staged earlier and not committed is replaced, not added to: with 10 values of which 4 are
// staged, Stage(6) leaves 12. The pointer holds only until the array is resized again.
int32_t* CSharedVertexTable::Stage(std::size_t count)
{
    D().runs.resize(D().runs.size() - D().staged + count);
    D().staged = count;
    return D().runs.data() + (D().runs.size() - count);
}

void CSharedVertexTable::Unstage()
{
    if (!m_data)
        return;
    D().runs.resize(D().runs.size() - D().staged);
    D().staged = 0;
}

// Filters in place, since n never passes i. With limit 9, a staged 5, 2, 5, -1, 9 becomes 5, 2, 5
// and then 2, 5.
void CSharedVertexTable::Commit(int32_t vertex, int32_t limit)
{
    const std::size_t first = D().runs.size() - D().staged;
    int32_t* run = D().runs.data() + first;
    std::size_t n = 0;
    for (std::size_t i = 0; i < D().staged; ++i) {
        if (run[i] >= 0 && run[i] < limit)
            run[n++] = run[i];
    }
    D().staged = 0;
    // Stored runs are ascending already; anything else is put in order here.
    if (std::adjacent_find(run, run + n, std::greater_equal<int32_t>()) != run + n) {
        std::sort(run, run + n);
        n = static_cast<std::size_t>(std::unique(run, run + n) - run);
    }
    D().runs.resize(first + n);

    const uint32_t hash = HashRun(run, n);
    // The search comes before the new entry is filed, so a run cannot match itself. On a match the
    // staged copy is cut off and the entry borrows the older run's start.
    const int64_t same = FindRun(first, n, hash);
    Entry entry{vertex, static_cast<uint32_t>(n), first};
    if (same >= 0) {
        entry.first = D().entries[static_cast<std::size_t>(same)].first;
        D().runs.resize(first);
    }
    // Equality counts as unordered too, so a repeated key also leads to the merge in Finish.
    if (!D().entries.empty() && vertex <= D().entries.back().vertex)
        D().unordered = true;
    D().entries.push_back(entry);
    if (same < 0)
        IndexRun(static_cast<uint32_t>(D().entries.size() - 1), hash);
}

void CSharedVertexTable::Finish()
{
    if (!m_data)
        return;
    if (D().staged)
        Unstage();
    if (D().unordered)
        MergeRepeatedKeys();
    // Swapping with an empty vector frees the memory, which clear() would keep. A Commit after
    // this starts a new index and no longer finds the runs filed before.
    std::vector<uint64_t>().swap(D().index);
    D().indexed = 0;
}

void CSharedVertexTable::Add(int32_t vertex, std::initializer_list<int32_t> others)
{
    std::copy(others.begin(), others.end(), Stage(others.size()));
    Commit(vertex, INT32_MAX);
    Finish();
}

void CSharedVertexTable::clear() { m_data.reset(); }

const CSharedVertexTable::Entry* CSharedVertexTable::Find(int32_t vertex) const
{
    auto it = std::lower_bound(D().entries.begin(), D().entries.end(), vertex,
                               [](const Entry& e, int32_t v) { return e.vertex < v; });
    return it != D().entries.end() && it->vertex == vertex ? &*it : nullptr;
}

std::size_t CSharedVertexTable::HeldBytes() const
{
    return (m_data ? sizeof(Data) : 0) + D().entries.capacity() * sizeof(Entry) + D().runs.capacity() * sizeof(int32_t) +
           D().index.capacity() * sizeof(uint64_t);
}

int64_t CSharedVertexTable::FindRun(std::size_t first, std::size_t size, uint32_t hash) const
{
    if (D().index.empty())
        return -1;
    const std::size_t mask = D().index.size() - 1;
    // The probe ends at a free slot, which is there because IndexRun keeps at least half the slots
    // free. Equal hashes may belong to different runs, so size and contents are compared as well.
    for (std::size_t pos = hash & mask; D().index[pos]; pos = (pos + 1) & mask) {
        if (SlotHash(D().index[pos]) != hash)
            continue;
        const uint32_t e = SlotEntry(D().index[pos]);
        const Entry& candidate = D().entries[e];
        if (candidate.size == size &&
            std::equal(D().runs.begin() + static_cast<std::ptrdiff_t>(candidate.first),
                       D().runs.begin() + static_cast<std::ptrdiff_t>(candidate.first + size),
                       D().runs.begin() + static_cast<std::ptrdiff_t>(first)))
            return e;
    }
    return -1;
}

void CSharedVertexTable::IndexRun(uint32_t entry, uint32_t hash)
{
    // The eighth run still fits in 16 slots; the ninth doubles them to 32.
    if ((D().indexed + 1) * 2 > D().index.size())
        GrowIndex();
    const std::size_t mask = D().index.size() - 1;
    std::size_t pos = hash & mask;
    while (D().index[pos])
        pos = (pos + 1) & mask;
    D().index[pos] = Slot(hash, entry);
    ++D().indexed;
}

void CSharedVertexTable::GrowIndex()
{
    // Sizes are powers of two from 16 up, as the masks need. After the swap, old holds the former
    // slots, which are placed again by their stored hash without reading any run.
    std::vector<uint64_t> old(std::max<std::size_t>(16, D().index.size() * 2));
    old.swap(D().index);
    const std::size_t mask = D().index.size() - 1;
    for (uint64_t slot : old) {
        if (!slot)
            continue;
        std::size_t pos = SlotHash(slot) & mask;
        while (D().index[pos])
            pos = (pos + 1) & mask;
        D().index[pos] = slot;
    }
}

// Keys that came out of order or more than once: each key once, in order, with the union of
// its runs.
void CSharedVertexTable::MergeRepeatedKeys()
{
    std::vector<uint32_t> order(D().entries.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [this](uint32_t a, uint32_t b) { return D().entries[a].vertex < D().entries[b].vertex; });
    CSharedVertexTable merged;
    for (std::size_t i = 0; i < order.size();) {
        const int32_t vertex = D().entries[order[i]].vertex;
        std::size_t end = i, total = 0;
        for (; end < order.size() && D().entries[order[end]].vertex == vertex; ++end)
            total += D().entries[order[end]].size;
        // Key 7 with runs 1, 4 and 2, 4 stages four values, and Commit reduces them to 1, 2, 4.
        // The source runs lie in this table, so growing merged does not disturb them.
        int32_t* out = merged.Stage(total);
        for (; i < end; ++i) {
            const Run run = Others(D().entries[order[i]]);
            out = std::copy(run.begin(), run.end(), out);
        }
        merged.Commit(vertex, INT32_MAX);
    }
    std::vector<uint64_t>().swap(merged.D().index);
    merged.D().indexed = 0;
    *this = std::move(merged);
}
