// Cursors: the predefined arrow, cursors loaded from .cur files, and the pointer position.
#include "QzWin.h"

#include "CursorFile.h"
#include "QzUnicode.h"
#include "internal/WinBackend.h"
#include "internal/WinCore.h"
#include "internal/WinCoreState.h"

#include <memory>

namespace qz::internal {

// Null for a handle that is not in the table. The shared pointer keeps the image alive for the
// caller after the lock is released.
std::shared_ptr<CursorImage> CursorImageOf(HCURSOR cursor)
{
    Lock lock;
    Core& core = Ready(lock);
    auto it = core.cursors.find(reinterpret_cast<uintptr_t>(cursor));
    return it == core.cursors.end() ? nullptr : it->second;
}

// The handle is a running number cast to a pointer type, not an address, and must not be
// dereferenced. The table shares ownership of the image.
HCURSOR RegisterCursorImage(std::shared_ptr<CursorImage> image)
{
    Lock lock;
    Core& core = Ready(lock);
    uintptr_t id = core.nextId++;
    core.cursors[id] = std::move(image);
    return reinterpret_cast<HCURSOR>(id);
}

} // namespace qz::internal

using namespace qz::internal;

HCURSOR LoadCursorFromFileW(const wchar_t* path)
{
    if (!path || !*path)
        return nullptr;
    auto image = std::make_shared<CursorImage>();
    // A file that cannot be read uses up no id.
    if (!ReadCursorFile(wide2utf(path), *image))
        return nullptr;
    return qz::internal::RegisterCursorImage(std::move(image));
}

HCURSOR LoadCursorW(HINSTANCE, const wchar_t* name)
{
    // Only the arrow is predefined here; it is the cursor with id 1.
    return name == IDC_ARROW ? reinterpret_cast<HCURSOR>(1) : nullptr;
}

HCURSOR SetCursor(HCURSOR cursor)
{
    HCURSOR old;
    // CursorImageOf takes the lock itself, so the lookup comes before this function takes it.
    std::shared_ptr<CursorImage> image = CursorImageOf(cursor);
    Lock lock;
    Core& core = Ready(lock);
    old = core.cursor;
    // Setting the same cursor again does not reach the backend.
    if (old == cursor)
        return old;
    core.cursor = cursor;
    // A window that has captured the mouse gets the cursor even when the pointer is over another
    // one.
    HWND under = core.capture ? core.capture : HitTestLocked(core, core.cursorPos);
    core.backend->SetCursorNative(under, reinterpret_cast<uintptr_t>(cursor), image.get());
    return old;
}

HCURSOR GetCursor()
{
    Lock lock;
    return Ready(lock).cursor;
}

BOOL GetCursorPos(POINT* point)
{
    if (!point)
        return FALSE;
    Lock lock;
    *point = Ready(lock).cursorPos;
    return TRUE;
}

BOOL SetCursorPos(int x, int y)
{
    Lock lock;
    Core& core = Ready(lock);
    // Recorded here as well as sent to the backend, so GetCursorPos gives the new position at
    // once.
    core.cursorPos = POINT{x, y};
    core.backend->WarpPointer(x, y);
    return TRUE;
}
