#include "Environment.h"

#include "ArchiveString.h"
#include "FileSZ.h"
#include "IOUtils.h"
#include "TextConv.h"
#include "TextFormat.h"

#include "QzLog.h"
#include "QzUnicode.h"

#include <Poco/Unicode.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <memory>
#include <mutex>
#include <set>

namespace {

std::wstring CollapseBackslashes(const wchar_t* folder)
{
    std::wstring out;
    for (const wchar_t* p = folder ? folder : L""; *p; ++p) {
        if (*p == L'\\' && !out.empty() && out.back() == L'\\')
            continue;
        out += *p;
    }
    return out;
}

bool EqualIgnoringCase(const std::wstring& a, const std::wstring& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towlower(static_cast<wint_t>(x)) == std::towlower(static_cast<wint_t>(y));
           });
}

void AddUnique(std::vector<std::wstring>& list, std::wstring folder)
{
    for (const auto& entry : list)
        if (EqualIgnoringCase(entry, folder))
            return;
    list.push_back(std::move(folder));
}

bool HasDrive(const std::wstring& path)
{
    return path.size() >= 2 && path[1] == L':' && ((path[0] >= L'a' && path[0] <= L'z') || (path[0] >= L'A' && path[0] <= L'Z'));
}

std::string WithSlashes(std::wstring folder)
{
    std::replace(folder.begin(), folder.end(), L'\\', L'/');
    if (!folder.empty() && folder.back() != L'/')
        folder += L'/';
    return wide2utf(folder);
}

// The path with every link resolved, else empty.
std::string RealPath(const std::string& path)
{
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

bool ResolvesBelow(const std::string& path, const std::string& realRoot)
{
    const std::string real = RealPath(path);
    return !real.empty() && (real + '/').compare(0, realRoot.size(), realRoot) == 0;
}

// Simple case mapping from the Unicode tables, the same in every locale; bytes that are no
// UTF-8 (kept as U+DC80..U+DCFF) match only themselves.
std::wstring FoldCase(const std::string& bytes)
{
    std::wstring folded = qz::PathToWide(bytes);
    for (wchar_t& c : folded) {
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
        else if (c >= 0x80 && !(c >= 0xD800 && c <= 0xDFFF))
            c = static_cast<wchar_t>(Poco::Unicode::toLower(static_cast<int>(c)));
    }
    return folded;
}

// The entry of folder (ending in '/') that component names: itself when it exists, else the
// one equal to it ignoring case, the first in byte order when several are; empty for none.
// A folder that does not resolve below realRoot is not listed.
std::string MatchEntry(const std::string& folder, const std::string& component, const std::string& realRoot)
{
    struct stat info;
    if (::lstat((folder + component).c_str(), &info) == 0)
        return component;
    if (errno != ENOENT || !ResolvesBelow(folder, realRoot))
        return std::string();
    const auto close = [](DIR* open) { ::closedir(open); };
    std::unique_ptr<DIR, decltype(close)> dir(::opendir(folder.c_str()), close);
    if (!dir)
        return std::string();
    const std::wstring wanted = FoldCase(component);
    std::string best;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || (!best.empty() && name >= best))
            continue;
        if (FoldCase(name) == wanted)
            best = name;
    }
    return best;
}

// A scene may name millions of missing files: past this many, one line says the rest go untold.
constexpr std::size_t kMaxToldMissingFiles = 1000;
constexpr int kMissingFileLevel = 3;
constexpr const char* kLogSource = "..\\Src\\Environment";

} // namespace

std::wstring StoredNamePath(const std::wstring& name)
{
    if (name.find(L'\0') != std::wstring::npos)
        return std::wstring();
    std::wstring path = HasDrive(name) ? name.substr(name.find_last_of(L"\\/:") + 1) : name;
    std::replace(path.begin(), path.end(), L'\\', L'/');
    // A name that ends in a separator names a folder.
    if (path.empty() || path.front() == L'/' || path.back() == L'/')
        return std::wstring();
    std::wstring below;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(L'/', start);
        if (end == std::wstring::npos)
            end = path.size();
        const std::wstring component = path.substr(start, end - start);
        if (component == L"..")
            return std::wstring();
        if (!component.empty() && component != L".") {
            if (!below.empty())
                below += L'/';
            below += component;
        }
        start = end + 1;
    }
    return below;
}

