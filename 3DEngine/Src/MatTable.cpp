/*
 * Reads, writes and stores tables of material entries, and caches the loaded tables under
 * lower-case text keys. A table maps each entry index through a slot to a value; entries that a
 * file gives identically share one value, found through a hash index, and an edit first gives the
 * entry a value of its own. Binary records of several layouts pass through shared count checks
 * into that store, while the text form is read line by line in a fixed order and stored without
 * sharing. The manager answers a path from its cache first, and loads a file only when neither of
 * the path's two keys is there.
 */
#include "MatTable.h"

#include "ArchiveString.h"
#include "BusyTurn.h"
#include "Environment.h"
#include "FileSZ.h"
#include "IOUtils.h"
#include "TextConv.h"
#include "TextFormat.h"

#include "QzFileIO.h"
#include "QzUnicode.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

namespace {

// First of the two integers that open a binary file; LoadBinary refuses a file without it, which
// lets LoadFile go on to the text form.
constexpr int32_t kBinaryMatTag = 5001;
// Fourteen floats and at least the one-byte length of the name; versions 1 and 2 add 8.
constexpr int64_t kEntryBytesV0 = 14 * 4 + 1;
// A lower bound of 20 bytes, used only to test a stored count against the bytes left.
constexpr int64_t kCompactEntryBytes = 12 + 2 * 4;

// Gives 57 bytes for version 0 and 65 for later ones. It must not exceed the size of a real entry,
// or ReadEntries would refuse valid tables.
int64_t MinEntryBytes(int version) { return version >= 1 ? kEntryBytesV0 + 8 : kEntryBytesV0; }

void ReadName(ArchiveStreams& in, CompactWString& name)
{
    std::wstring text;
    ReadString(in, text);
    name = text;
}

// Divides instead of multiplying, so a huge count cannot overflow the test. With 130 bytes left
// and 65 for each item, a count of 2 fits and 3 does not. The size passed as each must not be
// zero.
bool Fits(BasicQzStream* stream, int64_t count, int64_t each)
{
    return count >= 0 && count <= stream->BytesLeft() / each;
}

// Spelled out as ASCII ranges so that the locale has no say in how lines are trimmed.
bool IsAsciiAlnum(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Only the line is lowered, so the keyword must be given in lower case. This is a prefix test:
// text directly after the keyword does not prevent a match.
bool StartsWithNoCase(const std::string& line, const char* keyword)
{
    std::size_t n = std::strlen(keyword);
    if (line.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != keyword[i])
            return false;
    }
    return true;
}

// unique_ptr calls its deleter only for a non-null pointer, so a file that did not open never
// reaches fclose.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using TextFile = std::unique_ptr<FILE, FileCloser>;

} // namespace

// Trims each piece and skips those with nothing left; at the end of the file it returns false and
// leaves line as it was. For example, "  Diffuse: 0.5 0.5;" becomes "Diffuse: 0.5 0.5".
bool ReadMatLine(FILE* file, std::string& line)
{
    char buffer[300];
    while (std::fgets(buffer, sizeof buffer, file)) {
        std::string text(buffer);
        std::size_t first = 0;
        // A leading '-' is kept because it may be the sign of a number.
        while (first < text.size() && !IsAsciiAlnum(static_cast<unsigned char>(text[first])) && text[first] != '-')
            ++first;
        std::size_t last = text.size();
        while (last > first && !IsAsciiAlnum(static_cast<unsigned char>(text[last - 1])))
            --last;
        if (last > first) {
            line = text.substr(first, last - first);
            return true;
        }
    }
    return false;
}

