#include "ObjectCreator.h"

#include "FileSZ.h"
#include "TextConv.h"
#include "TextFormat.h"

#include <cstdint>
#include <functional>
#include <map>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// The map does not own the creators. It lives from its first use to the end of the
// process; creators destroyed after it must not touch it.
struct CreatorMap {
    std::map<std::wstring, CBaseObjectCreator*> entries;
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
    : m_className(SafeWString(className)), m_baseClassName(SafeWString(baseClassName))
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

void CBaseObjectCreator::SetName(const wchar_t*) {}

void CBaseObjectCreator::Release()
{
    if (m_deleteOnRelease)
        delete this;
}

void CBaseObjectCreator::MakeAlias(const wchar_t* alias, const wchar_t* className)
{
    m_className = SafeWString(alias);
    m_baseClassName = SafeWString(className);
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
    auto found = entries.find(className);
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
    Map().entries.emplace(alias, copy);
    return true;
}

namespace {

// The table is read as if in passes, each calling RegisterClassAlias for every pair in
// order until one pass resolves them all, so that an alias may name one that comes later.
// The same registrations, in the same order, come from ordering the pairs by the pass and
// position at which they would first resolve: pair j, whose target became known at
// (pass p, position i), resolves at (p, j) when j comes after i, else at (p + 1, j).
// Answers whether every alias ended up with a creator.
bool RegisterAliasesAsThePassesWould(const std::vector<std::pair<std::wstring, std::wstring>>& pairs)
{
    const std::size_t n = pairs.size();
    std::unordered_map<std::wstring, std::vector<std::size_t>> waiting;  // target -> pairs
    using Moment = std::pair<std::size_t, std::size_t>;                   // pass, position
    std::priority_queue<Moment, std::vector<Moment>, std::greater<Moment>> due;
    for (std::size_t j = 0; j < n; ++j) {
        if (FindObjectCreator(pairs[j].second.c_str()))
            due.emplace(0, j);
        else
            waiting[pairs[j].second].push_back(j);
    }
    while (!due.empty()) {
        const auto [pass, i] = due.top();
        due.pop();
        const std::wstring& alias = pairs[i].first;
        if (FindObjectCreator(alias.c_str()))
            continue;
        RegisterClassAlias(alias.c_str(), pairs[i].second.c_str());
        const auto found = waiting.find(alias);
        if (found == waiting.end())
            continue;
        for (std::size_t j : found->second) {
            const std::size_t at = j > i ? pass : pass + 1;
            if (at < n)
                due.emplace(at, j);
        }
        waiting.erase(found);
    }
    for (const auto& pair : pairs) {
        if (!FindObjectCreator(pair.first.c_str()))
            return false;
    }
    return true;
}

} // namespace

bool ReadClassAliasTable(CFileSZ& file)
{
    ArchiveStreams archive(&file, &file);
    int32_t count = 0;
    if (!ReadValue(archive, count))
        return false;
    const int64_t start = file.GetPosition();
    if (count <= 0)
        return true;
    // A count past the bytes left is a table cut short: the pairs are read until the bytes
    // run out, so what is held follows what the file holds, not the count.
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    for (int32_t i = 0; i < count; ++i) {
        std::wstring alias, className;
        ReadString(archive, alias);
        ReadString(archive, className);
        if (archive.failed) {
            // The passes over a cut table still resolve, among the pairs that could be read,
            // an alias that names a later one.
            RegisterAliasesAsThePassesWould(pairs);
            return false;
        }
        pairs.emplace_back(std::move(alias), std::move(className));
    }
    // A pass without a failure leaves the file after the table; after the last failing one
    // it stands after the count.
    if (!RegisterAliasesAsThePassesWould(pairs))
        file.Seek(start, 0);
    return true;
}
