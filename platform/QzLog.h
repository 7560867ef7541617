// The program's logger. A caller hands a message to WriteLogRaw only when
// GetLogLevel() is at least the message's level.
#pragma once

#include <functional>
#include <string>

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

} // namespace qz
