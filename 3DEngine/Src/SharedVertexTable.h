// The vertices of a section that sit at the same position as a key vertex and take one
// normal with it. Per key (ascending, each once) an ascending run of other vertices (each
// once). The runs lie end to end in one flat array, and keys whose runs are identical share
// one, so the table takes about the bytes its record stores, or less.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

class CSharedVertexTable {
public:
    CSharedVertexTable() = default;
    CSharedVertexTable(const CSharedVertexTable& other) { *this = other; }
    CSharedVertexTable& operator=(const CSharedVertexTable& other)
    {
        if (this != &other)
            m_data = other.m_data ? std::make_unique<Data>(*other.m_data) : nullptr;
        return *this;
    }
    CSharedVertexTable(CSharedVertexTable&&) noexcept = default;
    CSharedVertexTable& operator=(CSharedVertexTable&&) noexcept = default;
    struct Entry {
        int32_t vertex;
        uint32_t size;
        std::size_t first;
    };
    struct Run {
        const int32_t* data;
        std::size_t size;
        const int32_t* begin() const { return data; }
        const int32_t* end() const { return data + size; }
    };

    // Building. Stage gives room for count values at the end of the runs, which the caller
    // fills; Commit files them under vertex, dropping values outside [0, limit), repeats and
    // the order they came in; Unstage drops them. A key given again gets the union of its
    // runs. Finish after the last Commit: the table reads as described only then.
    int32_t* Stage(std::size_t count);
    void Unstage();
    void Commit(int32_t vertex, int32_t limit);
    void Finish();
    // Stage, copy, Commit and Finish at once.
    void Add(int32_t vertex, std::initializer_list<int32_t> others);

    bool empty() const { return D().entries.empty(); }
    std::size_t size() const { return D().entries.size(); }
    void clear();
    const std::vector<Entry>& Entries() const { return D().entries; }
    Run Others(const Entry& entry) const { return Run{D().runs.data() + entry.first, entry.size}; }
    // Null when vertex is no key.
    const Entry* Find(int32_t vertex) const;
    // The bytes the table holds, spare capacity included.
    std::size_t HeldBytes() const;

private:
    // The entry whose run equals the one at [first, first + size), or -1.
    int64_t FindRun(std::size_t first, std::size_t size, uint32_t hash) const;
    void IndexRun(uint32_t entry, uint32_t hash);
    void GrowIndex();
    void MergeRepeatedKeys();

    // Most sections have no table: the arrays are made on first use, so an empty table is
    // one pointer.
    struct Data {
        std::vector<Entry> entries;
        std::vector<int32_t> runs;
        // While building: open addressing over the entries that own their run, a slot holding
        // the run's hash and the entry + 1 (0: free); emptied by Finish.
        std::vector<uint64_t> index;
        std::size_t indexed = 0;
        std::size_t staged = 0;
        bool unordered = false;
    };
    Data& D();
    // A shared empty one while nothing was added.
    const Data& D() const;
    std::unique_ptr<Data> m_data;
};
