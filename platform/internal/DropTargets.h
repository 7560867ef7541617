// The registered drop targets and the one drag in progress, as the backends deliver it.
#pragma once

#include "QzDragDrop.h"

namespace qz::internal {

// Each runs on the thread of the window the drag is over, without the core's lock held: the
// targets run inside. within: the top-level window the desktop reported the drag over (null
// when the backend has no such notion); the target is the registered window under the point
// inside it, or its nearest registered ancestor. effect: in, what the source allows; out,
// the answer. With no registered window there: S_FALSE and DROPEFFECT_NONE.
HRESULT DeliverDragEnter(HWND within, IDragData* data, DWORD keyState, POINT screen, DWORD* effect);
HRESULT DeliverDragOver(HWND within, DWORD keyState, POINT screen, DWORD* effect);
void DeliverDragLeave();
// Ends the drag; S_OK only when a target took the drop.
HRESULT DeliverDrop(HWND within, DWORD keyState, POINT screen, DWORD* effect);

// The window is going: a drag over it leaves, and its target's reference is dropped.
void ForgetDropTarget(HWND hwnd);
// Every target and the drag in progress (tests).
void ForgetAllDropTargets();

} // namespace qz::internal
