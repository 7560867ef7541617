// The program's logger. A caller hands a message to WriteLogRaw only when
// GetLogLevel() is at least the message's level.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qz {

struct LogLine {
    std::string message;
    std::string sourceFile;
    int line = 0;
    int level = 0;
};

// Writes one line to standard error and, when QZ_LOG_FILE names a file, appends it there.
// Returns 0 on success, -1 when no destination took the line.
int WriteLogRaw(std::string message, const char* sourceFile, int line, int level);

// The level comes from QZ_LOG_LEVEL (an integer) and is 3 when unset or unreadable.
int GetLogLevel();
void SetLogLevel(int level);

// Sinks see every line WriteLogRaw takes (tests capture lines with them).
// Returns an id for RemoveLogSink. Sinks run under the logger's lock: keep them short.
using LogSink = std::function<void(const LogLine&)>;
int AddLogSink(LogSink sink);
void RemoveLogSink(int id);
// While set, lines go only to the sinks (tests keep standard error quiet with it).
void SetLogToStandardOutputs(bool enabled);

// A name or path read from a file, the command line or the environment, fit to be printed in
// a log line or on standard error: control characters (C0, DEL, C1), line and paragraph
// separators, bidirectional overrides and bytes that are no UTF-8 are written as escapes
// (\n, \t, \r, \xHH, \uHHHH), so that a name can neither start a line of its own nor drive
// the terminal. Everything else, backslashes included, stays as it is.
std::string Printable(std::string_view utf8);
std::string Printable(const std::wstring& wide);

} // namespace qz