std::wstring FindFileBelow(const std::wstring& folder, const std::wstring& name, const std::wstring& start)
{
    const std::wstring below = StoredNamePath(name);
    if (below.empty() || folder.empty())
        return std::wstring();
    const std::string base = WithSlashes(folder);
    // The name alone cannot leave the folder; a link on the way still could, so the file is
    // where its resolved path says, and that must lie below the resolved folder.
    std::string realBase = RealPath(base);
    if (realBase.empty())
        return std::wstring();
    if (realBase.back() != '/')
        realBase += '/';
    // Environments are written where letter case is ignored, so a component that is not there
    // as written may be there in another case.
    const std::string wanted = wide2utf(start + below);
    std::string candidate = base;
    for (std::size_t at = 0; at < wanted.size();) {
        std::size_t end = wanted.find('/', at);
        if (end == std::string::npos)
            end = wanted.size();
        if (end > at) {
            const std::string entry = MatchEntry(candidate, wanted.substr(at, end - at), realBase);
            if (entry.empty())
                return std::wstring();
            candidate += entry;
            if (end < wanted.size())
                candidate += '/';
        }
        at = end + 1;
    }
    const std::string realFile = RealPath(candidate);
    struct stat info;
    if (realFile.empty() || realFile.compare(0, realBase.size(), realBase) != 0 ||
        ::stat(realFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::wstring();
    return qz::PathToWide(NormalizeFileName(candidate));
}

void CEnvironment::AddGeometryPath(const wchar_t* folder) { AddUnique(m_geometryPaths, CollapseBackslashes(folder)); }

void CEnvironment::AddImagePath(const wchar_t* folder)
{
    const std::wstring collapsed = CollapseBackslashes(folder);
    if (collapsed.empty())
        return;
    for (const std::wstring& entry : ImagePaths())
        if (EqualIgnoringCase(entry, collapsed))
            return;
    AppendImagePath(collapsed);
}

namespace {

void PackNumber(std::string& out, uint32_t value)
{
    do {
        const auto low = static_cast<unsigned char>(value & 0x7F);
        value >>= 7;
        out.push_back(static_cast<char>(value ? low | 0x80 : low));
    } while (value);
}

uint32_t UnpackNumber(const std::string& in, std::size_t& at)
{
    uint32_t value = 0;
    for (int shift = 0; at < in.size() && shift < 35; shift += 7) {
        const auto byte = static_cast<unsigned char>(in[at++]);
        value |= static_cast<uint32_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            break;
    }
    return value;
}

} // namespace

void CEnvironment::AppendImagePath(const std::wstring& folder)
{
    PackNumber(m_imagePaths, static_cast<uint32_t>(folder.size()));
    for (wchar_t c : folder)
        PackNumber(m_imagePaths, static_cast<uint32_t>(c));
}

std::vector<std::wstring> CEnvironment::ImagePaths() const
{
    std::vector<std::wstring> paths;
    for (std::size_t at = 0; at < m_imagePaths.size();) {
        std::wstring& path = paths.emplace_back(UnpackNumber(m_imagePaths, at), L'\0');
        for (wchar_t& c : path)
            c = static_cast<wchar_t>(UnpackNumber(m_imagePaths, at));
    }
    return paths;
}

void CEnvironment::AddSoundPath(const wchar_t* folder) { m_soundPaths.push_back(CollapseBackslashes(folder)); }

bool CEnvironment::ReadImagePaths(CFileSZ& file)
{
    ArchiveStreams in(&file, nullptr);
    int32_t count = 0;
    if (!ReadValue(in, count))
        return false;
    // A negative count reads no names; the alias table still follows.
    std::wstring folder;
    for (int32_t i = 0; i < count; ++i) {
        // Each folder takes at least its one-byte length; a count past that is a cut file.
        if (file.BytesLeft() < 1)
            return false;
        ReadString(in, folder);
        if (in.failed)
            return false;
        AppendImagePath(folder);
    }
    return true;
}

void CEnvironment::SetEnvironmentFile(const wchar_t* file)
{
    m_baseFolder.clear();
    m_environmentFile.clear();
    m_fullPath.clear();
    m_environmentFile = file ? file : L"";

    std::wstring folder, name;
    SplitDirAndFile(m_environmentFile.c_str(), folder, name);
    if (!folder.empty())
        m_environmentFolder = folder;
    AddGeometryPath(folder.c_str());
    AddImagePath(folder.c_str());
    AddSoundPath(folder.c_str());
    AddGeometryPath(FormatW(L"%snff\\", folder).c_str());
    AddImagePath(FormatW(L"%sImages\\", folder).c_str());
    AddImagePath(FormatW(L"%s..\\Images\\", folder).c_str());
    AddSoundPath(FormatW(L"%sSounds\\", folder).c_str());
    m_fullPath = FormatW(L"%s%s", m_baseFolder, m_environmentFile);
}

void CEnvironment::SetFromPath(const wchar_t* path)
{
    std::wstring folder, name;
    SplitDirAndFile(path ? path : L"", folder, name);
    m_baseFolder = folder;
    if (!folder.empty())
        m_environmentFolder = folder;
    SetEnvironmentFile(name.c_str());
}

void CEnvironment::AddUnpackedFile(const std::wstring& name, const std::wstring& path, const qz::FileIdentity& identity)
{
    const uint32_t nameId = m_unpackedNames.Add(wide2utf(name));
    const uint32_t pathId = m_unpackedPaths.Add(wide2utf(path));
    // An id the sets gave before an allocation failed here may have no entry yet.
    constexpr uint32_t kNone = qz::TextSet::kNone;
    if (pathId >= m_unpackedPathNames.size())
        m_unpackedPathNames.resize(pathId + 1, UnpackedPath{kNone, 0});
    if (nameId >= m_unpackedIdentities.size())
        m_unpackedIdentities.resize(nameId + 1);
    if (nameId >= m_unpackedFilePaths.size())
        m_unpackedFilePaths.resize(nameId + 1, kNone);
    uint32_t& filePath = m_unpackedFilePaths[nameId];
    if (filePath != kNone)
        --m_unpackedPathNames[filePath].names;
    filePath = pathId;
    m_unpackedIdentities[nameId] = identity;
    ++m_unpackedPathNames[pathId].names;
    m_unpackedPathNames[pathId].lastName = nameId;
}

bool CEnvironment::FindUnpackedFile(const std::wstring& path, qz::FileIdentity& identity) const
{
    // Every texture of a package asks: a walk over all its files for each would be quadratic.
    const uint32_t pathId = m_unpackedPaths.Find(wide2utf(path));
    if (pathId == qz::TextSet::kNone || pathId >= m_unpackedPathNames.size())
        return false;
    const UnpackedPath& at = m_unpackedPathNames[pathId];
    if (at.lastName < m_unpackedFilePaths.size() && m_unpackedFilePaths[at.lastName] == pathId) {
        identity = m_unpackedIdentities[at.lastName];
        return true;
    }
    // That name was given another path since: any other name still written there.
    if (at.names == 0)
        return false;
    for (std::size_t nameId = 0; nameId < m_unpackedFilePaths.size(); ++nameId) {
        if (m_unpackedFilePaths[nameId] == pathId) {
            identity = m_unpackedIdentities[nameId];
            return true;
        }
    }
    return false;
}

std::wstring CEnvironment::FindFile(const wchar_t* name) const
{
    // The name as given, relative to the environment's folder, which stands for the working
    // folder; the folder lists name nothing to look in. No folder, no file.
    return name ? FindFileBelow(m_environmentFolder, name) : std::wstring();
}

std::wstring CEnvironment::ResolveFile(const wchar_t* name) const
{
    if (!name)
        return std::wstring();
    std::wstring found = FindFile(name);
    if (found.empty())
        TellMissing(name);
    return found;
}

void CEnvironment::TellMissing(const std::wstring& name, const std::wstring& folder) const
{
    if (qz::GetLogLevel() < kMissingFileLevel)
        return;
    const std::wstring below = folder.empty() ? m_environmentFolder : folder;
    std::string line;
    {
        std::lock_guard<std::mutex> lock(m_toldMutex);
        if (m_toldMissing.size() > kMaxToldMissingFiles || !m_toldMissing.insert(below + L'\0' + name).second)
            return;
        line = m_toldMissing.size() > kMaxToldMissingFiles
                   ? FormatA("more than %d names find no file; the rest are not logged",
                             static_cast<int>(kMaxToldMissingFiles))
                   : FormatA("no file found for '%s' below %s", qz::Printable(name), qz::Printable(wide2utf(below)));
    }
    qz::WriteLogRaw(line, kLogSource, __LINE__, kMissingFileLevel);
}

std::wstring CEnvironment::MakeRelative(const wchar_t* path) const
{
    return path ? MakeRelativePath(path, m_baseFolder) : std::wstring();
}

std::wstring MakeRelativePath(const std::wstring& path, const std::wstring& baseFolder)
{
    SplitPathParts target = SplitPath(wide2utf(path));
    SplitPathParts base = SplitPath(wide2utf(baseFolder));
    if (!EqualIgnoringCase(target.drive, base.drive))
        return path;
    std::wstring targetDir = ToLowerW(target.directory);
    std::wstring baseDir = ToLowerW(base.directory);
    std::size_t shared = 0;
    for (std::size_t i = 0; i < targetDir.size() && i < baseDir.size() && targetDir[i] == baseDir[i]; ++i)
        if (targetDir[i] == L'/')
            shared = i + 1;
    std::wstring up;
    for (std::size_t i = shared; i < baseDir.size(); ++i)
        if (baseDir[i] == L'/')
            up += L"../";
    return FormatW(L"%s%s%s%s", up, targetDir.substr(shared), target.name, target.extension);
}

std::wstring MakeMatName(int n) { return FormatW(L"MatName%d", n); }
