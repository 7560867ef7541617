// The viewer's entry point, called by main with the whole command line.
#pragma once

#include "QzWin.h"

// 1 after a normal run, 0 when the program could not start (no OpenGL), 2 when no style was
// opened (dialog cancelled, no "PolysGroup" in the scene, or a package that cannot be read).
int wWinMain(HINSTANCE instance, HINSTANCE previous, wchar_t* commandLine, int showCmd);
