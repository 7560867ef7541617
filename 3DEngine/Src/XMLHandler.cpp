/*
 * Turns a tree of archive objects into XML text, writes it to disk, and keeps a process-wide
 * registry of documents with changes still to be saved. Text is built in memory with pugixml, then
 * goes to a temp file that takes the target's place by renaming. Registered documents are marked
 * modified by path and written by the next flush, or by the destructor of their registry entry if
 * none came. The registry functions share one lock and hold it for their whole run, file writes
 * included.
 */
#include "XMLHandler.h"

#include "FileSZ.h"
#include "IOUtils.h"
#include "TextFormat.h"
#include "VectMath.h"

#include "QzLog.h"
#include "QzMutex.h"
#include "QzUnicode.h"
#include "QzZip.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/NumberFormatter.h>
#include <Poco/Thread.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

// LLVM's ADT is used header-only; these are SmallVector's two out-of-line growth helpers,
// which would otherwise come from LLVM's support library.
static_assert(std::is_same_v<llvm::SmallVectorSizeType<Poco::Dynamic::Var>, uint32_t>);

// Grows to twice the capacity plus one, or to MinSize if that is more: from 4, a need of 5 gives 9
// and a need of 20 gives 20. The check against the maximum also keeps the clamp's lower bound from
// exceeding its upper one.
template <class Size_T>
void* llvm::SmallVectorBase<Size_T>::mallocForGrow(size_t MinSize, size_t TSize, size_t& NewCapacity)
{
    if (MinSize > SizeTypeMax() || capacity() == SizeTypeMax())
        throw std::length_error("SmallVector capacity unable to grow");
    NewCapacity = std::clamp<size_t>(2 * capacity() + 1, MinSize, SizeTypeMax());
    void* result = std::malloc(NewCapacity * TSize);
    if (!result)
        throw std::bad_alloc();
    return result;
}

// Copies the elements as plain bytes, so it suits only types that allow that. The old buffer is
// freed unless it is FirstEl, the storage inside the vector itself, which never came from malloc.
template <class Size_T>
void llvm::SmallVectorBase<Size_T>::grow_pod(void* FirstEl, size_t MinSize, size_t TSize)
{
    size_t newCapacity = 0;
    void* grown = mallocForGrow(MinSize, TSize, newCapacity);
    std::memcpy(grown, BeginX, size() * TSize);
    if (BeginX != FirstEl)
        std::free(BeginX);
    BeginX = grown;
    Capacity = static_cast<Size_T>(newCapacity);
}

template class llvm::SmallVectorBase<uint32_t>;

