// A temporary folder of this process's own inside a folder that all processes of the user
// share, held by a lock for the process's life, and the removal of what processes that ended
// (killed, crashed) left there. A process id alone is no owner: ids are reused, so a folder
// belongs to a live process exactly while the lock beside it is held.
#pragma once

#include <string>

namespace qz {

// Makes "<parent><id>/" (parent ends in '/'; id is the process id, or "<pid>-<n>" when another
// holds that lock), private to the user, and keeps "<parent><id>.lock" locked until the process
// ends. What an ended process left under that name is removed first. The folder, its lock and
// then parent, when that is left empty, are removed when the program ends through std::exit or
// std::quick_exit. Once per process: later calls give the same folder; a child made by fork
// claims its own. False with errno when parent is not an own real folder or nothing can be made
// in it; ENOENT when parent went away, as another process removes it, empty, when it ends.
bool ClaimProcessFolder(const std::string& parent, std::string& folder);

// Removes from parent each "<id>/" and "<id>.lock" (id: digits, or digits '-' digits) whose lock
// no process holds, with everything in the folder, never following a link. Other names, and
// entries that are not the user's own, are left alone. Answers how many folders or locks went.
int RemoveEndedProcessFolders(const std::string& parent);

// What the end of the program does: the files registered for removal at exit, then this
// process's folder with all in it, its lock, and parent when it is empty. Nothing when this
// process claimed no folder.
void ReleaseProcessFolder();

// Files made in this process's folder by threads that may still run while the program ends.
// Each operation and the removal at exit take one lock, and once the folder is released
// nothing more is made there, so a file is either removed with the folder or never made.
// name is one plain component. CreateProcessFolderFile makes the file exclusively and answers
// its descriptor for writing (the caller closes it), or -1 with errno (ECANCELED once the
// folder went, or when this process claimed none).
int CreateProcessFolderFile(const std::string& name);
// Replaces to by from; false with errno when from is gone (removed at exit, say) or the folder is.
bool RenameProcessFolderFile(const std::string& from, const std::string& to);
bool RemoveProcessFolderFile(const std::string& name);

} // namespace qz
