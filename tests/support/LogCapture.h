// Captures the log lines written while it lives, and keeps them off standard error.
#pragma once

#include "QzLog.h"

#include <mutex>
#include <string>
#include <vector>

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<qz::LogLine> Lines() const;
    // The messages alone, in order.
    std::vector<std::string> Messages() const;

private:
    mutable std::mutex m_mutex;
    std::vector<qz::LogLine> m_lines;
    int m_sinkId;
};