namespace {

// Numbers in the C notation whatever the process locale; as "%f" would, a number that
// does not parse ends the reading and leaves the rest unchanged.
int ReadFloats(const char* text, float* values, int count)
{
    const char* end = text + std::strlen(text);
    int read = 0;
    while (read < count) {
        // from_chars skips no white space and takes no leading '+', so both are stepped over here
        // first.
        while (text < end && (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' ||
                              *text == '\f'))
            ++text;
        if (text < end && *text == '+')
            ++text;
        // Parsed into a local first, so the caller's value changes only after a successful parse.
        // A number out of float's range also counts as an error and ends the reading.
        float value = 0.0f;
        auto result = std::from_chars(text, end, value);
        if (result.ec != std::errc())
            break;
        values[read++] = value;
        text = result.ptr;
    }
    return read;
}

std::string After(const std::string& line, const char* keyword)
{
    // One character after the keyword is dropped whatever it is: for "opacity 0.5" skip is 8,
    // leaving "0.5". A line with nothing beyond that yields an empty string, from which no number
    // is read.
    std::size_t skip = std::strlen(keyword) + 1;
    return line.size() > skip ? line.substr(skip) : std::string();
}

void ReadColourLine(const std::string& line, const char* keyword, CVect3D& colour)
{
    if (!StartsWithNoCase(line, keyword))
        return;
    // The file's second number belongs to z and its third to y, so "diffuse 0.1 0.2 0.3" gives x
    // 0.1, y 0.3, z 0.2. Starting from the present colour in the same swapped order lets
    // components missing from the line keep their values.
    float rgb[3] = {colour.x, colour.z, colour.y};
    ReadFloats(After(line, keyword).c_str(), rgb, 3);
    colour = CVect3D{rgb[0], rgb[2], rgb[1]};
}

void ReadNumberLine(const std::string& line, const char* keyword, float& value)
{
    if (StartsWithNoCase(line, keyword))
        ReadFloats(After(line, keyword).c_str(), &value, 1);
}

std::wstring EntryName(const std::string& line) { return MatLineName(line, "matdef"); }

TextFile OpenText(const std::wstring& path)
{
    // An empty path, as comes from a search that found nothing, gives an empty holder that callers
    // test like a failed open.
    if (path.empty())
        return TextFile();
    return TextFile(qz::OpenRegularFileForReading(wide2utf(path).c_str()));
}

} // namespace

bool ReadMatValues(const std::string& line, const char* keyword, float* values, int count)
{
    // The result tells only whether the keyword matched; it is true even when no number could be
    // read after it.
    if (!StartsWithNoCase(line, keyword))
        return false;
    ReadFloats(After(line, keyword).c_str(), values, count);
    return true;
}

std::wstring MatLineName(const std::string& line, const char* keyword)
{
    if (!StartsWithNoCase(line, keyword))
        return std::wstring();
    std::string name = After(line, keyword);
    // Cutting comes before trimming, so the space before a '/' goes too: "matdef Steel /x" gives
    // "Steel".
    std::size_t cut = name.find_first_of("/\r\n");
    if (cut != std::string::npos)
        name.resize(cut);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.pop_back();
    return utf2Wide(name);
}

// ---- Tables ------------------------------------------------------------------------------

namespace {

constexpr uint32_t kSmallBlocks = 11;
constexpr uint32_t kLargeBlock = 1024;
// The eleven small blocks hold 1 + 2 + ... + 1024 = 2047 values, so value 2047 is the first in a
// block past them.
constexpr uint32_t kSmallBlockValues = (1u << kSmallBlocks) - 1;

// The block of a value and its place in it.
std::pair<uint32_t, uint32_t> ValuePlace(uint32_t value)
{
    // Adding 1 makes the highest set bit name the block, and keeps zero away from __builtin_clz,
    // whose result is undefined for it. Value 0 is place 0 of block 0; value 5 becomes 6, binary
    // 110, which is place 2 of block 2.
    if (value < kSmallBlockValues) {
        const uint32_t block = 31u - static_cast<uint32_t>(__builtin_clz(value + 1));
        return {block, value + 1 - (1u << block)};
    }
    const uint32_t past = value - kSmallBlockValues;
    return {kSmallBlocks + past / kLargeBlock, past % kLargeBlock};
}

// Must agree with ValuePlace, which assumes these sizes when it computes a place.
uint32_t BlockSize(uint32_t block) { return block < kSmallBlocks ? 1u << block : kLargeBlock; }

// The floats by their bits: identical means the same bytes, so 0 and -0 stay apart.
struct EntryBits {
    uint32_t words[16];
    explicit EntryBits(const CEntryTable& e)
    {
        // Gathered field by field, so padding bytes inside an entry never take part in the
        // comparison. Comparing bits also makes two NaNs with the same bits equal, which a float
        // comparison would not.
        const float floats[14] = {e.diffuse.x,  e.diffuse.y,  e.diffuse.z,  e.ambient.x,  e.ambient.y,
                                  e.ambient.z,  e.specular.x, e.specular.y, e.specular.z, e.emission.x,
                                  e.emission.y, e.emission.z, e.shininess,  e.opacity};
        std::memcpy(words, floats, sizeof(floats));
        std::memcpy(&words[14], &e.mode, 4);
        std::memcpy(&words[15], &e.normalMapFactor, 4);
    }
    bool operator==(const EntryBits& o) const { return std::memcmp(words, o.words, sizeof(words)) == 0; }
};

uint32_t HashEntry(const CEntryTable& entry)
{
    const EntryBits bits(entry);
    const std::string_view raw(reinterpret_cast<const char*>(bits.words), sizeof(bits.words));
    // The name is hashed along with the numbers because SameEntry compares it too. A field added
    // to one of the two must be added to the other, or equal entries could miss each other.
    const std::size_t h = std::hash<std::string_view>{}(raw) ^ (std::hash<std::wstring>{}(entry.name) * 31);
    // Folds the upper half into the lower, since the index uses only low bits of the hash.
    return static_cast<uint32_t>(h ^ (h >> 32));
}

bool SameEntry(const CEntryTable& a, const CEntryTable& b) { return EntryBits(a) == EntryBits(b) && a.name == b.name; }

} // namespace

