/*
 * Gives each distinct text an id: Add looks the text up first, and only one not found gets an
 * entry, its rest in the shared buffer and a slot. Lookup, insertion and Grow must all use the
 * same hash of folder and rest, or stored texts would no longer be found. Ids stay valid until
 * clear, because entries are only appended and Grow rewrites nothing but slots. No method takes a
 * lock.
 */
#include "QzTextSet.h"

#include <new>

namespace qz {

namespace {

constexpr uint64_t kFnvBasis = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

uint64_t Continue(uint64_t hash, std::string_view text)
{
    for (unsigned char c : text)
        hash = (hash ^ c) * kFnvPrime;
    return hash;
}

// The folder with its '/' and the rest.
std::pair<std::string_view, std::string_view> Split(std::string_view text)
{
    // "a/b/c.txt" gives "a/b/" and "c.txt"; "c.txt" has an empty folder, and "a/" an empty rest.
    const std::size_t slash = text.rfind('/');
    if (slash == std::string_view::npos)
        return {std::string_view(), text};
    return {text.substr(0, slash + 1), text.substr(slash + 1)};
}

} // namespace

uint64_t TextSet::HashOf(std::string_view folder, std::string_view rest)
{
    // Carrying the folder's hash on into the rest gives the hash of the whole text without joining
    // the two.
    return Continue(Continue(kFnvBasis, folder), rest);
}

std::string_view TextSet::RestOf(uint32_t id) const
{
    const uint32_t begin = m_entries[id].restOffset;
    const std::size_t end = id + 1 < m_entries.size() ? m_entries[id + 1].restOffset : m_rest.size();
    return std::string_view(m_rest).substr(begin, end - begin);
}

bool TextSet::Holds(uint32_t id, std::string_view folder, std::string_view rest) const
{
    return RestOf(id) == rest && m_folders[m_entries[id].folder] == folder;
}

std::size_t TextSet::SlotOf(std::string_view folder, std::string_view rest, uint64_t hash) const
{
    // Works as a mask because the size starts at 16 and only doubles. The table must not be empty
    // here, and the loop ends on a missing text only because some slot is 0.
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t slot = static_cast<std::size_t>(hash) & mask;; slot = (slot + 1) & mask) {
        const uint32_t held = m_slots[slot];
        if (held == 0 || Holds(held - 1, folder, rest))
            return slot;
    }
}

void TextSet::Grow()
{
    std::vector<uint32_t> slots(m_slots.empty() ? 16 : m_slots.size() * 2, 0);
    const std::size_t mask = slots.size() - 1;
    for (uint32_t id = 0; id < m_entries.size(); ++id) {
        // Hashes are not stored, so each is computed again from the text. Entries are distinct, so
        // the probing needs no comparison.
        const uint64_t hash = HashOf(m_folders[m_entries[id].folder], RestOf(id));
        std::size_t slot = static_cast<std::size_t>(hash) & mask;
        while (slots[slot] != 0)
            slot = (slot + 1) & mask;
        slots[slot] = id + 1;
    }
    m_slots.swap(slots);
}

uint32_t TextSet::Find(std::string_view text) const
{
    if (m_slots.empty())
        return kNone;
    const auto [folder, rest] = Split(text);
    const uint32_t held = m_slots[SlotOf(folder, rest, HashOf(folder, rest))];
    return held == 0 ? kNone : held - 1;
}

uint32_t TextSet::Add(std::string_view text)
{
    const uint32_t found = Find(text);
    if (found != kNone)
        return found;
    // Offsets and ids are 32-bit.
    if (m_entries.size() >= kNone - 1 || m_rest.size() + text.size() > UINT32_MAX)
        throw std::bad_alloc();
    // With 16 slots the 12th entry still fits (48 > 48 is false) and the 13th doubles the table;
    // an empty table grows at the first entry.
    if ((m_entries.size() + 1) * 4 > m_slots.size() * 3)
        Grow();
    const auto [folder, rest] = Split(text);
    auto known = m_folderIds.find(std::string(folder));
    if (known == m_folderIds.end()) {
        m_folders.emplace_back(folder);
        known = m_folderIds.emplace(std::string(folder), static_cast<uint32_t>(m_folders.size() - 1)).first;
    }
    const auto id = static_cast<uint32_t>(m_entries.size());
    // A rest ends where the next entry's begins: the entry comes first, and goes again when
    // its rest cannot be had.
    m_entries.push_back(Entry{known->second, static_cast<uint32_t>(m_rest.size())});
    try {
        m_rest.append(rest);
    } catch (...) {
        m_entries.pop_back();
        throw;
    }
    // Written last, so a failure above leaves no slot naming a missing entry.
    m_slots[SlotOf(folder, rest, HashOf(folder, rest))] = id + 1;
    return id;
}

std::string TextSet::Text(uint32_t id) const
{
    // at() throws std::out_of_range for an id not in the set, kNone included, before RestOf
    // indexes unchecked.
    std::string text = m_folders[m_entries.at(id).folder];
    text.append(RestOf(id));
    return text;
}

void TextSet::clear()
{
    // Swapping with empty containers gives their memory back, which clear() need not do. Ids start
    // from 0 again.
    std::deque<Entry>().swap(m_entries);
    std::string().swap(m_rest);
    std::vector<std::string>().swap(m_folders);
    m_folderIds.clear();
    std::vector<uint32_t>().swap(m_slots);
}

} // namespace qz
