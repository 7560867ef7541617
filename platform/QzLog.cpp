/*
 * Formats log lines and hands each one to the registered sinks, then to standard error and an
 * optional file, and separately turns arbitrary text into printable text. The shared state sits in
 * one Logger, created on first use: writing, the sink functions and the output switch hold its
 * mutex, while the level is an atomic used without it. WriteLogRaw does not escape what it gets,
 * so a caller passes names through Printable while building the message. Printable walks its input
 * one UTF-8 sequence at a time and touches none of the Logger's state.
 */
#include "QzLog.h"

#include "QzUnicode.h"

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
    // The whole text must be a number from 0 to 1000: "12x" stops at the x and falls back to 3. A
    // value too large for long is clamped by strtol and then fails the range test.
    if (*end != '\0' || value < 0 || value > 1000)
        return kDefaultLogLevel;
    return static_cast<int>(value);
}

struct Logger {
    // Guards the sinks, the next id and the output switch. It is not recursive, so a sink must not
    // log or add or remove sinks itself.
    std::mutex mutex;
    std::atomic<int> level{ReadLevelSetting()};
    // Ordered by id, so sinks run in the order they were added.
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
    // A std::string must not be built from a null pointer, hence the empty string for a missing
    // source file.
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
    // A message that brings its own line end does not get a second one.
    if (text.empty() || text.back() != '\n')
        text += '\n';
    if (std::fputs(text.c_str(), stderr) >= 0)
        written = true;
    // The variable is read and the file reopened for each line. This happens under the lock, so
    // lines from different threads do not mix.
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
    // WriteLogRaw calls sinks under this same lock, so once this returns the sink is no longer
    // running. An unknown id changes nothing.
    logger.sinks.erase(id);
}

namespace {

// The length of the UTF-8 sequence at text[i] and its code point; 0 when the bytes there are
// no well-formed sequence.
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t& point)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        point = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        least = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is malformed; this test also keeps the loop below
    // within bounds.
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = value << 6 | (byte(i + k) & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 gives 0, below 0x800), surrogates and values past the
    // Unicode range, such as F4 90 80 80.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    point = value;
    return length;
}

bool NeedsEscape(char32_t point)
{
    return point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == 0x2028 || point == 0x2029 ||
           (point >= 0x202A && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

} // namespace

std::string Printable(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    char escape[16];
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t point = 0;
        const std::size_t length = DecodeUtf8(utf8, i, point);
        if (length == 0) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(utf8[i]));
            out += escape;
            // Skips just the bad byte, so decoding picks up again at the next one: E2 followed by
            // "A" prints as \xe2A.
            ++i;
            continue;
        }
        if (!NeedsEscape(point)) {
            out.append(utf8.data() + i, length);
        } else if (point == '\n') {
            out += "\\n";
        } else if (point == '\r') {
            out += "\\r";
        } else if (point == '\t') {
            out += "\\t";
        } else if (point < 0x80) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(point));
            out += escape;
        } else {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(point));
            out += escape;
        }
        i += length;
    }
    return out;
}

std::string Printable(const std::wstring& wide)
{
    return Printable(wide2utf(wide));
}

void SetLogToStandardOutputs(bool enabled)
{
    Logger& logger = TheLogger();
    std::lock_guard<std::mutex> guard(logger.mutex);
    logger.standardOutputs = enabled;
}

} // namespace qz