CMatTable::Entries& CMatTable::OwnEntries()
{
    if (!m_entries)
        m_entries = std::make_unique<Entries>();
    return *m_entries;
}

// The caller must know that the storage exists and that the value was handed out by NewValue. The
// method is const yet gives a changeable entry, so keeping shared values unchanged is up to the
// callers.
CEntryTable& CMatTable::Value(uint32_t value) const
{
    const auto [block, place] = ValuePlace(value);
    return m_entries->blocks[block][place];
}

// Values are numbered in sequence, so at most one block is missing, and exactly when the value is
// the first of that block. Growing the list of blocks moves only pointers, never entries. The
// caller still has to put the value in a slot.
uint32_t CMatTable::NewValue()
{
    Entries& entries = OwnEntries();
    const uint32_t value = entries.valueCount++;
    const uint32_t block = ValuePlace(value).first;
    if (block == entries.blocks.size())
        entries.blocks.emplace_back(new CEntryTable[BlockSize(block)]);
    // One flag per value, so the value number indexes this list directly; AddReadEntry turns it on
    // afterwards.
    entries.readValues.push_back(false);
    return value;
}

CEntryTable CMatTable::BlankEntry()
{
    CEntryTable entry;
    entry.diffuse = entry.ambient = entry.specular = entry.emission = CVect3D{0.0f, 0.0f, 0.0f};
    entry.shininess = 0.0f;
    entry.opacity = 1.0f;
    return entry;
}

// The value is not marked as read and is not indexed, so no later entry can come to share it and
// the caller may fill it through the returned pointer.
CEntryTable* CMatTable::AddEntry()
{
    const uint32_t value = NewValue();
    CEntryTable& entry = Value(value);
    entry = BlankEntry();
    m_entries->slots.push_back(value);
    return &entry;
}

void CMatTable::AddReadEntry(CEntryTable&& entry)
{
    // Hashed before the entry is moved away, since the hash depends on its contents.
    const uint32_t hash = HashEntry(entry);
    const int64_t same = FindReadValue(entry, hash);
    if (same >= 0) {
        m_entries->slots.push_back(static_cast<uint32_t>(same));
        return;
    }
    const uint32_t value = NewValue();
    Value(value) = std::move(entry);
    // The mark makes EditEntry copy the value before a change. Without it, an edit would alter
    // every entry sharing the value and leave it filed under an outdated hash.
    m_entries->readValues[value] = true;
    IndexReadValue(value, hash);
    m_entries->slots.push_back(value);
}

// Probes from the hash's place to the first free one. IndexReadValue keeps at least half the
// places free, so the search ends. The signed 64-bit result sets -1 apart from every possible
// value number.
int64_t CMatTable::FindReadValue(const CEntryTable& entry, uint32_t hash) const
{
    if (!m_entries || m_entries->readIndex.empty())
        return -1;
    const std::vector<uint32_t>& index = m_entries->readIndex;
    const std::size_t mask = index.size() - 1;
    for (std::size_t pos = hash & mask; index[pos]; pos = (pos + 1) & mask) {
        const uint32_t value = index[pos] - 1;
        if (SameEntry(Value(value), entry))
            return value;
    }
    return -1;
}