namespace {

constexpr const char* kLogSource = "XMLHandler";
constexpr char kHeader[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
static_assert(sizeof kHeader - 1 == 38);
constexpr uint32_t kOpenWriteCreate = CFileSZ::kWrite | CFileSZ::kCreate;
constexpr int kMoveAttempts = 10;

// The line is passed in so that the log shows the place of the caller, not of this helper.
void LogError(const std::string& message, int line)
{
    if (qz::GetLogLevel() >= 3)
        qz::WriteLogRaw(message, kLogSource, line, 3);
}

std::string Utf8Path(const std::wstring& path) { return NormalizeFileName(wide2utf(path)); }

// Turns Poco's exceptions into false, so that Save can put files back and try again.
bool Rename(const std::string& from, const std::string& to)
{
    try {
        Poco::File(from).renameTo(to);
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

// Only a file is moved aside: a folder in the target's place is no old copy of the document.
bool MoveAside(const std::string& target, const std::string& aside)
{
    try {
        Poco::File file(target);
        if (aside.empty() || !file.exists() || file.isDirectory())
            return false;
    } catch (const Poco::Exception&) {
        return false;
    }
    return Rename(target, aside);
}

// Used once the new file is in place, so a failure here leaves a stray old copy but does not undo
// the save.
void RemoveQuietly(const std::string& path)
{
    try {
        Poco::File(path).remove(false);
    } catch (const Poco::Exception&) {
    }
}

bool WriteAll(CFileSZ& file, const char* data, std::size_t length)
{
    // Write takes a 32-bit length, so longer data goes in pieces: 5,000,000,000 bytes are written
    // as 4,294,967,295 and then 705,032,705. A length of 0 succeeds without a write.
    constexpr std::size_t kPiece = std::numeric_limits<uint32_t>::max();
    while (length > 0) {
        std::size_t piece = std::min(length, kPiece);
        if (!file.Write(data, static_cast<uint32_t>(piece)))
            return false;
        data += piece;
        length -= piece;
    }
    return true;
}

// Collects the chunks pugixml hands over. It holds a reference, so the string must outlive it, and
// text already in the string stays in front.
class xml_string_writer : public pugi::xml_writer {
public:
    explicit xml_string_writer(std::string& out) : m_out(out) { m_out.reserve(10000); }
    void write(const void* data, size_t size) override { m_out.append(static_cast<const char*>(data), size); }

private:
    std::string& m_out;
};

std::string VectorText(std::initializer_list<float> parts)
{
    std::string text;
    for (float part : parts) {
        if (!text.empty())
            text += ", ";
        Poco::NumberFormatter::append(text, part);
    }
    return text;
}

// Gives the text for an attribute: plain values as Poco prints them, vectors as components parted
// by a comma and a space, bytes as two letters each. A value of another type becomes an empty
// string, so its element is still written.
std::string ValueText(const Poco::Dynamic::Var& value)
{
    if (value.isNumeric() || value.isString() || value.isBoolean())
        return value.toString();
    const std::type_info& type = value.type();
    if (type == typeid(CVect2D)) {
        const auto& v = value.extract<CVect2D>();
        return VectorText({v.x, v.y});
    }
    if (type == typeid(CVect3D)) {
        const auto& v = value.extract<CVect3D>();
        return VectorText({v.x, v.y, v.z});
    }
    if (type == typeid(CVect4D)) {
        const auto& v = value.extract<CVect4D>();
        return VectorText({v.x, v.y, v.z, v.w});
    }
    if (type == typeid(std::vector<char>)) {
        const auto& bytes = value.extract<std::vector<char>>();
        std::string text;
        text.reserve(bytes.size() * 2);
        for (char c : bytes) {
            // Made unsigned before the shift, or a byte of 0x80 and above could give a negative
            // upper half. The lower half comes first, in letters a to p: 0x1F becomes "pb".
            auto byte = static_cast<unsigned char>(c);
            text += static_cast<char>('a' + (byte & 0x0F));
            text += static_cast<char>('a' + (byte >> 4));
        }
        return text;
    }
    return std::string();
}

bool IsObject(const Poco::Dynamic::Var& value) { return value.type() == typeid(CArchiveObject); }

// One element to write; index is -1 for a value held directly, else its place in a list.
// order (the entry's place by name) keeps entries that share a place apart.
struct Item {
    int32_t sequence;
    int index;
    std::size_t order;
    // Name and value point into the object being written, which must not change until its items
    // are done.
    const std::string* name;
    const Poco::Dynamic::Var* value;
};

// Writes child objects first and plain values after them, each group in its own order, and calls
// itself for each child object. Empty values are left out.
void WriteObject(pugi::xml_node node, const CArchiveObject& object)
{
    std::vector<Item> objects, values;
    std::size_t order = 0;
    for (const auto& [name, entry] : object.Entries()) {
        ++order;
        const Poco::Dynamic::Var& value = entry.value;
        if (value.isEmpty())
            continue;
        if (value.type() == typeid(ArchiveList)) {
            const auto& list = value.extract<ArchiveList>();
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (list[i].isEmpty())
                    continue;
                // The index is the place in the full list, so gaps survive: with the middle one of
                // three elements empty, the others are written with IX 0 and 2.
                Item item{entry.sequence, static_cast<int>(i), order, &name, &list[i]};
                (IsObject(list[i]) ? objects : values).push_back(item);
            }
        } else {
            (IsObject(value) ? objects : values).push_back(Item{entry.sequence, -1, order, &name, &value});
        }
    }
    // Entries that share a place are all written, in name order.
    auto before = [](const Item& a, const Item& b) {
        // Sequence decides first, then index, then name order. Two lists A and B with the same
        // sequence come out as A0, B0, A1, B1, and a value held directly, with index -1, precedes
        // them. No two items compare equal, so the unstable sort still gives one fixed result.
        if (a.sequence != b.sequence)
            return a.sequence < b.sequence;
        return a.index != b.index ? a.index < b.index : a.order < b.order;
    };
    std::sort(objects.begin(), objects.end(), before);
    std::sort(values.begin(), values.end(), before);

    for (const Item& item : objects) {
        pugi::xml_node child = node.append_child("Obj");
        child.append_attribute("N") = item.name->c_str();
        // Only list elements carry IX, which sets a list of one apart from a value held directly.
        if (item.index != -1)
            child.append_attribute("IX") = item.index;
        WriteObject(child, item.value->extract<CArchiveObject>());
    }
    for (const Item& item : values) {
        pugi::xml_node child = node.append_child("Atr");
        child.append_attribute("N") = item.name->c_str();
        child.append_attribute("V") = ValueText(*item.value).c_str();
        if (item.index != -1)
            child.append_attribute("IX") = item.index;
    }
}

// Made on first call, so it is ready even for code that runs during static initialization.
QzMutex& RegistryLock()
{
    static QzMutex lock;
    return lock;
}

// Does not lock by itself: callers hold RegistryLock while they use the map. Its destruction at
// exit destroys the entries, which then save what is still modified.
XmlDocumentRegistry& Registry()
{
    // The lock is made first so that it outlives the map.
    RegistryLock();
    static XmlDocumentRegistry registry;
    return registry;
}

} // namespace

// A name already present has both its value and its sequence replaced. The sequence sets the place
// in the written XML.
void CArchiveObject::Set(const std::string& name, const Poco::Dynamic::Var& value, int32_t sequence)
{
    Entry& entry = m_entries[name];
    entry.value = value;
    entry.sequence = sequence;
}

bool CArchiveObject::Remove(const std::string& name) { return m_entries.erase(name) != 0; }

// Null when the name is missing. The pointer leads into the object's own table, so it must not be
// used after the entry is removed.
const CArchiveObject::Entry* CArchiveObject::Find(const std::string& name) const
{
    auto it = m_entries.find(name);
    return it == m_entries.end() ? nullptr : &it->second;
}

// Appends to out rather than replacing its content. pugixml puts its own declaration in front by
// default, which Save swaps for kHeader.
bool XmlDocument::Serialize(const CArchiveObject& root, std::string& out)
{
    pugi::xml_document document;
    WriteObject(document.append_child("QZ_XML"), root);
    xml_string_writer writer(out);
    document.save(writer);
    return true;
}

bool XmlDocument::Save(const std::string& text) const
{
    const std::string target = Utf8Path(path);
    const std::string temp = Utf8Path(path + L".tmp");
    if (target.empty())
        return false;
    // A temp file left from an earlier save may be read-only, which would make the open below
    // fail.
    if (FileExists(temp))
        MakeWritable(temp);

    CFileSZ file;
    if (!file.Open(temp.c_str(), kOpenWriteCreate))
        return false;
    // Skips a declaration the text brings along, so the file does not get two. For <?xml
    // version="1.0"?> the closing bracket is at 20 and skip becomes 21. Without a closing bracket
    // the text is written whole.
    std::size_t skip = 0;
    if (text.compare(0, 6, "<?xml ") == 0) {
        std::size_t end = text.find('>');
        if (end != std::string::npos)
            skip = end + 1;
    }
    bool written = WriteAll(file, kHeader, sizeof kHeader - 1);
    written = written && WriteAll(file, text.data() + skip, text.size() - skip);
    // Close even after a failed write, and count a failed close as a failed write.
    written = file.Close() && written;
    if (!written)
        return false;

    // Both paths name the temp file, so the renaming below is the same with or without
    // compression. A failure returns before the target has been touched.
    if (flags & kCompress) {
        std::wstring wideTemp = utf2Wide(temp);
        if (!CZip(true).ZipFile(wideTemp.c_str(), wideTemp.c_str(), false))
            return false;
    }

    // Asked for in the target's own folder, since a rename within one folder need not carry data
    // to another volume.
    const std::wstring folder = SplitPath(target).Folder();
    const std::string aside = NormalizeFileName(wide2utf(GenerateTempFile(folder.c_str())));
    // Each attempt moves the old file aside, renames the temp file to the target and then deletes
    // the old copy. A false from MoveAside does not end the attempt, as there may be no old file
    // yet.
    for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
        bool movedAside = MoveAside(target, aside);
        if (!movedAside)
            LogError(FormatA("failed to move file %s %s", qz::Printable(target), qz::Printable(aside)), __LINE__);
        if (Rename(temp, target)) {
            if (movedAside)
                RemoveQuietly(aside);
            return true;
        }
        // Put the old file back, so a failed save never leaves the target missing.
        if (movedAside && !Rename(aside, target))
            LogError(FormatA("failed to move file %s %s", qz::Printable(aside), qz::Printable(target)), __LINE__);
        // A short pause gives whoever holds one of the files open a chance to let go before the
        // next attempt.
        Poco::Thread::sleep(1);
    }
    LogError(FormatA("failed to move file %s %s", qz::Printable(temp), qz::Printable(target)), __LINE__);
    return false;
}

bool SaveXmlDocument(const XmlDocument& document)
{
    std::string text;
    XmlDocument::Serialize(document.root, text);
    return document.Save(text);
}

XmlRegistryEntry::XmlRegistryEntry(std::shared_ptr<XmlDocument> doc, int64_t time)
    : document(std::move(doc)), fileTime(time)
{
}

// Last chance to save: a document still marked modified is written as its entry goes away. Entries
// that were moved from hold no document and return at once.
XmlRegistryEntry::~XmlRegistryEntry()
{
    if (!modified || !document)
        return;
    try {
        SaveXmlDocument(*document);
    } catch (...) {
        // Runs at exit too: nothing may escape.
    }
}

XmlRegistryEntry::XmlRegistryEntry(XmlRegistryEntry&& other) noexcept
    : document(std::move(other.document)), fileTime(other.fileTime), modified(other.modified)
{
    // The pending save moves along with the document, so it is carried out by one entry only.
    other.modified = false;
}

XmlRegistryEntry& XmlRegistryEntry::operator=(XmlRegistryEntry&& other) noexcept
{
    if (this != &other) {
        // Takes over the old state, and its destructor at the end of this block saves the old
        // document if it was modified. By then the new values are in place.
        XmlRegistryEntry dropped(std::move(*this));
        document = std::move(other.document);
        fileTime = other.fileTime;
        modified = other.modified;
        other.modified = false;
    }
    return *this;
}

// A path registered before gets its entry replaced by move assignment, which first writes out
// unsaved changes of the old document, with the lock held.
void RegisterXmlDocument(const std::wstring& path, std::shared_ptr<XmlDocument> document)
{
    QzMutexLock guard(RegistryLock());
    Registry()[path] = XmlRegistryEntry(std::move(document), GetFileTimeSec(path));
}

// Only sets the flag and writes nothing itself. False means that no document is registered under
// the path.
bool MarkXmlDocumentModified(const std::wstring& path)
{
    QzMutexLock guard(RegistryLock());
    auto it = Registry().find(path);
    if (it == Registry().end())
        return false;
    it->second.modified = true;
    return true;
}

void FlushModifiedXmlDocuments()
{
    QzMutexLock guard(RegistryLock());
    for (auto& [path, entry] : Registry()) {
        if (!entry.modified)
            continue;
        if (entry.document) {
            std::string text;
            XmlDocument::Serialize(entry.document->root, text);
            entry.document->Save(text);
            // The save changed the file, so its time is read again to keep the entry in step with
            // what is on disk.
            entry.fileTime = GetFileTimeSec(path);
        }
        entry.modified = false;
    }
}
