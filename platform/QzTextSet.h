// A set of texts, each known by a small id, held compactly: a text is its folder (everything
// up to its last '/', kept once however many texts share it) and the rest, laid end to end in
// one buffer; an open-addressed table of 4-byte slots finds it again. A package that writes
// hundreds of thousands of files into one folder then costs about their names' bytes and a
// few words each, not a string object and a tree node per path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qz {

class TextSet {
public:
    static constexpr uint32_t kNone = UINT32_MAX;

    // The id of text, added when missing; ids count from 0 in the order texts are added.
    // Throws std::bad_alloc when the set cannot grow.
    uint32_t Add(std::string_view text);
    // kNone when text was never added.
    uint32_t Find(std::string_view text) const;
    std::string Text(uint32_t id) const;
    std::size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    void clear();

private:
    // The rests lie in id order, so a rest ends where the next begins.
    struct Entry {
        uint32_t folder;
        uint32_t restOffset;
    };
    static uint64_t HashOf(std::string_view folder, std::string_view rest);
    std::string_view RestOf(uint32_t id) const;
    bool Holds(uint32_t id, std::string_view folder, std::string_view rest) const;
    // The slot holding text's id, or the empty slot where it would go.
    std::size_t SlotOf(std::string_view folder, std::string_view rest, uint64_t hash) const;
    void Grow();

    std::deque<Entry> m_entries;
    std::string m_rest;
    std::vector<std::string> m_folders;
    std::unordered_map<std::string, uint32_t> m_folderIds;
    // Id + 1 of the entry in each slot, 0 for an empty one; at most three in four are used.
    std::vector<uint32_t> m_slots;
};

} // namespace qz