// Expects a value that FindReadValue did not find, as it does not look for duplicates.
void CMatTable::IndexReadValue(uint32_t value, uint32_t hash)
{
    std::vector<uint32_t>& index = m_entries->readIndex;
    auto place = [&index](uint32_t slot, uint32_t slotHash) {
        const std::size_t mask = index.size() - 1;
        std::size_t pos = slotHash & mask;
        while (index[pos])
            pos = (pos + 1) & mask;
        index[pos] = slot;
    };
    // Keeps the index at most half full: 16 places take 8 values, and the ninth doubles it to 32.
    // Sizes stay powers of two, which the masks rely on.
    if ((m_entries->indexed + 1) * 2 > index.size()) {
        std::vector<uint32_t> old(std::max<std::size_t>(16, index.size() * 2));
        // After the swap index is the larger, zeroed vector; place refers to it and works out its
        // mask on each call, so the old values land by the new size.
        old.swap(index);
        for (uint32_t slot : old) {
            // Hashes are not stored, so each is worked out again from its value; this holds only
            // because indexed values never change.
            if (slot)
                place(slot, HashEntry(Value(slot - 1)));
        }
    }
    place(value + 1, hash);
    ++m_entries->indexed;
}

const CEntryTable* CMatTable::GetEntry(int index) const
{
    // Without storage the count is 0, so this test also guards the use of m_entries below.
    if (index < 0 || index >= GetEntryCount())
        return nullptr;
    return &Value(m_entries->slots[static_cast<std::size_t>(index)]);
}

CEntryTable* CMatTable::EditEntry(int index)
{
    if (index < 0 || index >= GetEntryCount())
        return nullptr;
    // This reference outlives NewValue, which grows the blocks and flags but not the slots.
    uint32_t& slot = m_entries->slots[static_cast<std::size_t>(index)];
    // A read value is copied even when a single entry uses it, because the index still offers it
    // to later reads. The copy is unmarked, so a second edit changes it in place. A pointer
    // obtained earlier from GetEntry keeps showing the old value.
    if (m_entries->readValues[slot]) {
        const uint32_t own = NewValue();
        Value(own) = Value(slot);
        slot = own;
    }
    return &Value(slot);
}

std::size_t CMatTable::HeldBytes() const
{
    if (!m_entries)
        return 0;
    const Entries& e = *m_entries;
    std::size_t bytes = sizeof(Entries) + e.slots.capacity() * sizeof(uint32_t) +
                        e.blocks.capacity() * sizeof(e.blocks[0]) + e.readValues.capacity() / 8 +
                        e.readIndex.capacity() * sizeof(uint32_t);
    // Blocks are counted whole, used or not. Memory that an entry itself points to is not
    // included.
    for (uint32_t b = 0; b < e.blocks.size(); ++b)
        bytes += BlockSize(b) * sizeof(CEntryTable);
    return bytes;
}

float CMatTable::GetEntryOpacity(int index) const
{
    const CEntryTable* entry = GetEntry(index);
    // An index without an entry counts as fully opaque.
    return entry ? entry->opacity : 1.0f;
}

bool CMatTable::ReadEntries(ArchiveStreams& in, int64_t count, int version)
{
    // Checked before the reserve below, so a damaged count cannot ask for memory far beyond what
    // the input could fill.
    if (!Fits(in.input, count, MinEntryBytes(version))) {
        in.failed = true;
        return false;
    }
    // The call to OwnEntries is sequenced before its argument since C++17, so m_entries exists
    // when its size is read. A count of zero creates no storage.
    if (count > 0)
        OwnEntries().slots.reserve(m_entries->slots.size() + static_cast<std::size_t>(count));
    for (int64_t i = 0; i < count && !in.failed; ++i) {
        GiveBusyTurn();
        CEntryTable entry;
        entry.Read(in, version);
        // The entry cut short is dropped; those read before it stay in the table even though the
        // result is false.
        if (in.failed)
            break;
        AddReadEntry(std::move(entry));
    }
    return !in.failed;
}

bool CMatTable::Read(ArchiveStreams& archive)
{
    int32_t version = 0;
    if (!ReadValue(archive, version) || version < 1 || version > 2)
        return false;
    ReadName(archive, m_name);
    int32_t count = 0;
    ReadValue(archive, count);
    return !archive.failed && ReadEntries(archive, count, version);
}

