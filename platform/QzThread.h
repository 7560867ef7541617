// The main thread: the thread that ran the program's static initialisers.
#pragma once

#include <thread>

bool IsMainThread();
std::thread::id GetMainThreadId();
