#include "ImageLibraryMessages.h"

#include "QzLog.h"

#include <opencv2/core/utils/logger.hpp>
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

constexpr const char* kLogSource = "ImageLibraryMessages";
constexpr std::size_t kMaxMessageBytes = 1024;

void LogTiffMessage(const char* kind, const char* module, const char* format, va_list args)
{
    if (qz::GetLogLevel() < kImageLibraryLogLevel)
        return;
    char text[kMaxMessageBytes];
    std::vsnprintf(text, sizeof text, format ? format : "", args);
    std::string line = std::string("libtiff ") + kind + ": ";
    if (module && *module)
        line += std::string(module) + ": ";
    line += text;
    qz::WriteLogRaw(line, kLogSource, __LINE__, kImageLibraryLogLevel);
}

void TiffError(const char* module, const char* format, va_list args) { LogTiffMessage("error", module, format, args); }

void TiffWarning(const char* module, const char* format, va_list args)
{
    LogTiffMessage("warning", module, format, args);
}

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
