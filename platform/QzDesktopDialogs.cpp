// Message boxes and file dialogs: a test script, else zenity, else a safe answer.
#include "QzDesktop.h"

#include "QzLog.h"
#include "QzUnicode.h"
#include "internal/DesktopDialogs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cwchar>
#include <fcntl.h>
#include <fnmatch.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kLogSource = "platform/QzDesktopDialogs";
constexpr int kShownLevel = 3;
constexpr int kProblemLevel = 2;
// The low four bits of a message box type choose its buttons; the icon bits lie above them and
// must not take part in the comparison.
constexpr UINT kButtonsMask = 0x0F;
constexpr std::chrono::milliseconds kPumpInterval(20);
// How long an ended dialog may take to go before it is killed.
constexpr std::chrono::milliseconds kEndGrace(1000);
// zenity prints one path; anything past this is not a path and is dropped.
constexpr std::size_t kMaxOutput = 64 * 1024;

using Filters = std::vector<std::pair<std::wstring, std::wstring>>;

// The mutex guards every other field. Dialogs work on a Snapshot rather than holding it while they
// wait.
struct DialogSettings {
    std::mutex mutex;
    // Shared, so a running script survives being replaced and keeps its own state.
    std::shared_ptr<qz::DesktopScript> script;
    void (*pump)() = nullptr;
    bool enabled = true;
};

DialogSettings& Settings()
{
    // Never destroyed: a dialog may still be asked for while the process exits.
    static DialogSettings* settings = new DialogSettings;
    return *settings;
}

// A copy taken under the lock and used without it, so a script may itself call SetDesktopScript
// without a deadlock. A change of settings takes effect from the next dialog, not in one already
// running.
struct Snapshot {
    std::shared_ptr<qz::DesktopScript> script;
    void (*pump)() = nullptr;
    bool enabled = true;
};

Snapshot TakeSnapshot()
{
    DialogSettings& settings = Settings();
    std::lock_guard<std::mutex> guard(settings.mutex);
    return {settings.script, settings.pump, settings.enabled};
}

// One value per thread, cleared when a file or folder dialog starts. After a FALSE, 0 means the
// user cancelled and anything else a failure; message boxes leave it alone.
thread_local DWORD t_lastError = 0;

void LogShown(int line, const std::string& message)
{
    if (qz::GetLogLevel() >= kShownLevel)
        qz::WriteLogRaw(message, kLogSource, line, kShownLevel);
}

void LogProblem(int line, const std::string& message)
{
    if (qz::GetLogLevel() >= kProblemLevel)
        qz::WriteLogRaw(message, kLogSource, line, kProblemLevel);
}

// Gives the first regular, executable file of that name in PATH order, or an empty string. An
// empty entry stands for the current folder: "/usr/bin::/bin" is searched as /usr/bin, then ".",
// then /bin.
std::string FindInPath(const char* name)
{
    const char* path = std::getenv("PATH");
    if (!path)
        return {};
    const std::string list = path;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        std::string folder = list.substr(start, end - start);
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        struct stat info;
        // The file type is tested too because folders usually pass the X_OK check.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == list.size())
            return {};
        start = end + 1;
    }
}

struct ProcessResult {
    bool started = false;
    int exitCode = -1; // -1 when the process did not exit normally
    // An end signal reached this program while the dialog was up: the dialog was ended and
    // its answer is a cancel, not a failure.
    bool endedBySignal = false;
    std::string output;
};

// Asks the dialog to go, then makes it go; reaps it either way.
void EndChild(pid_t pid, int& status)
{
    ::kill(pid, SIGTERM);
    // The steady clock keeps a change of the system time from stretching or cutting the grace
    // period.
    const auto deadline = std::chrono::steady_clock::now() + kEndGrace;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // An error other than an interruption means there is no such child left to wait for;
        // status then keeps its earlier value.
        if (done == pid || (done < 0 && errno != EINTR))
            return;
        ::poll(nullptr, 0, 10);
    }
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait needs no deadline. It is repeated after an
    // interruption, or the child would stay behind as a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// False at end of file or on an error; true when the pipe is merely empty for now.
