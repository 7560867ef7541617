#include "QzLog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace qz {
namespace {

constexpr int kDefaultLogLevel = 3;

int ReadLevelSetting()
{
    const char* text = std::getenv("QZ_LOG_LEVEL");
    if (!text || !*text)
        return kDefaultLogLevel;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 0 || value > 1000)
        return kDefaultLogLevel;
    return static_cast<int>(value);
}

struct Logger {
    std::mutex mutex;
    std::atomic<int> level{ReadLevelSetting()};
    std::map<int, LogSink> sinks;
    int nextSinkId = 1;
    bool standardOutputs = true;
};

Logger& TheLogger()
{
    // Never destroyed: exit-time destructors may still log.
    static Logger* logger = new Logger;
    return *logger;
}

} // namespace

int WriteLogRaw(std::string message, const char* sourceFile, int line, int level)
{
    Logger& logger = TheLogger();
    LogLine entry{std::move(message), sourceFile ? sourceFile : "", line, level};
    std::lock_guard<std::mutex> guard(logger.mutex);
    bool written = false;
    for (auto& sink : logger.sinks) {
        sink.second(entry);
        written = true;
    }
    if (!logger.standardOutputs)
        return written ? 0 : -1;

    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "qz[%d] ", entry.level);
    std::string text = prefix + entry.sourceFile + ":" + std::to_string(entry.line) + ": " + entry.message;
    if (text.empty() || text.back() != '\n')
        text += '\n';
    if (std::fputs(text.c_str(), stderr) >= 0)
        written = true;
    if (const char* path = std::getenv("QZ_LOG_FILE"); path && *path) {
        if (FILE* file = std::fopen(path, "a")) {
            if (std::fputs(text.c_str(), file) >= 0)
                written = true;
            std::fclose(file);
        }
    }
    return written ? 0 : -1;
}

int GetLogLevel() { return TheLogger().level.load(std::memory_order_relaxed); }

void SetLogLevel(int level) { TheLogger().level.store(level, std::memory_order_relaxed); }

int AddLogSink(LogSink sink)
{
    Logger& logger = TheLogger();
    std::lock_guard<std::mutex> guard(logger.mutex);
    int id = logger.nextSinkId++;
    logger.sinks.emplace(id, std::move(sink));
    return id;
}

void RemoveLogSink(int id)
{
    Logger& logger = TheLogger();
    std::lock_guard<std::mutex> guard(logger.mutex);
    logger.sinks.erase(id);
}

void SetLogToStandardOutputs(bool enabled)
{
    Logger& logger = TheLogger();
    std::lock_guard<std::mutex> guard(logger.mutex);
    logger.standardOutputs = enabled;
}

} // namespace qz
