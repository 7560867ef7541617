// Core services for the other files of the windowing layer.
#pragma once

#include "QzWin.h"

#include <functional>
#include <memory>

struct CursorImage;

namespace qz::internal {

class WinBackend;
// The chosen backend (chosen now when it was not yet).
WinBackend& Backend();
// The same, for code already under the core's lock (WithCoreLocked).
WinBackend& BackendLocked();

// Runs action under the core's lock (backend input functions need it held).
void WithCoreLocked(const std::function<void()>& action);
// Queues a task for the thread that owns hwnd; it runs from that thread's message retrieval.
void RunOnWindowThread(HWND hwnd, std::function<void()> task);
HCURSOR RegisterCursorImage(std::shared_ptr<CursorImage> image);
std::shared_ptr<CursorImage> CursorImageOf(HCURSOR cursor);

} // namespace qz::internal