bool CMatTable::Write(BasicQzStream* out, int version) const
{
    bool ok = WriteValue(out, int32_t{version}) && WriteString(out, m_name.str()) &&
              WriteValue(out, static_cast<int32_t>(GetEntryCount()));
    // Each slot writes its value in full, so shared entries are repeated in the record and merge
    // again when read. After a failure ok stops further writes.
    if (m_entries)
        for (uint32_t value : m_entries->slots)
            ok = ok && Value(value).Write(out, version);
    return ok;
}

bool CMatTable::ReadPlainRecord(CFileSZ* file)
{
    ArchiveStreams in(file, nullptr);
    // These eight bytes are read only to be passed over; ReadMaterialSection counts them in its
    // minimum of 13 bytes per plain table.
    int32_t unused[2] = {};
    ReadValue(in, unused);
    ReadName(in, m_name);
    int32_t count = 0;
    ReadValue(in, count);
    return !in.failed && ReadEntries(in, count, 0);
}

bool CMatTable::ReadCompactRecord(CFileSZ* file)
{
    ArchiveStreams in(file, nullptr);
    ReadName(in, m_name);
    uint16_t count = 0;
    ReadValue(in, count);
    // The bytes are checked once for the whole count, before any entry is made.
    if (in.failed || !Fits(file, count, kCompactEntryBytes))
        return false;
    for (uint16_t i = 0; i < count; ++i) {
        CEntryTable entry = BlankEntry();
        entry.ReadCompact(in);
        AddReadEntry(std::move(entry));
    }
    return !in.failed;
}

bool CMatTable::LoadBinary(const wchar_t* path)
{
    if (!path || !*path)
        return false;
    CFileSZ file;
    if (!file.Open(wide2utf(path).c_str(), CFileSZ::kRead))
        return false;
    ArchiveStreams in(&file, nullptr);
    int32_t head[2] = {};
    // After the tag and a second integer that goes unused, the layout is the same as in
    // ReadPlainRecord.
    if (!ReadValue(in, head) || head[0] != kBinaryMatTag) {
        file.Close();
        return false;
    }
    ReadName(in, m_name);
    int32_t count = 0;
    ReadValue(in, count);
    bool ok = !in.failed && ReadEntries(in, count, 0);
    file.Close();
    return ok;
}

bool CMatTable::LoadFile(const CEnvironment* environment, const wchar_t* path)
{
    if (!path || !*path)
        return false;
    // With an environment the path is found through it only.
    const std::wstring given = environment ? environment->FindFile(path) : std::wstring(path);
    // When the environment finds nothing, given is empty; LoadBinary and OpenText both turn that
    // down, which leads to the search by base name.
    if (LoadBinary(given.c_str()))
        return true;
    TextFile file = OpenText(given);
    if (!file && environment) {
        SplitPathParts parts = SplitPath(wide2utf(path));
        file = OpenText(environment->FindFile((parts.name + L".mat").c_str()));
    }
    if (!file)
        return false;

    std::string line;
    // After trimming, the first line must be exactly "mat", in any case.
    if (!ReadMatLine(file.get(), line) || line.size() != 3 || !StartsWithNoCase(line, "mat"))
        return false;
    // The version line and the line after it say nothing this reader needs.
    if (!ReadMatLine(file.get(), line) || !ReadMatLine(file.get(), line))
        return false;

    // Lower case, as StartsWithNoCase needs, and in the order in which the lines of an entry must
    // come.
    static const char* const kKeywords[] = {"matdef", "ambient", "diffuse", "specular", "shininess", "emission", "opacity"};
    for (;;) {
        GiveBusyTurn();
        CEntryTable entry;
        entry.diffuse = entry.ambient = entry.specular = entry.emission = CVect3D{0.0f, 0.0f, 0.0f};
        for (int k = 0; k < 7; ++k) {
            // Ending inside an entry returns false and drops that entry, but entries completed
            // before it remain in the table.
            if (!ReadMatLine(file.get(), line))
                return k == 0; // the end between entries is the normal end
            // The line's position picks the field. A line with another keyword is still used up
            // and leaves its field unchanged.
            switch (k) {
            case 0:
                entry.name = EntryName(line);
                break;
            case 1:
                ReadColourLine(line, kKeywords[k], entry.ambient);
                break;
            case 2:
                ReadColourLine(line, kKeywords[k], entry.diffuse);
                break;
            case 3:
                ReadColourLine(line, kKeywords[k], entry.specular);
                break;
            case 4:
                ReadNumberLine(line, kKeywords[k], entry.shininess);
                break;
            case 5:
                ReadColourLine(line, kKeywords[k], entry.emission);
                break;
            case 6:
                ReadNumberLine(line, kKeywords[k], entry.opacity);
                break;
            }
        }
        // The count is taken before the entry is added, so an unnamed first entry gets the name
        // made from 0.
        if (entry.name.empty())
            entry.name = MakeMatName(GetEntryCount());
        *AddEntry() = std::move(entry);
    }
}

