#include "NodeNameIndex.h"

#include "MNode.h"

#include <functional>

namespace {

constexpr std::size_t kFirstCapacity = 16;

} // namespace

CMNode* NodeNameIndex::NodeOf(uintptr_t slot)
{
    if (slot & kOwnKey)
        return reinterpret_cast<const OwnKey*>(slot & ~kOwnKey)->node;
    return reinterpret_cast<CMNode*>(slot);
}

std::wstring_view NodeNameIndex::KeyOf(uintptr_t slot)
{
    if (slot & kOwnKey)
        return reinterpret_cast<const OwnKey*>(slot & ~kOwnKey)->name;
    return reinterpret_cast<const CMNode*>(slot)->GetName();
}

std::size_t NodeNameIndex::Hash(std::wstring_view name)
{
    return std::hash<std::wstring_view>{}(name);
}

void NodeNameIndex::Free(uintptr_t slot)
{
    if (slot & kOwnKey)
        delete reinterpret_cast<OwnKey*>(slot & ~kOwnKey);
}

std::size_t NodeNameIndex::Locate(std::wstring_view name) const
{
    const std::size_t mask = m_capacity - 1;
    std::size_t i = Hash(name) & mask;
    while (m_slots[i] && KeyOf(m_slots[i]) != name)
        i = (i + 1) & mask;
    return i;
}

void NodeNameIndex::Grow()
{
    const std::size_t capacity = m_capacity ? m_capacity * 2 : kFirstCapacity;
    std::unique_ptr<uintptr_t[]> old(new uintptr_t[capacity]());
    old.swap(m_slots);
    const std::size_t oldCapacity = m_capacity;
    m_capacity = capacity;
    for (std::size_t i = 0; i < oldCapacity; ++i) {
        if (old[i])
            m_slots[Locate(KeyOf(old[i]))] = old[i];
    }
}

void NodeNameIndex::Insert(CMNode* node, bool ownKey)
{
    // At most three quarters full, so that a miss ends within a few slots.
    if ((m_count + 1) * 4 > m_capacity * 3)
        Grow();
    const std::wstring_view name = node->GetName();
    const std::size_t i = Locate(name);
    uintptr_t entry = reinterpret_cast<uintptr_t>(node);
    if (ownKey)
        entry = reinterpret_cast<uintptr_t>(new OwnKey{node, std::wstring(name)}) | kOwnKey;
    if (m_slots[i])
        Free(m_slots[i]);
    else
        ++m_count;
    m_slots[i] = entry;
}

void NodeNameIndex::Erase(std::wstring_view name)
{
    if (m_count == 0)
        return;
    std::size_t hole = Locate(name);
    if (!m_slots[hole])
        return;
    Free(m_slots[hole]);
    --m_count;
    // Later entries of the run move back into the hole when their home slot allows it, so
    // that no search stops short at it.
    const std::size_t mask = m_capacity - 1;
    for (std::size_t j = (hole + 1) & mask; m_slots[j]; j = (j + 1) & mask) {
        const std::size_t home = Hash(KeyOf(m_slots[j])) & mask;
        const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (!stays) {
            m_slots[hole] = m_slots[j];
            hole = j;
        }
    }
    m_slots[hole] = 0;
}

CMNode* NodeNameIndex::Find(std::wstring_view name) const
{
    if (m_count == 0)
        return nullptr;
    const uintptr_t slot = m_slots[Locate(name)];
    return slot ? NodeOf(slot) : nullptr;
}

void NodeNameIndex::KeepName(const CMNode* node)
{
    const std::wstring_view name = node->GetName();
    if (m_count == 0 || name.empty())
        return;
    uintptr_t& slot = m_slots[Locate(name)];
    if (slot == reinterpret_cast<uintptr_t>(node))
        slot = reinterpret_cast<uintptr_t>(new OwnKey{const_cast<CMNode*>(node), std::wstring(name)}) | kOwnKey;
}

void NodeNameIndex::clear()
{
    for (std::size_t i = 0; i < m_capacity; ++i)
        Free(m_slots[i]);
    m_slots.reset();
    m_capacity = 0;
    m_count = 0;
}