bool ReadAvailable(int fd, std::string& output)
{
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            // Past the limit the bytes are still read and thrown away, so the child does not block
            // on a full pipe. With 65000 bytes held, a read of 4096 adds only 536.
            const std::size_t room = kMaxOutput - std::min(kMaxOutput, output.size());
            output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Runs the program without a shell and waits for it, calling the pump about every 20 ms
// so the caller's windows keep answering their messages.
ProcessResult RunAndPump(const std::string& program, const std::vector<std::string>& args, void (*pump)())
{
    ProcessResult result;
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child, apart from the copy made below as its
    // standard output, and out of other programs started meanwhile.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // GTK chatters on standard error; the exit status says all we use.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The child starts with nothing blocked and default handlers, whatever this program set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    // The same set serves twice: empty as the child's signal mask, then full as the list of
    // signals put back to their defaults. An ignored SIGTERM would otherwise be inherited, and
    // EndChild would have to wait out its grace period.
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // These pointers borrow from args, which must not change until the spawn returns. args[0] is
    // the name the child sees for itself, not the file that is run, and the list has to end with a
    // null.
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawnError = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The write end is already closed on this side; while it stayed open here, the read end would
    // never report end of file.
    if (spawnError != 0) {
        ::close(fds[0]);
        return result;
    }
    result.started = true;

    // The read end is made non-blocking so that ReadAvailable can empty it and return instead of
    // waiting for more.
    int readFd = fds[0];
    ::fcntl(readFd, F_SETFL, ::fcntl(readFd, F_GETFL) | O_NONBLOCK);
    using Clock = std::chrono::steady_clock;
    Clock::time_point nextPump = Clock::now() + kPumpInterval;
    int status = 0;
    bool exited = false;
    bool statusLost = false;
    // Each round looks for an end signal, pumps when due, waits for output or the next pump, and
    // then checks the child. It is the child's exit that ends the loop, not the end of its output.
    while (!exited) {
        if (qz::EndSignalCaught()) {
            EndChild(pid, status);
            result.endedBySignal = true;
            break;
        }
        Clock::time_point now = Clock::now();
        if (now >= nextPump) {
            if (pump)
                pump();
            // The pump may take long, so the time is read again: the next interval counts from its
            // end and the wait below cannot be negative.
            now = Clock::now();
            nextPump = now + kPumpInterval;
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextPump - now).count();
        pollfd watch{readFd, POLLIN, 0};
        // The cast to milliseconds rounds down, so 1 is added: a remainder of 0.4 ms would
        // otherwise give a timeout of 0 and a busy loop. Once the pipe is closed, poll gets no
        // descriptors and merely sleeps; a closed-off pipe left in the list would make it return
        // at once, every time.
        const int ready = ::poll(readFd >= 0 ? &watch : nullptr, readFd >= 0 ? 1 : 0, static_cast<int>(wait) + 1);
        // A hang-up also counts as ready, and the read then finds the end of the file. An
        // interrupted poll gives -1 and simply leads on to the check of the child.
        if (ready > 0 && !ReadAvailable(readFd, result.output)) {
            ::close(readFd);
            readFd = -1;
        }
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            exited = true;
        } else if (done < 0 && errno != EINTR) {
            // Someone else reaped it (SIGCHLD ignored): its status is lost.
            statusLost = true;
            exited = true;
        }
    }
    // A descendant may still hold the pipe: take what is there, do not wait for its end.
    if (readFd >= 0) {
        ReadAvailable(readFd, result.output);
        ::close(readFd);
    }
    // In all other cases exitCode stays -1, which ZenityAnswered takes for a failure.
    if (!statusLost && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    // Ctrl-C in the terminal reaches the whole process group, the dialog too.
    if (!statusLost && WIFSIGNALED(status) && qz::EndSignalCaught())
        result.endedBySignal = true;
    if (result.endedBySignal)
        LogShown(__LINE__, "the dialog was ended by an end signal");
    return result;
}

// zenity: 0 for OK or Yes, 1 for Cancel, No or a closed window; anything else is a failure.
bool ZenityAnswered(int line, const ProcessResult& run)
{
    if (run.started && (run.exitCode == 0 || run.exitCode == 1))
        return true;
    if (run.started)
        LogProblem(line, "zenity failed (exit status " + std::to_string(run.exitCode) + ")");
    else
        LogProblem(line, "zenity could not be started");
    return false;
}

// Used when nobody could be asked. Where there is a refusing button it is chosen, so an unanswered
// question does not count as consent; the other button sets get IDOK.
int SafeAnswer(UINT type)
{
    switch (type & kButtonsMask) {
    case MB_OKCANCEL:
        return IDCANCEL;
    case MB_YESNO:
        return IDNO;
    default:
        return IDOK;
    }
}

// Empty when the dialog failed or was ended by a signal; MessageBoxW then falls back to
// SafeAnswer. Otherwise the exit status is translated into the button of the set that was asked
// for.
std::optional<int> AskZenityBox(const std::string& zenity, const std::wstring& text, const std::wstring& caption,
                                UINT type, void (*pump)())
{
    const UINT buttons = type & kButtonsMask;
    const bool question = buttons == MB_OKCANCEL || buttons == MB_YESNO;
    std::vector<std::string> args{"zenity"};
    // A question keeps its own dialog kind whatever icon was asked for, since only that kind has
    // two buttons.
    args.push_back(question ? "--question" : (type & MB_ICONERROR) ? "--error" : "--info");
    // The text is the program's, not markup: a '<' or '&' in it must show as typed.
    args.push_back("--no-markup");
    // Option and text form one argument, so a text that begins with a dash is not read as another
    // option.
    args.push_back("--text=" + qz::WideToDisplayUtf8(text));
    if (!caption.empty())
        args.push_back("--title=" + qz::WideToDisplayUtf8(caption));
    if (buttons == MB_OKCANCEL) {
        args.push_back("--ok-label=OK");
        args.push_back("--cancel-label=Cancel");
    }
    const ProcessResult run = RunAndPump(zenity, args, pump);
    if (run.endedBySignal)
        return std::nullopt;
    if (!ZenityAnswered(__LINE__, run))
        return std::nullopt;
    if (buttons == MB_OKCANCEL)
        return run.exitCode == 0 ? IDOK : IDCANCEL;
    if (buttons == MB_YESNO)
        return run.exitCode == 0 ? IDYES : IDNO;
    // Closing a box that has only OK gives exit status 1, and that counts as OK too.
    return IDOK;
}

// Pairs of NUL-terminated description and patterns; an empty string ends the list.
Filters ParseFilters(const wchar_t* list)
{
    Filters filters;
    if (!list)
        return filters;
    const wchar_t* p = list;
    // Each step goes past a string and its NUL. "Images\0*.png;*.jpg\0\0" gives one pair: "Images"
    // and "*.png;*.jpg".
    while (*p) {
        std::wstring description = p;
        p += description.size() + 1;
        if (!*p)
            break; // a description without patterns ends the list
        std::wstring patterns = p;
        p += patterns.size() + 1;
        filters.emplace_back(std::move(description), std::move(patterns));
    }
    return filters;
}

// Cuts at semicolons, trims spaces and drops empty parts: "*.png; *.jpg;;" gives "*.png" and
// "*.jpg".
std::vector<std::wstring> SplitPatterns(const std::wstring& patterns)
{
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    // The last part ends at the size of the string, which puts start one past it and ends the
    // loop; an empty string makes one round and yields nothing.
    while (start <= patterns.size()) {
        const std::size_t end = std::min(patterns.find(L';', start), patterns.size());
        std::wstring part = patterns.substr(start, end - start);
        const std::size_t first = part.find_first_not_of(L' ');
        const std::size_t last = part.find_last_not_of(L' ');
        if (first != std::wstring::npos)
            parts.push_back(part.substr(first, last - first + 1));
        start = end + 1;
    }
    return parts;
}

std::wstring FileName(const std::wstring& path)
{
    const std::size_t slash = path.rfind(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Looks at the last part of the path alone, so a dot in a folder name does not count. Nor does a
// leading dot: ".profile" has no extension, while "a.txt" has one.
bool HasExtension(const std::wstring& path)
{
    const std::wstring name = FileName(path);
    const std::size_t dot = name.rfind(L'.');
    return dot != std::wstring::npos && dot > 0;
}

bool FilterMatches(const std::wstring& patterns, const std::string& name)
{
    for (const std::wstring& pattern : SplitPatterns(patterns)) {
        // Catch-all patterns say nothing about which filter was picked.
        if (pattern == L"*" || pattern == L"*.*")
            continue;
        // Case is ignored, so "PHOTO.JPG" fits "*.jpg".
        if (::fnmatch(wide2utf(pattern).c_str(), name.c_str(), FNM_CASEFOLD) == 0)
            return true;
    }
    return false;
}

// zenity does not say which filter was active: take the one the chosen file fits,
// preferring the filter the program asked for.
int MatchFilter(const Filters& filters, const std::wstring& path, int asked)
{
    const std::string name = wide2utf(FileName(path));
    // Filter numbers start at 1 and 0 means none was asked for, so the range is checked before 1
    // is taken off for the index.
    if (asked >= 1 && static_cast<std::size_t>(asked) <= filters.size() &&
        FilterMatches(filters[static_cast<std::size_t>(asked - 1)].second, name))
        return asked;
    // With "*.png" asked for as filter 1 and "*.jpg" as filter 2, choosing "a.jpg" gives 2. When
    // nothing fits, the number asked for stands, or 1 if there was none.
    for (std::size_t i = 0; i < filters.size(); ++i)
        if (FilterMatches(filters[i].second, name))
            return static_cast<int>(i + 1);
    return asked >= 1 ? asked : 1;
}

// What the dialog starts on. The folder gets a closing slash so that it is opened rather than
// taken for a file name: "/data" and "a.png" give "/data/a.png". A name that is already an
// absolute path replaces the folder, and picking a folder ignores the name.
std::wstring InitialSelection(const qz::DesktopRequest& request)
{
    std::wstring folder = request.initialFolder;
    if (!folder.empty() && folder.back() != L'/')
        folder += L'/';
    if (request.kind == qz::DesktopRequest::Kind::PickFolder || request.initialName.empty())
        return folder;
    if (request.initialName.front() == L'/')
        return request.initialName;
    return folder + request.initialName;
}

std::string ZenityFilter(const std::pair<std::wstring, std::wstring>& filter)
{
    // zenity ends the name at the first '|'.
    std::wstring name = filter.first;
    for (wchar_t& c : name)
        if (c == L'|')
            c = L'/';
    // zenity separates patterns by spaces: "Images" with "*.png;*.jpg" becomes
    // "--file-filter=Images | *.png *.jpg".
    std::wstring patterns;
    for (const std::wstring& pattern : SplitPatterns(filter.second))
        patterns += (patterns.empty() ? L"" : L" ") + pattern;
    return "--file-filter=" + wide2utf(name) + " | " + wide2utf(patterns);
}

// Neither confirmed nor failed means cancelled. The callers turn failed into an error code, but a
// cancel leaves that code at 0.
struct Choice {
    bool confirmed = false;
    bool failed = false;
    std::wstring path;
    int filterIndex = 0;
};

Choice AskZenityFile(const std::string& zenity, const qz::DesktopRequest& request, bool overwritePrompt,
                     void (*pump)())
{
    using Kind = qz::DesktopRequest::Kind;
    std::vector<std::string> args{"zenity", "--file-selection"};
    if (request.kind == Kind::SaveFile) {
        args.push_back("--save");
        if (overwritePrompt)
            args.push_back("--confirm-overwrite");
    }
    if (request.kind == Kind::PickFolder)
        args.push_back("--directory");
    if (!request.caption.empty())
        args.push_back("--title=" + qz::WideToDisplayUtf8(request.caption));
    const std::wstring initial = InitialSelection(request);
    if (!initial.empty())
        args.push_back("--filename=" + wide2utf(initial));
    if (request.kind != Kind::PickFolder) {
        // zenity starts on its first filter: put the asked one there.
        const std::size_t asked = static_cast<std::size_t>(request.filterIndex);
        // An index of 0 or past the end puts no filter first, and a negative one has become a huge
        // unsigned number that fails the same test. Three filters with the second asked for are
        // passed in the order 2, 1, 3.
        if (asked >= 1 && asked <= request.filters.size())
            args.push_back(ZenityFilter(request.filters[asked - 1]));
        for (std::size_t i = 0; i < request.filters.size(); ++i)
            if (i + 1 != asked)
                args.push_back(ZenityFilter(request.filters[i]));
    }

    Choice choice;
    ProcessResult run = RunAndPump(zenity, args, pump);
    // Still a default Choice here, so an end signal reads as a cancel.
    if (run.endedBySignal)
        return choice;
    if (!ZenityAnswered(__LINE__, run)) {
        choice.failed = true;
        return choice;
    }
    if (run.exitCode != 0)
        return choice;
    // Only the one newline zenity adds is removed, because a file name may itself end in one.
    if (!run.output.empty() && run.output.back() == '\n')
        run.output.pop_back();
    if (run.output.empty()) {
        LogProblem(__LINE__, "zenity confirmed a file dialog without a path");
        choice.failed = true;
        return choice;
    }
    choice.confirmed = true;
    choice.path = qz::PathToWide(run.output);
    // The number refers to the caller's order of filters, not to the order on the command line.
    choice.filterIndex = MatchFilter(request.filters, choice.path, request.filterIndex);
    return choice;
}

// Without a script or a desktop the dialog is cancelled.
Choice AskForPath(const qz::DesktopRequest& request, bool overwritePrompt)
{
    const Snapshot settings = TakeSnapshot();
    // The script is asked before enabled is looked at, so it answers even when desktop dialogs are
    // switched off.
    if (settings.script && *settings.script) {
        const qz::DesktopAnswer answer = (*settings.script)(request);
        Choice choice;
        choice.confirmed = answer.confirmed;
        choice.path = answer.path;
        choice.filterIndex = answer.filterIndex;
        return choice;
    }
    if (settings.enabled) {
        const std::string zenity = FindInPath("zenity");
        if (!zenity.empty())
            return AskZenityFile(zenity, request, overwritePrompt, settings.pump);
    }
    return {};
}

// capacity counts characters including the closing NUL, so a buffer of 260 takes a path of 259.
// When the path does not fit, the buffer is left untouched and the error is set.
BOOL StorePath(const std::wstring& path, wchar_t* buffer, DWORD capacity)
{
    if (path.size() + 1 > capacity) {
        t_lastError = FNERR_BUFFERTOOSMALL;
        return FALSE;
    }
    path.copy(buffer, path.size());
    buffer[path.size()] = L'\0';
    return TRUE;
}

// Common path of the open and save dialogs: checks the structure, copies it into a DesktopRequest,
// asks, and writes the path and filter number back. lpstrFile is both input, the suggested name,
// and output.
BOOL RunFileDialog(OPENFILENAMEW* ofn, qz::DesktopRequest::Kind kind)
{
    t_lastError = 0;
    if (!ofn || !ofn->lpstrFile || ofn->nMaxFile == 0) {
        t_lastError = CDERR_DIALOGFAILURE;
        return FALSE;
    }
    qz::DesktopRequest request;
    request.kind = kind;
    request.owner = ofn->hwndOwner;
    request.caption = ofn->lpstrTitle ? ofn->lpstrTitle : L"";
    request.filters = ParseFilters(ofn->lpstrFilter);
    request.filterIndex = static_cast<int>(ofn->nFilterIndex);
    request.initialFolder = ofn->lpstrInitialDir ? ofn->lpstrInitialDir : L"";
    // The length is bounded by the buffer, so a suggested name without a closing NUL is not read
    // past its end.
    request.initialName.assign(ofn->lpstrFile, wcsnlen(ofn->lpstrFile, ofn->nMaxFile));
    // A leading dot is dropped because one is added with the extension later: both "txt" and
    // ".txt" turn "notes" into "notes.txt".
    if (ofn->lpstrDefExt)
        request.defaultExtension = ofn->lpstrDefExt[0] == L'.' ? ofn->lpstrDefExt + 1 : ofn->lpstrDefExt;
    const bool save = kind == qz::DesktopRequest::Kind::SaveFile;
    LogShown(__LINE__, std::string(save ? "Save file dialog: " : "Open file dialog: ") + qz::Printable(request.caption));

    // The flag may be set for an open dialog as well; AskZenityFile heeds it only when saving.
    const Choice choice = AskForPath(request, (ofn->Flags & OFN_OVERWRITEPROMPT) != 0);
    if (choice.failed) {
        t_lastError = CDERR_DIALOGFAILURE;
        return FALSE;
    }
    // A cancel returns FALSE with the error still 0, which is how the caller tells it from a
    // failure.
    if (!choice.confirmed || choice.path.empty())
        return FALSE;
    std::wstring path = choice.path;
    if (save && !request.defaultExtension.empty() && !HasExtension(path))
        path += L"." + request.defaultExtension;
    // Stored before the filter number is written, so a path that is too long leaves the caller's
    // structure as it was.
    if (!StorePath(path, ofn->lpstrFile, ofn->nMaxFile)) {
        LogProblem(__LINE__, "the chosen path does not fit the dialog's buffer of " + std::to_string(ofn->nMaxFile) +
                                 " characters: " + qz::Printable(wide2utf(path)));
        return FALSE;
    }
    // A script may answer with 0 or less, which keeps the filter number the caller passed in.
    if (choice.filterIndex > 0)
        ofn->nFilterIndex = static_cast<DWORD>(choice.filterIndex);
    return TRUE;
}

} // namespace

// Asks the script, then zenity, and falls back to SafeAnswer when there is neither or zenity gives
// no usable answer. Null text or caption is shown as empty. The call blocks until there is an
// answer, while the pump keeps running during a zenity dialog.
int MessageBoxW(HWND owner, const wchar_t* text, const wchar_t* caption, UINT type)
{
    const std::wstring body = text ? text : L"";
    const std::wstring title = caption ? caption : L"";
    // Also where the text reaches the user when there is no desktop.
    LogShown(__LINE__, "Message box [" + qz::Printable(title) + "]: " + qz::Printable(body));

    const Snapshot settings = TakeSnapshot();
    if (settings.script && *settings.script) {
        qz::DesktopRequest request;
        request.kind = qz::DesktopRequest::Kind::MessageBox;
        request.owner = owner;
        request.text = body;
        request.caption = title;
        request.type = type;
        return (*settings.script)(request).button;
    }
    if (settings.enabled) {
        const std::string zenity = FindInPath("zenity");
        if (!zenity.empty())
            if (const std::optional<int> button = AskZenityBox(zenity, body, title, type, settings.pump))
                return *button;
    }
    return SafeAnswer(type);
}

BOOL GetOpenFileNameW(OPENFILENAMEW* ofn) { return RunFileDialog(ofn, qz::DesktopRequest::Kind::OpenFile); }

BOOL GetSaveFileNameW(OPENFILENAMEW* ofn) { return RunFileDialog(ofn, qz::DesktopRequest::Kind::SaveFile); }

DWORD CommDlgExtendedError() { return t_lastError; }

// Takes the same route as the file dialogs and reports errors the same way, through
// CommDlgExtendedError. path is written only on success.
BOOL PickFolderDialog(HWND owner, const wchar_t* title, const wchar_t* initialFolder, wchar_t* path, DWORD capacity)
{
    t_lastError = 0;
    if (!path || capacity == 0) {
        t_lastError = CDERR_DIALOGFAILURE;
        return FALSE;
    }
    qz::DesktopRequest request;
    request.kind = qz::DesktopRequest::Kind::PickFolder;
    request.owner = owner;
    request.caption = title ? title : L"";
    request.initialFolder = initialFolder ? initialFolder : L"";
    LogShown(__LINE__, "Folder dialog: " + qz::Printable(request.caption));

    const Choice choice = AskForPath(request, false);
    if (choice.failed) {
        t_lastError = CDERR_DIALOGFAILURE;
        return FALSE;
    }
    if (!choice.confirmed || choice.path.empty())
        return FALSE;
    std::wstring folder = choice.path;
    // Closing slashes go, but the root stays: "/data/pics/" becomes "/data/pics" and "/" is kept.
    while (folder.size() > 1 && folder.back() == L'/')
        folder.pop_back();
    if (!StorePath(folder, path, capacity)) {
        LogProblem(__LINE__, "the chosen folder does not fit the dialog's buffer of " + std::to_string(capacity) +
                                 " characters: " + qz::Printable(wide2utf(folder)));
        return FALSE;
    }
    return TRUE;
}

namespace qz {

void SetDesktopScript(DesktopScript script)
{
    std::shared_ptr<DesktopScript> replacement;
    // An empty function leaves replacement null, which after the swap means no script.
    if (script)
        replacement = std::make_shared<DesktopScript>(std::move(script));
    DialogSettings& settings = Settings();
    {
        std::lock_guard<std::mutex> guard(settings.mutex);
        settings.script.swap(replacement);
    }
    // The old script (now in replacement) is released outside the lock: its captures may do anything.
}

namespace internal {

// The pump runs on the thread that waits for the dialog, between polls and without the settings
// lock. Null means waiting without pumping.
void SetDialogWaitPump(void (*pump)())
{
    DialogSettings& settings = Settings();
    std::lock_guard<std::mutex> guard(settings.mutex);
    settings.pump = pump;
}

// When off, zenity is not even looked for: message boxes give SafeAnswer and path dialogs are
// cancelled, unless a script is set.
void SetDesktopDialogsEnabled(bool enabled)
{
    DialogSettings& settings = Settings();
    std::lock_guard<std::mutex> guard(settings.mutex);
    settings.enabled = enabled;
}

} // namespace internal
} // namespace qz
