#include "QzFileIO.h"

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