// ---- The per-universe cache ----------------------------------------------------------------

CMatTablePtr CMatTableManager::CreateTable() { return std::make_shared<CMatTable>(this); }

void CMatTableManager::AddTable(const CMatTablePtr& table)
{
    // Keyed by the bare name in lower case, which LoadTable tries second; a table of the same name
    // is replaced.
    if (table)
        m_cache[ToLowerW(table->GetName())] = table;
}

namespace {

// What a mesh without a table stores as its table's name: no file is missing then.
constexpr const wchar_t* kNoTableName = L"NoName";

} // namespace

CMatTablePtr CMatTableManager::LoadTable(const wchar_t* path)
{
    const std::wstring given = path ? path : L"";
    SplitPathParts parts = SplitPath(wide2utf(given));
    // The path comes from a mesh record: its files are looked up by name through the
    // environment only, never opened where the path points.
    const auto find = [this](const std::wstring& name) {
        return m_environment && !name.empty() ? m_environment->FindFile(name.c_str()) : std::wstring();
    };
    // Both searches come before the cache lookup because their outcome decides the key's
    // extension.
    const std::wstring siblingFile = parts.name.empty() ? std::wstring() : find(parts.name + L".mat");
    const std::wstring givenFile = find(given);
    // With a file found, "Chair.nff" is looked up as "chair.mat", otherwise as "chair.dat", and in
    // both cases then as "chair".
    std::wstring key = FormatW(L"%s%s%s.mat", parts.drive, parts.directory, parts.name);
    if (siblingFile.empty() && givenFile.empty())
        key = FormatW(L"%s%s%s.dat", parts.drive, parts.directory, parts.name);
    key = ToLowerW(key);
    const std::wstring baseName = ToLowerW(parts.name);

    // Callers get the cached table itself, so a change made through one pointer is seen by all who
    // hold it.
    if (auto it = m_cache.find(key); it != m_cache.end())
        return it->second;
    if (auto it = m_cache.find(baseName); it != m_cache.end())
        return it->second;
    if (siblingFile.empty() && givenFile.empty()) {
        if (m_environment && !given.empty() && given != kNoTableName)
            m_environment->TellMissing(given);
        return CMatTablePtr();
    }

    CMatTablePtr table = CreateTable();
    // Kept by a text file; a binary one replaces it with the name it stores. The cache key comes
    // from the path either way.
    table->SetName(baseName.c_str());
    // The file named is read, whatever its extension; only a name that finds no file falls
    // back to the ".mat" beside it, read as text.
    if (!table->LoadFile(m_environment, given.c_str()))
        return CMatTablePtr();
    // Reached only after a successful load, so a file that failed is tried again at the next
    // request.
    m_cache[key] = table;
    return table;
}

bool CMatTableManager::ReadMaterialSection(CFileSZ* file, bool merging)
{
    // Done before the header is read, so without merging even a section refused at once leaves the
    // cache empty.
    if (!merging)
        m_cache.clear();
    ArchiveStreams in(file, nullptr);
    uint8_t form = 0;
    int32_t count = 0;
    ReadValue(in, form);
    ReadValue(in, count);
    // Each table takes at least its name's length byte and its entry count.
    if (in.failed || !Fits(file, count, form == 0 ? 13 : 3))
        return false;
    for (int32_t i = 0; i < count; ++i) {
        CMatTablePtr table = CreateTable();
        // Each record reader sets up its own ArchiveStreams over the same file, so the records
        // must be read strictly in turn, each starting where the last one stopped.
        bool ok = form == 0 ? table->ReadPlainRecord(file) : table->ReadCompactRecord(file);
        if (!ok)
            return false;
        // When two tables in the section have the same name apart from case, the later one stays
        // in the cache.
        AddTable(table);
    }
    return true;
}
