#include "ImageLibraryMessages.h"

#include "QzLog.h"

#include <opencv2/core/utils/logger.hpp>
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kLogSource = "ImageLibraryMessages";
constexpr std::size_t kMaxMessageBytes = 1024;

thread_local ImageLibraryMessageScope* t_scope = nullptr;

void LogTiffMessage(bool error, const char* module, const char* format, va_list args)
{
    // The metadata reader looks up tags libtiff does not know, and each lookup is an error;
    // such errors say nothing of the file, so they stay with the log as warnings do.
    if (error && module && std::strcmp(module, "TIFFFieldWithTag") == 0)
        error = false;
    // Warnings stay with the log: the metadata reader warns of every tag a file lacks.
    if (!error && qz::GetLogLevel() < kImageLibraryLogLevel)
        return;
    char text[kMaxMessageBytes];
    std::vsnprintf(text, sizeof text, format ? format : "", args);
    std::string said;
    if (module && *module)
        said = std::string(module) + ": ";
    said += text;
    const std::string line = std::string(error ? "libtiff error: " : "libtiff warning: ") + said;
    if (error && ImageLibraryMessageScope::Keep({line, "TIFF: " + said, kLogSource, __LINE__}))
        return;
    if (qz::GetLogLevel() >= kImageLibraryLogLevel)
        qz::WriteLogRaw(qz::Printable(line), kLogSource, __LINE__, kImageLibraryLogLevel);
}

void TiffError(const char* module, const char* format, va_list args) { LogTiffMessage(true, module, format, args); }

void TiffWarning(const char* module, const char* format, va_list args) { LogTiffMessage(false, module, format, args); }

} // namespace

void RouteImageLibraryMessages()
{
    // OpenCV has no message callback to hand over; it keeps quiet unless the log asks for
    // the libraries' messages.
    cv::utils::logging::setLogLevel(qz::GetLogLevel() >= kImageLibraryLogLevel
                                        ? cv::utils::logging::LOG_LEVEL_WARNING
                                        : cv::utils::logging::LOG_LEVEL_SILENT);
    // FreeImage reads TIFF files through the shared libtiff and its handlers; the tag
    // lookups of its metadata reader complain about every tag a file lacks.
    TIFFSetErrorHandler(TiffError);
    TIFFSetWarningHandler(TiffWarning);
}

ImageLibraryMessageScope::ImageLibraryMessageScope() : m_outer(t_scope)
{
    t_scope = this;
}

ImageLibraryMessageScope::~ImageLibraryMessageScope()
{
    t_scope = m_outer;
}

bool ImageLibraryMessageScope::Keep(Message message)
{
    ImageLibraryMessageScope* scope = t_scope;
    if (!scope)
        return false;
    std::vector<Message>& kept = scope->m_messages;
    const bool repeated =
        std::any_of(kept.begin(), kept.end(), [&](const Message& m) { return m.line == message.line; });
    if (repeated)
        return true;
    // A damaged file can make a decoder complain once per segment: the first few tell why.
    if (kept.size() >= kMaxKeptMessages) {
        ++scope->m_more;
        return true;
    }
    for (std::string* text : {&message.line, &message.said})
        if (text->size() > kMaxMessageBytes)
            text->resize(kMaxMessageBytes);
    kept.push_back(std::move(message));
    return true;
}

std::string ImageLibraryMessageScope::Said() const
{
    std::string said;
    for (const Message& m : m_messages) {
        if (!said.empty())
            said += "; ";
        said += m.said;
    }
    if (m_more > 0)
        said += "; " + std::to_string(m_more) + " more";
    return said;
}

void ImageLibraryMessageScope::Log(const std::string& subject) const
{
    if (qz::GetLogLevel() < kImageLibraryLogLevel)
        return;
    for (const Message& m : m_messages)
        qz::WriteLogRaw(qz::Printable(m.line) + " (" + subject + ")", m.source, m.sourceLine, kImageLibraryLogLevel);
}
