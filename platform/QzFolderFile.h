// Writing a file into a private folder without following symbolic links, for names that come
// from outside (packages).
#pragma once

#include <cstddef>
#include <string>

namespace qz {

// True when folder is a real directory (not a link) owned by this user.
bool IsOwnPrivateFolder(const std::string& folder);

// Creates or truncates folder/name and writes size bytes. name must be one plain component;
// the folder must pass IsOwnPrivateFolder. Links, at the name or the folder, are never
// followed, and only a regular file is written to. False when anything fails.
bool WriteFileInFolder(const std::string& folder, const std::string& name, const void* data, std::size_t size);

} // namespace qz
