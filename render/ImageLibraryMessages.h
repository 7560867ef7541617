// The image libraries print their complaints on standard error; this sends them to the
// program's log instead, below the default level, so a normal run stays quiet.
#pragma once

// The log level of the libraries' messages: shown only when the log is asked for more than
// the default.
constexpr int kImageLibraryLogLevel = 5;

// Once at start-up, on the main thread, before the first image is read.
void RouteImageLibraryMessages();
