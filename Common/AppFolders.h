// The program's folders: where its resources are read from and where it keeps its own data.
// Fixed once at start-up (QzApp::InitPaths), before other threads run; read-only after.
#pragma once

#include "QzWin.h"

#include <string>

// The resources folder, ending in '/'; empty until start-up has set it.
const std::wstring& ResourcesFolder();
// The application's data folder inside the user's, ending in '/'; empty when unknown.
const std::wstring& AppDataFolder();
void SetResourcesFolder(const std::wstring& folder);
void SetAppDataFolder(const std::wstring& folder);

// For an executable in exeFolder: the development root "../../Drapeline/Rootdir/" beside it
// when that holds "Resources/HtmlUx/", else exeFolder; normalised, ending in '/'.
std::wstring ChooseResourcesFolder(const std::wstring& exeFolder);

// A cursor file from "Resources/gfx/cursors/" of the resources folder; null when it cannot be loaded.
HCURSOR LoadCursorFromResources(std::wstring name);
