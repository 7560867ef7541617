// The universe's registry of named nodes: one word a slot, open addressing with linear
// probing. An entry is found by its node's own name and keeps no copy of it, which a map of
// wide strings would make per node. A node that might be renamed or destroyed without the
// registry hearing of it is entered with a copy of its name instead. Meshes of a package
// that have no sections and no node yet (EmptyMeshRecord) are entered in a second table by
// their UTF-8 names; a name is in at most one of the two. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class CMNode;
struct EmptyMeshRecord;

class NodeNameIndex {
public:
    NodeNameIndex() = default;
    ~NodeNameIndex() { clear(); }
    NodeNameIndex(const NodeNameIndex&) = delete;
    NodeNameIndex& operator=(const NodeNameIndex&) = delete;

    // Enters node under its current name (not empty), replacing the entry of that name.
    // ownKey copies the name: the registry is then not told when the node's name changes.
    void Insert(CMNode* node, bool ownKey);
    // Removes the entry of that name, whichever node or record it points to.
    void Erase(std::wstring_view name);
    // Nodes only: a record of that name is not found here.
    CMNode* Find(std::wstring_view name) const;
    // The node's name is about to change behind the registry: the entry it is found by from
    // its own name keeps that name.
    void KeepName(const CMNode* node);

    // Enters the record under its name (not empty), replacing the entry of that name.
    void InsertRecord(EmptyMeshRecord* record);
    // Removes the record's entry when it points at the record.
    void EraseRecord(const EmptyMeshRecord* record);
    // The record entered under the name, when no node is.
    EmptyMeshRecord* FindRecord(std::wstring_view name) const;
    // True when the entry of the record's name points at it.
    bool HoldsName(const EmptyMeshRecord* record) const;

    void clear();

    std::size_t size() const { return m_nodes.count + m_records.count; }
    bool empty() const { return size() == 0; }

    // Open addressing over one word a slot; Traits give a slot's key and free what it owns.
    template <class Traits>
    struct Slots {
        using Key = typename Traits::Key;
        std::unique_ptr<uintptr_t[]> slots;
        std::size_t capacity = 0;
        std::size_t count = 0;

        ~Slots() { Clear(); }
        // The slot holding key, else the free slot where it would go; capacity > 0.
        std::size_t Locate(Key key) const;
        // Room for one more.
        void Reserve();
        // Null when key has no entry.
        uintptr_t* Find(Key key) const;
        // The new entry in place of key's, whose old entry is freed.
        void Put(Key key, uintptr_t entry);
        void Erase(Key key);
        void Clear();
    };

private:
    // Slots with this bit point at an OwnKey; others at a node, 0 is free.
    static constexpr uintptr_t kOwnKey = 1;
    struct OwnKey {
        CMNode* node;
        std::wstring name;
    };
    struct NodeTraits {
        using Key = std::wstring_view;
        static Key KeyOf(uintptr_t slot);
        static std::size_t Hash(Key key);
        static void Free(uintptr_t slot);
    };
    struct RecordTraits {
        using Key = std::string_view;
        static Key KeyOf(uintptr_t slot);
        static std::size_t Hash(Key key);
        static void Free(uintptr_t) {}
    };

    static CMNode* NodeOf(uintptr_t slot);
    // The slot of the record entered under name, with key its UTF-8 form; null when none is.
    uintptr_t* RecordSlot(std::wstring_view name, std::string& key) const;

    Slots<NodeTraits> m_nodes;
    Slots<RecordTraits> m_records;
};
