/*
 * Keeps two folder paths and works out the resources folder from where the executable lies. Each
 * path sits in a function-local static, created on first use whatever the initialisation order of
 * other files. Getters return references to the very strings the setters overwrite, with no lock
 * between them.
 */
#include "AppFolders.h"

#include "IOUtils.h"
#include "TextConv.h"

#include "QzUnicode.h"

namespace {

std::wstring& ResourcesFolderStore()
{
    static std::wstring folder;
    return folder;
}

std::wstring& AppDataFolderStore()
{
    static std::wstring folder;
    return folder;
}

} // namespace

const std::wstring& ResourcesFolder() { return ResourcesFolderStore(); }

const std::wstring& AppDataFolder() { return AppDataFolderStore(); }

void SetResourcesFolder(const std::wstring& folder) { ResourcesFolderStore() = folder; }

void SetAppDataFolder(const std::wstring& folder) { AppDataFolderStore() = folder; }

std::wstring ChooseResourcesFolder(const std::wstring& exeFolder)
{
    if (exeFolder.empty())
        return std::wstring(); // without it the candidate would be read against the working folder
    std::wstring folder = exeFolder;
    // exeFolder must end in '/', because the text is simply appended: "/opt/app/bin/" leads to
    // "/opt/app/bin/../../Drapeline/Rootdir/", normalised below to "/opt/Drapeline/Rootdir/".
    std::wstring candidate = exeFolder + L"../../Drapeline/Rootdir/";
    if (IsDirectory((candidate + L"Resources/HtmlUx/").c_str()))
        folder = candidate;
    std::string utf8;
    WideToUtf8(utf8, folder);
    std::wstring normal = qz::PathToWide(NormalizeFileName(utf8));
    if (!normal.empty() && normal.back() != L'/')
        normal += L'/';
    return normal;
}

HCURSOR LoadCursorFromResources(std::wstring name)
{
    if (name.empty())
        return nullptr;
    std::wstring path = ResourcesFolder() + L"Resources/gfx/cursors/" + name;
    return LoadCursorFromFileW(path.c_str());
}
