#include "QzThread.h"

namespace {
// Dynamic initialisation runs on the thread that starts the process.
const std::thread::id kMainThreadId = std::this_thread::get_id();
} // namespace

bool IsMainThread() { return std::this_thread::get_id() == kMainThreadId; }

std::thread::id GetMainThreadId() { return kMainThreadId; }
