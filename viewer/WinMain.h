// The viewer's entry point, called by main with the whole command line.
#pragma once

#include "QzWin.h"

// 1 after a normal run, 0 when the program could not start.
int wWinMain(HINSTANCE instance, HINSTANCE previous, wchar_t* commandLine, int showCmd);
