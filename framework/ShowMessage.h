// The program's message box, and the queue that lets any thread have one shown on the main thread.
#pragma once

#include "QzWin.h"

#include <string>

// MessageBoxW owned by the main window, captioned "QzmViewer", with every other window of the
// program (the modal dialog too) disabled while it is open. Main thread.
int ShowMessage(const wchar_t* text);

// Any thread: queues the text and posts the "QzAyscMessageBox" message to the main window
// (to the main thread when there is none); the main thread shows it with ShowMessage.
void PostAsyncMessageBox(const std::wstring& text);
// The registered id of "QzAyscMessageBox"; its wParam and lParam carry nothing.
UINT AsyncMessageBoxMessage();
// Main thread: shows every queued text, oldest first.
void ShowPendingAsyncMessages();
// Main thread: the window that PostAsyncMessageBox posts to from other threads.
void RememberAsyncMessageTarget(HWND mainWindow);
