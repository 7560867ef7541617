// C-library file calls that take UTF-8 paths (file names here are bytes, UTF-8 by convention).
#pragma once

#include <cstdio>

FILE* fopen_utf8(const char* path, const char* mode);
int remove_utf8(const char* path);
