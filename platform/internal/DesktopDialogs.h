// Between the windowing core and the desktop dialogs.
#pragma once

namespace qz::internal {

// Called about every 20 ms while a desktop dialog runs, so the program's windows keep
// handling their messages as they would under a modal box.
void SetDialogWaitPump(void (*pump)());
// False in the headless backend: without a script, boxes answer IDOK and file dialogs cancel.
void SetDesktopDialogsEnabled(bool enabled);

} // namespace qz::internal
