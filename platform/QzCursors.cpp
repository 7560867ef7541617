// Cursors loaded from .cur files.
#include "QzWin.h"

#include "CursorFile.h"
#include "QzUnicode.h"
#include "internal/WinCore.h"

#include <memory>

HCURSOR LoadCursorFromFileW(const wchar_t* path)
{
    if (!path || !*path)
        return nullptr;
    auto image = std::make_shared<CursorImage>();
    if (!ReadCursorFile(wide2utf(path), *image))
        return nullptr;
    return qz::internal::RegisterCursorImage(std::move(image));
}
