// Documents kept in memory as trees of archive objects, registered under their file paths
// and written back as XML while the program is idle.
#pragma once

#include <Poco/Dynamic/Var.h>
#include <llvm/ADT/SmallVector.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

// A list value: its elements are written with their positions as "IX".
using ArchiveList = llvm::SmallVector<Poco::Dynamic::Var, 8>;

// Named entries. A value is a number, string or bool, a CVect2D/3D/4D, a byte vector
// (std::vector<char>), a nested CArchiveObject or an ArchiveList of those; an empty Var is
// not written. The sequence number fixes the entry's place in the file.
class CArchiveObject {
public:
    struct Entry {
        Poco::Dynamic::Var value;
        int32_t sequence = 0;
    };
    using EntryMap = std::map<std::string, Entry>;

    // Adds the entry, or replaces the one of that name.
    void Set(const std::string& name, const Poco::Dynamic::Var& value, int32_t sequence);
    bool Remove(const std::string& name);
    const Entry* Find(const std::string& name) const;
    const EntryMap& Entries() const { return m_entries; }

private:
    EntryMap m_entries;
};

struct XmlDocument {
    // Bit of flags: the written file is compressed (CZip).
    static constexpr uint32_t kCompress = 2;

    CArchiveObject root;
    std::wstring path;
    uint32_t flags = 0;

    // The XML text of the tree, as pugixml writes it; always true.
    static bool Serialize(const CArchiveObject& root, std::string& out);
    // Writes the text beside the target, then puts it in the target's place. On failure the
    // old target stays where it was and the ".tmp" file is left on disk.
    bool Save(const std::string& text) const;
};

bool SaveXmlDocument(const XmlDocument& document);

// Saves its document when it goes away still marked modified.
struct XmlRegistryEntry {
    std::shared_ptr<XmlDocument> document;
    int64_t fileTime = 0; // seconds, as GetFileTimeSec gives it
    bool modified = false;

    XmlRegistryEntry() = default;
    explicit XmlRegistryEntry(std::shared_ptr<XmlDocument> doc, int64_t time = 0);
    ~XmlRegistryEntry();
    XmlRegistryEntry(const XmlRegistryEntry&) = delete;
    XmlRegistryEntry& operator=(const XmlRegistryEntry&) = delete;
    // The source gives up its pending save.
    XmlRegistryEntry(XmlRegistryEntry&& other) noexcept;
    XmlRegistryEntry& operator=(XmlRegistryEntry&& other) noexcept;
};

using XmlDocumentRegistry = std::map<std::wstring, XmlRegistryEntry>;

// Puts the document under path, unmodified. An entry already there is dropped first (and
// saved when it was still marked modified).
void RegisterXmlDocument(const std::wstring& path, std::shared_ptr<XmlDocument> document);
// False when nothing is registered under path.
bool MarkXmlDocumentModified(const std::wstring& path);
// Saves every modified document and clears its flag, whether or not the save worked.
// Meant for the framework's idle step.
void FlushModifiedXmlDocuments();
