// The universe's registry of named nodes: one word a slot, open addressing with linear
// probing. An entry is found by its node's own name and keeps no copy of it, which a map of
// wide strings would make per node. A node that might be renamed or destroyed without the
// registry hearing of it is entered with a copy of its name instead. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class CMNode;

class NodeNameIndex {
public:
    NodeNameIndex() = default;
    ~NodeNameIndex() { clear(); }
    NodeNameIndex(const NodeNameIndex&) = delete;
    NodeNameIndex& operator=(const NodeNameIndex&) = delete;

    // Enters node under its current name (not empty), replacing the entry of that name.
    // ownKey copies the name: the registry is then not told when the node's name changes.
    void Insert(CMNode* node, bool ownKey);
    // Removes the entry of that name, whichever node it points to.
    void Erase(std::wstring_view name);
    CMNode* Find(std::wstring_view name) const;
    // The node's name is about to change behind the registry: the entry it is found by from
    // its own name keeps that name.
    void KeepName(const CMNode* node);
    void clear();

    std::size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }

private:
    // Slots with this bit point at an OwnKey; others at a node, 0 is free.
    static constexpr uintptr_t kOwnKey = 1;
    struct OwnKey {
        CMNode* node;
        std::wstring name;
    };

    static CMNode* NodeOf(uintptr_t slot);
    static std::wstring_view KeyOf(uintptr_t slot);
    static std::size_t Hash(std::wstring_view name);
    static void Free(uintptr_t slot);
    // The slot holding name, else the free slot where it would go.
    std::size_t Locate(std::wstring_view name) const;
    void Grow();

    std::unique_ptr<uintptr_t[]> m_slots;
    std::size_t m_capacity = 0;
    std::size_t m_count = 0;
};
