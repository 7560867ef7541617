#include "QzFileIO.h"

#include "QzUnicode.h"
#include "QzWin.h"

#include <unistd.h>

#include <algorithm>
#include <string>

FILE* fopen_utf8(const char* path, const char* mode)
{
    if (!path || !mode)
        return nullptr;
    return std::fopen(path, mode);
}

int remove_utf8(const char* path)
{
    if (!path)
        return -1;
    return std::remove(path);
}

DWORD GetModuleFileNameW(HINSTANCE, wchar_t* path, DWORD capacity)
{
    if (!path || capacity == 0)
        return 0;
    char buffer[4096];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) {
        path[0] = 0;
        return 0;
    }
    std::wstring wide = utf2Wide(buffer, static_cast<std::size_t>(length));
    // Too long for the buffer: cut and terminate, as the caller's buffer allows.
    DWORD count = static_cast<DWORD>(std::min<std::size_t>(wide.size(), capacity - 1));
    std::copy_n(wide.data(), count, path);
    path[count] = 0;
    return count;
}
