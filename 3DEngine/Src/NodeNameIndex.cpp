/*
 * Looks names up in two hash tables, one of nodes keyed by wide names and one of records keyed by
 * UTF-8 names, through one template that differs only in how a slot gives its key and is freed.
 * Entering a name in one table takes it out of the other, and wide lookups reach the records by
 * converting the name first. Keys are mostly read back from the object a slot points at, so that
 * object must outlive its entry and keep its name while entered.
 */
#include "NodeNameIndex.h"

#include "EmptyMeshes.h"
#include "MNode.h"

#include "QzUnicode.h"

#include <functional>

namespace {

// A power of two, which doubling preserves; Locate relies on it to mask instead of divide.
constexpr std::size_t kFirstCapacity = 16;

} // namespace

template <class Traits>
std::size_t NodeNameIndex::Slots<Traits>::Locate(Key key) const
{
    // With 16 slots the mask is 15: a key whose home is 14 probes 14, 15, 0 and so on. The loop
    // ends because Reserve keeps a quarter of the slots free.
    const std::size_t mask = capacity - 1;
    std::size_t i = Traits::Hash(key) & mask;
    while (slots[i] && Traits::KeyOf(slots[i]) != key)
        i = (i + 1) & mask;
    return i;
}

template <class Traits>
void NodeNameIndex::Slots<Traits>::Reserve()
{
    // At most three quarters full, so that a miss ends within a few slots.
    if ((count + 1) * 4 <= capacity * 3)
        return;
    // With 16 slots, 12 entries fit (12 * 4 = 48 = 16 * 3); the 13th gives 52 and doubles the
    // table to 32.
    const std::size_t grown = capacity ? capacity * 2 : kFirstCapacity;
    // Allocated before any field changes, so a failure leaves the table intact. The trailing ()
    // zeroes the slots, and zero means free.
    std::unique_ptr<uintptr_t[]> old(new uintptr_t[grown]());
    old.swap(slots);
    const std::size_t oldCapacity = capacity;
    capacity = grown;
    for (std::size_t i = 0; i < oldCapacity; ++i) {
        if (old[i])
            slots[Locate(Traits::KeyOf(old[i]))] = old[i];
    }
}

template <class Traits>
uintptr_t* NodeNameIndex::Slots<Traits>::Find(Key key) const
{
    // Also covers the table without storage, where Locate would have no slot to read.
    if (count == 0)
        return nullptr;
    uintptr_t& slot = slots[Locate(key)];
    return slot ? &slot : nullptr;
}

template <class Traits>
void NodeNameIndex::Slots<Traits>::Put(Key key, uintptr_t entry)
{
    Reserve();
    uintptr_t& slot = slots[Locate(key)];
    if (slot)
        Traits::Free(slot);
    else
        ++count;
    slot = entry;
}

template <class Traits>
void NodeNameIndex::Slots<Traits>::Erase(Key key)
{
    if (count == 0)
        return;
    std::size_t hole = Locate(key);
    if (!slots[hole])
        return;
    Traits::Free(slots[hole]);
    --count;
    // Later entries of the run move back into the hole when their home slot allows it, so
    // that no search stops short at it.
    const std::size_t mask = capacity - 1;
    // The walk stops at the first free slot, where the run of entries ends.
    for (std::size_t j = (hole + 1) & mask; slots[j]; j = (j + 1) & mask) {
        const std::size_t home = Traits::Hash(Traits::KeyOf(slots[j])) & mask;
        // An entry stays when its home lies after the hole and up to j, counted around the end.
        // With hole 5 and j 7, home 6 stays and home 5 moves; with hole 15 and j 1, home 0 stays
        // and home 15 moves.
        const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (!stays) {
            slots[hole] = slots[j];
            hole = j;
        }
    }
    slots[hole] = 0;
}

template <class Traits>
void NodeNameIndex::Slots<Traits>::Clear()
{
    for (std::size_t i = 0; i < capacity; ++i) {
        if (slots[i])
            Traits::Free(slots[i]);
    }
    slots.reset();
    capacity = 0;
    count = 0;
}

// The member templates are defined only here, while the inline destructors in the header call
// Clear, so both tables are instantiated for other units to link.
template struct NodeNameIndex::Slots<NodeNameIndex::NodeTraits>;
template struct NodeNameIndex::Slots<NodeNameIndex::RecordTraits>;

CMNode* NodeNameIndex::NodeOf(uintptr_t slot)
{
    if (slot & kOwnKey)
        return reinterpret_cast<const OwnKey*>(slot & ~kOwnKey)->node;
    return reinterpret_cast<CMNode*>(slot);
}

