/*
 * Registers a sink that appends each line to a list under a mutex, so that lines can be read while
 * other threads write them.
 */
#include "LogCapture.h"

LogCapture::LogCapture()
{
    m_sinkId = qz::AddLogSink([this](const qz::LogLine& line) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.push_back(line);
    });
    qz::SetLogToStandardOutputs(false);
}

LogCapture::~LogCapture()
{
    // The sink uses this object, so it is removed before the members are destroyed.
    qz::RemoveLogSink(m_sinkId);
    qz::SetLogToStandardOutputs(true);
}

std::vector<qz::LogLine> LogCapture::Lines() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_lines;
}

std::vector<std::string> LogCapture::Messages() const
{
    std::vector<std::string> messages;
    for (const auto& line : Lines())
        messages.push_back(line.message);
    return messages;
}
