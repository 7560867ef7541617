#include "ObjectCreator.h"

#include "BusyTurn.h"

#include "ArchiveStreams.h"
#include "ArchiveString.h"
#include "BasicQzStream.h"
#include "FileSZ.h"
#include "TextConv.h"
#include "TextFormat.h"

#include "QzLog.h"
#include "QzUnicode.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <cstdint>
#include <functional>
#include <map>
#include <queue>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

constexpr const char* kLogSource = "..\\Src\\ObjectCreator";
constexpr int kAliasFailureLevel = 3;

// The map does not own the creators; its keys are the creators' own names, which a
// creator keeps while it is mapped. It lives from its first use to the end of the process;
// creators destroyed after it must not touch it.
struct CreatorMap {
    std::map<std::wstring_view, CBaseObjectCreator*, std::less<>> entries;
    bool built = false;

    CreatorMap() { s_alive = true; }
    ~CreatorMap() { s_alive = false; }

    static inline bool s_alive = false;
};

CreatorMap& Map()
{
    static CreatorMap map;
    return map;
}

} // namespace

CBaseObjectCreator::CBaseObjectCreator(const wchar_t* className, const wchar_t* baseClassName)
    : m_className(SafeWString(className)), m_baseClassName(WideCStrToUtf8(baseClassName))
{
}

CBaseObjectCreator::~CBaseObjectCreator()
{
    // A destroyed creator must not stay findable; the next lookup maps the live ones again.
    if (!CreatorMap::s_alive)
        return;
    for (const auto& entry : Map().entries) {
        if (entry.second == this) {
            ClearObjectCreatorMap();
            break;
        }
    }
}

const wchar_t* CBaseObjectCreator::GetName() const { return m_className.c_str(); }

std::wstring CBaseObjectCreator::GetBaseClassName() const { return qz::PathToWide(m_baseClassName); }

void CBaseObjectCreator::SetName(const wchar_t*) {}

void CBaseObjectCreator::Release()
{
    if (m_deleteOnRelease)
        delete this;
}

void CBaseObjectCreator::MakeAlias(const wchar_t* alias, const wchar_t* className)
{
    m_className = SafeWString(alias);
    m_baseClassName = WideCStrToUtf8(className);
    m_deleteOnRelease = true;
    m_alias = true;
}

void BuildObjectCreatorMap()
{
    CreatorMap& map = Map();
    if (map.built)
        return;
    using List = CObjListMaintainer<CBaseObjectCreator>;
    // Oldest first: the first creator constructed under a name wins.
    for (CBaseObjectCreator* creator = List::GetFirst(); creator; creator = creator->List::GetNewer())
        map.entries.emplace(creator->GetName(), creator);
    map.built = true;
}

void ClearObjectCreatorMap()
{
    CreatorMap& map = Map();
    map.entries.clear();
    map.built = false;
}

CBaseObjectCreator* FindObjectCreator(const wchar_t* className)
{
    if (!className)
        return nullptr;
    BuildObjectCreatorMap();
    const auto& entries = Map().entries;
    auto found = entries.find(std::wstring_view(className));
    return found == entries.end() ? nullptr : found->second;
}

CMObject* CreateObjectByName(const wchar_t* className)
{
    if (!className)
        return nullptr;
    if (CBaseObjectCreator* creator = FindObjectCreator(className))
        return creator->Create();
    // Older files name the classes without the M: CNode is CMNode.
    if (className[0] != L'C' || className[1] == L'\0' || className[1] == L'M')
        return nullptr;
    std::wstring retry = FormatW(L"CM%s", className + 1);
    CBaseObjectCreator* creator = FindObjectCreator(retry.c_str());
    return creator ? creator->Create() : nullptr;
}

bool RegisterClassAlias(const wchar_t* alias, const wchar_t* className)
{
    if (!alias || !className)
        return false;
    if (FindObjectCreator(alias))
        return true;
    CBaseObjectCreator* target = FindObjectCreator(className);
    if (!target)
        return false;
    CBaseObjectCreator* copy = target->Clone();
    copy->MakeAlias(alias, className);
    Map().entries.emplace(copy->GetName(), copy);
    return true;
}

namespace {

// A stream over bytes it does not own.
class ByteSpan : public BasicQzStream {
public:
    ByteSpan(const unsigned char* begin, std::size_t size) : m_begin(begin), m_size(size) {}
    uint32_t Read(void* buffer, uint32_t count) override
    {
        const std::size_t n = std::min<std::size_t>(count, m_size - m_position);
        if (n > 0)
            std::memcpy(buffer, m_begin + m_position, n);
        m_position += n;
        return static_cast<uint32_t>(n);
    }
    bool Write(const void*, uint32_t) override { return false; }
    void SeekToBegin() override { m_position = 0; }
    int64_t GetLength() override { return static_cast<int64_t>(m_size); }
    int64_t BytesLeft() override { return static_cast<int64_t>(m_size - m_position); }
    std::size_t Position() const { return m_position; }
    void SeekTo(std::size_t position) { m_position = std::min(position, m_size); }

private:
    const unsigned char* m_begin;
    std::size_t m_size;
    std::size_t m_position = 0;
};

// The pairs of a table as stored: its bytes, and where each pair starts in them. A table of
// many short names takes little more than the file does; a name is decoded when it is looked
// at.
class AliasPairs {
public:
    // Reads up to count pairs from the bytes; false when they end first (the pairs read are
    // kept).
    bool Read(std::vector<unsigned char> bytes, int32_t count)
    {
        m_bytes = std::move(bytes);
        // Every pair takes at least two bytes.
        m_starts.reserve(std::min<std::size_t>(static_cast<std::size_t>(count), m_bytes.size() / 2));
        ByteSpan span(m_bytes.data(), m_bytes.size());
        ArchiveStreams archive(&span, &span);
        std::wstring alias, target;
        for (int32_t i = 0; i < count; ++i) {
            if ((i & 0xFFF) == 0)
                GiveBusyTurn();
            const std::size_t at = span.Position();
            ReadString(archive, alias);
            ReadString(archive, target);
            if (archive.failed)
                return false;
            m_starts.push_back(static_cast<uint32_t>(at));
        }
        m_end = span.Position();
        return true;
    }
    std::size_t Size() const { return m_starts.size(); }
    // Where the pairs read end in the bytes.
    std::size_t End() const { return m_end; }
    std::wstring Alias(std::size_t i) const { return Name(i, false); }
    std::wstring Target(std::size_t i) const { return Name(i, true); }

private:
    std::wstring Name(std::size_t i, bool target) const
    {
        ByteSpan span(m_bytes.data(), m_bytes.size());
        span.SeekTo(m_starts[i]);
        ArchiveStreams archive(&span, &span);
        std::wstring text;
        ReadString(archive, text);
        if (target)
            ReadString(archive, text);
        return text;
    }