std::wstring_view NodeNameIndex::NodeTraits::KeyOf(uintptr_t slot)
{
    if (slot & kOwnKey)
        return reinterpret_cast<const OwnKey*>(slot & ~kOwnKey)->name;
    return reinterpret_cast<const CMNode*>(slot)->GetName();
}

std::size_t NodeNameIndex::NodeTraits::Hash(Key key)
{
    return std::hash<std::wstring_view>{}(key);
}

// Only the copied name is owned; the node itself is never deleted here.
void NodeNameIndex::NodeTraits::Free(uintptr_t slot)
{
    if (slot & kOwnKey)
        delete reinterpret_cast<OwnKey*>(slot & ~kOwnKey);
}

std::string_view NodeNameIndex::RecordTraits::KeyOf(uintptr_t slot)
{
    return reinterpret_cast<const EmptyMeshRecord*>(slot)->name.View();
}

std::size_t NodeNameIndex::RecordTraits::Hash(Key key)
{
    return std::hash<std::string_view>{}(key);
}

uintptr_t* NodeNameIndex::RecordSlot(std::wstring_view name, std::string& key) const
{
    if (m_records.count == 0)
        return nullptr;
    key = wide2utf(name.data(), name.size());
    uintptr_t* slot = m_records.Find(key);
    // Text that UTF-8 does not carry as it is can match no record's name, which does.
    return slot && utf2Wide(key) == name ? slot : nullptr;
}

void NodeNameIndex::Insert(CMNode* node, bool ownKey)
{
    const std::wstring_view name = node->GetName();
    // Everything that may fail comes first, so that a failure leaves the entries as they were.
    m_nodes.Reserve();
    std::string key;
    const bool fromRecord = RecordSlot(name, key) != nullptr;
    uintptr_t entry = reinterpret_cast<uintptr_t>(node);
    if (ownKey)
        entry = reinterpret_cast<uintptr_t>(new OwnKey{node, std::wstring(name)}) | kOwnKey;
    // The node takes the name from a record that held it.
    if (fromRecord)
        m_records.Erase(key);
    // Keyed by the entry's own copy: name may be the node's, freed with an entry it replaces.
    m_nodes.Put(NodeTraits::KeyOf(entry), entry);
}

void NodeNameIndex::Erase(std::wstring_view name)
{
    m_nodes.Erase(name);
    std::string key;
    if (RecordSlot(name, key))
        m_records.Erase(key);
}

CMNode* NodeNameIndex::Find(std::wstring_view name) const
{
    const uintptr_t* slot = m_nodes.Find(name);
    return slot ? NodeOf(*slot) : nullptr;
}

// Swaps the plain pointer for a copy of the name in the same slot, which stays right because the
// key and its hash are unchanged. Call it before the rename: afterwards the lookup would use the
// new name.
void NodeNameIndex::KeepName(const CMNode* node)
{
    const std::wstring_view name = node->GetName();
    if (name.empty())
        return;
    uintptr_t* slot = m_nodes.Find(name);
    if (slot && *slot == reinterpret_cast<uintptr_t>(node))
        *slot = reinterpret_cast<uintptr_t>(new OwnKey{const_cast<CMNode*>(node), std::wstring(name)}) | kOwnKey;
}

// Growth and the name conversion come before anything is removed, so a failure in either keeps the
// node's entry.
void NodeNameIndex::InsertRecord(EmptyMeshRecord* record)
{
    const std::string_view key = record->name.View();
    m_records.Reserve();
    // The record takes the name from a node that held it.
    if (m_nodes.count > 0)
        m_nodes.Erase(utf2Wide(key.data(), key.size()));
    m_records.Put(key, reinterpret_cast<uintptr_t>(record));
}

void NodeNameIndex::EraseRecord(const EmptyMeshRecord* record)
{
    // Another record or a node may have taken the name since, and its entry must stay.
    if (HoldsName(record))
        m_records.Erase(record->name.View());
}

bool NodeNameIndex::HoldsName(const EmptyMeshRecord* record) const
{
    const uintptr_t* slot = m_records.Find(record->name.View());
    return slot && *slot == reinterpret_cast<uintptr_t>(record);
}

EmptyMeshRecord* NodeNameIndex::FindRecord(std::wstring_view name) const
{
    std::string key;
    const uintptr_t* slot = RecordSlot(name, key);
    return slot ? reinterpret_cast<EmptyMeshRecord*>(*slot) : nullptr;
}

void NodeNameIndex::clear()
{
    m_nodes.Clear();
    m_records.Clear();
}
