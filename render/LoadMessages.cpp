#include "LoadMessages.h"

#include "ShowMessage.h"

#include "TextFormat.h"

#include "QzLog.h"
#include "QzThread.h"
#include "QzUnicode.h"

#include <map>
#include <mutex>
#include <string>

namespace {

constexpr const char* kLogSource = "LoadMessages";
// At the default level: the log has every time, even those the user is not shown.
constexpr int kLogLevel = 2;

struct LoadCounts {
    std::mutex mutex;
    std::map<std::wstring, long long> times;
};

// Never destroyed: a decode may still report while the program ends.
LoadCounts& Counts()
{
    static LoadCounts* counts = new LoadCounts();
    return *counts;
}

} // namespace

void ShowOncePerLoad(const wchar_t* text)
{
    const std::wstring said = text ? text : L"";
    long long times = 0;
    {
        LoadCounts& counts = Counts();
        std::lock_guard<std::mutex> lock(counts.mutex);
        times = ++counts.times[said];
    }
    if (qz::GetLogLevel() >= kLogLevel)
        qz::WriteLogRaw(FormatA("%s (%lld in this load%s)", wide2utf(said), times, times > 1 ? ", not shown again" : ""),
                        kLogSource, __LINE__, kLogLevel);
    if (times > 1)
        return;
    if (IsMainThread())
        ShowMessage(said.c_str());
    else
        PostAsyncMessageBox(said);
}

void BeginLoadMessages()
{
    LoadCounts& counts = Counts();
    std::lock_guard<std::mutex> lock(counts.mutex);
    counts.times.clear();
}