    std::vector<unsigned char> m_bytes;
    std::vector<uint32_t> m_starts;
    std::size_t m_end = 0;
};

// The table is read as if in passes, each calling RegisterClassAlias for every pair in
// order until one pass resolves them all, so that an alias may name one that comes later.
// The same registrations, in the same order, come from ordering the pairs by the pass and
// position at which they would first resolve: pair j, whose target became known at
// (pass p, position i), resolves at (p, j) when j comes after i, else at (p + 1, j).
// Answers whether every alias ended up with a creator.
bool RegisterAliasesAsThePassesWould(const AliasPairs& pairs)
{
    const std::size_t n = pairs.Size();
    // The pairs waiting for a target, ordered by the target's hash: the pairs that wait for
    // a name are a run there (its hash's run, less those whose target only shares the hash).
    const auto hash = [](const std::wstring& name) { return static_cast<uint32_t>(std::hash<std::wstring>()(name)); };
    std::vector<std::pair<uint32_t, uint32_t>> waiting;  // target's hash, pair
    waiting.reserve(n);
    using Moment = std::pair<uint32_t, uint32_t>;           // pass, position
    std::priority_queue<Moment, std::vector<Moment>, std::greater<Moment>> due;
    for (std::size_t j = 0; j < n; ++j) {
        if ((j & 0xFFF) == 0)
            GiveBusyTurn();
        const std::wstring target = pairs.Target(j);
        if (FindObjectCreator(target.c_str()))
            due.emplace(0, static_cast<uint32_t>(j));
        else
            waiting.emplace_back(hash(target), static_cast<uint32_t>(j));
    }
    std::sort(waiting.begin(), waiting.end());
    std::size_t steps = 0;
    while (!due.empty()) {
        if ((++steps & 0xFFF) == 0)
            GiveBusyTurn();
        const auto [pass, i] = due.top();
        due.pop();
        const std::wstring alias = pairs.Alias(i);
        if (FindObjectCreator(alias.c_str()))
            continue;
        RegisterClassAlias(alias.c_str(), pairs.Target(i).c_str());
        // An alias is registered once, so its waiting pairs are looked up once.
        const uint32_t key = hash(alias);
        auto run = std::lower_bound(waiting.begin(), waiting.end(), std::make_pair(key, uint32_t{0}));
        for (; run != waiting.end() && run->first == key; ++run) {
            const uint32_t j = run->second;
            if (pairs.Target(j) != alias)
                continue;
            const uint32_t at = j > i ? pass : pass + 1;
            if (at < n)
                due.emplace(at, j);
        }
    }
    for (std::size_t j = 0; j < n; ++j) {
        if ((j & 0xFFF) == 0)
            GiveBusyTurn();
        if (!FindObjectCreator(pairs.Alias(j).c_str()))
            return false;
    }
    return true;
}

void LogAliasTableTooLarge(int line)
{
    if (qz::GetLogLevel() >= kAliasFailureLevel)
        qz::WriteLogRaw("the class-alias table does not fit in memory", kLogSource, line, kAliasFailureLevel);
}

} // namespace

bool ReadClassAliasTable(CFileSZ& file, int64_t end)
{
    ArchiveStreams archive(&file, &file);
    int32_t count = 0;
    if (!ReadValue(archive, count))
        return false;
    const int64_t start = file.GetPosition();
    if (count <= 0)
        return true;
    if (end < 0 || end > file.GetLength())
        end = file.GetLength();
    // A count past the bytes left is a table cut short: the pairs are read until the bytes
    // of the section run out, so what is held follows what the file holds, not the count.
    try {
        std::vector<unsigned char> bytes(static_cast<std::size_t>(std::max<int64_t>(0, end - start)));
        if (!bytes.empty() && file.Read(bytes.data(), static_cast<uint32_t>(bytes.size())) != bytes.size())
            return false;
        AliasPairs pairs;
        const bool whole = pairs.Read(std::move(bytes), count);
        // The passes over a cut table still resolve, among the pairs that could be read, an
        // alias that names a later one.
        const bool resolved = RegisterAliasesAsThePassesWould(pairs);
        if (!whole)
            return false;
        // A pass without a failure leaves the file after the table; after the last failing
        // one it stands after the count.
        file.Seek(resolved ? start + static_cast<int64_t>(pairs.End()) : start, 0);
    } catch (const std::bad_alloc&) {
        LogAliasTableTooLarge(__LINE__);
        return false;
    }
    return true;
}
