// Material tables: named lists of material entries that mesh sections index by material
// id, read from ".mat" files, scene files and style packages, and cached per universe.
#pragma once

#include "CompactText.h"
#include "EntryTable.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

class BasicQzStream;
class CEnvironment;
class CFileSZ;

// The line rules of the text ".mat" grammar, which the NFF reader shares.
// The next non-empty line, trimmed: nothing before the first letter, digit or '-', and
// nothing after the last letter or digit. Lines are read 299 characters at a time, so a
// longer line goes on as the next one.
bool ReadMatLine(FILE* file, std::string& line);
// When the line begins with the keyword (any case): up to count numbers in the C notation
// from one character after it, stopping at the first that does not parse; the rest keep
// their values.
bool ReadMatValues(const std::string& line, const char* keyword, float* values, int count);
// The text after the keyword and one separator, cut before '/' or a line break, trailing
// spaces and tabs removed; empty when the line does not begin with the keyword.
std::wstring MatLineName(const std::string& line, const char* keyword);

class CMatTableTarget {
public:
    virtual ~CMatTableTarget() = default;
    virtual void OnTableChanged() = 0;
};

class CMatTable {
public:
    explicit CMatTable(CMatTableTarget* owner = nullptr) : m_owner(owner) {}
    virtual ~CMatTable() = default;
    virtual const wchar_t* GetName() const { return m_name.c_str(); }
    virtual void SetName(const wchar_t* name) { m_name = name; }

    // A new entry with colours and shininess zeroed, opacity 1 and no name. Entries keep
    // their address while the table lives.
    CEntryTable* AddEntry();
    // The defaults AddEntry gives.
    static CEntryTable BlankEntry();
    // An entry as a file gives it: entries read identical share one value, so a change goes
    // through EditEntry.
    void AddReadEntry(CEntryTable&& entry);
    float GetEntryOpacity(int index) const;
    // Null when index is out of range.
    const CEntryTable* GetEntry(int index) const;
    // The entry to change, parted from the identical entries it shared a value with.
    CEntryTable* EditEntry(int index);
    int GetEntryCount() const { return m_entries ? static_cast<int>(m_entries->slots.size()) : 0; }
    // The bytes the entries take, spare capacity included.
    std::size_t HeldBytes() const;

    // The versioned record (versions 1 and 2); false for any other version or a cut record.
    bool Read(ArchiveStreams& archive);
    bool Write(BasicQzStream* out, int version = 2) const;
    // The two forms of a scene file's material section.
    bool ReadPlainRecord(CFileSZ* file);
    bool ReadCompactRecord(CFileSZ* file);

    // The binary ".mat" file (tag 5001).
    bool LoadBinary(const wchar_t* path);
    // The binary form, else the text form, of the file at path; else the text form of the
    // ".mat" of its base name. With an environment both are found by name through it only;
    // without one the path is opened as given (only when it is a regular file), so it must
    // come from the caller, not from a file.
    bool LoadFile(const CEnvironment* environment, const wchar_t* path);

    bool IsChanged() const { return m_changed; }
    void SetChanged(bool changed) { m_changed = changed; }
    CMatTableTarget* GetOwner() const { return m_owner; }
    // For a table read before its manager was known.
    void SetOwner(CMatTableTarget* owner) { m_owner = owner; }

private:
    bool ReadEntries(ArchiveStreams& in, int64_t count, int version);
    // Values lie in blocks of 1, 2, 4 ... 1024 entries, then 1024 each, which never move.
    CEntryTable& Value(uint32_t value) const;
    uint32_t NewValue();
    int64_t FindReadValue(const CEntryTable& entry, uint32_t hash) const;
    void IndexReadValue(uint32_t value, uint32_t hash);

    // The entries' storage, made with the first entry: many meshes have a table of none.
    struct Entries {
        // Per entry, its value.
        std::vector<uint32_t> slots;
        std::vector<std::unique_ptr<CEntryTable[]>> blocks;
        uint32_t valueCount = 0;
        // Values of read entries, which may be shared and are never changed in place.
        std::vector<bool> readValues;
        // Open addressing over the read values by their hash: the value + 1 (0: free).
        std::vector<uint32_t> readIndex;
        std::size_t indexed = 0;
    };
    Entries& OwnEntries();

    CMatTableTarget* m_owner;
    std::unique_ptr<Entries> m_entries;
    CompactWString m_name;
    bool m_changed = false;
};

using CMatTablePtr = std::shared_ptr<CMatTable>;

class CMatTableManager : public CMatTableTarget {
public:
    // The environment finds ".mat" files that do not open as given.
    explicit CMatTableManager(const CEnvironment* environment = nullptr) : m_environment(environment) {}
    ~CMatTableManager() override = default;

    CMatTablePtr CreateTable();
    void AddTable(const CMatTablePtr& table);
    // The table of a geometry file or ".mat" path, as mesh records name it; empty when none
    // could be loaded. Cached tables are found by the path's key and by its base name; files
    // only by name through the environment's FindFile, never where the path itself points:
    // the path as given, else, when that finds no file, the base name with ".mat".
    CMatTablePtr LoadTable(const wchar_t* path);
    // A scene file's material section. merging keeps the tables already cached. False
    // (with the tables read so far kept) when the section is cut short or its counts do
    // not fit the bytes left.
    bool ReadMaterialSection(CFileSZ* file, bool merging = false);
    void OnTableChanged() override { m_changed = true; }

    bool IsChanged() const { return m_changed; }
    void ClearChanged() { m_changed = false; }
    const std::map<std::wstring, CMatTablePtr>& Cache() const { return m_cache; }
    void Clear() { m_cache.clear(); }
    void SetEnvironment(const CEnvironment* environment) { m_environment = environment; }

private:
    std::map<std::wstring, CMatTablePtr> m_cache;
    bool m_changed = false;
    const CEnvironment* m_environment;
};
