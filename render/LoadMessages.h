// What image loads tell the user. A load that runs short on every one of its many textures
// would otherwise bring up one box per texture, one after another.
#pragma once

// Any thread. The first time a text comes in a load it is shown: on the main thread at once,
// from another thread through the main thread's message queue. Later times in the same load
// are only counted, in a log line each.
void ShowOncePerLoad(const wchar_t* text);

// A new load begins: every text is shown again the next time it comes. Main thread.
void BeginLoadMessages();
