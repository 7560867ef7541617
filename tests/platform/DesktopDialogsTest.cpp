/*
 * Exercises message boxes, file dialogs and the folder picker through the Win32-style calls, on
 * two paths. A test either installs a desktop script, which receives each request and supplies the
 * answer in-process, or puts a fake zenity program first in PATH and checks the arguments it got
 * and how its output and exit code are turned into results. The script, the wait pump, the enabled
 * flag and the log level are process-wide settings, so the fixture resets them around each test.
 * The later tests cover threads, the wait pump and signals that arrive while a dialog is open.
 */
#include "QzDesktop.h"

#include "LogCapture.h"
#include "QzLog.h"
#include "TempDir.h"
#include "internal/DesktopDialogs.h"
#include "internal/WinCoreState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Filters = std::vector<std::pair<std::wstring, std::wstring>>;

// A made-up handle that the tests only pass along and compare with the owner in a request.
HWND FakeWindow() { return reinterpret_cast<HWND>(static_cast<uintptr_t>(0x5150)); }

// A filter list with exactly its own characters on the heap, so reading past the final
// double NUL is caught.
template <std::size_t N>
std::vector<wchar_t> List(const wchar_t (&text)[N])
{
    // N counts the NUL the compiler adds to a literal, so N - 1 drops it and keeps the written
    // ones. L"QZM Files\0*.qzm\0\0" gives 9 + 1 + 5 + 1 + 1 = 17 characters, ending in exactly two
    // NULs.
    return std::vector<wchar_t>(text, text + N - 1);
}

// Each test starts with no script, no wait pump and dialogs enabled. A test may change these
// freely without undoing it, because TearDown puts them back even when an assertion ends the test
// early.
class DesktopDialogsTest : public testing::Test {
protected:
    // Keeps the dialogs' log lines off standard error; tests that check them look here.
    LogCapture m_log;
    // Read while the fixture is constructed, before the test body can change the level, so that
    // TearDown can restore it.
    int m_logLevel = qz::GetLogLevel();

    void SetUp() override
    {
        qz::SetDesktopScript({});
        qz::internal::SetDialogWaitPump(nullptr);
        qz::internal::SetDesktopDialogsEnabled(true);
    }
    // Leave no real dialog behind for the tests that run after these.
    void TearDown() override
    {
        qz::SetDesktopScript({});
        qz::internal::SetDialogWaitPump(nullptr);
        qz::internal::SetDesktopDialogsEnabled(false);
        qz::SetLogLevel(m_logLevel);
    }
};

// Replaces PATH for the life of the object and restores it afterwards. The environment belongs to
// the whole process, so create and destroy this while no other thread is reading it.
class ScopedPath {
public:
    // With keepRest false, PATH holds the folder alone.
    ScopedPath(const std::string& folder, bool keepRest)
    {
        const char* old = std::getenv("PATH");
        // Remembers whether PATH existed at all, since restoring an unset variable as an empty one
        // would be a different state.
        m_had = old != nullptr;
        // A copy is needed because the setenv below may invalidate the pointer that getenv
        // returned.
        m_old = old ? old : "";
        // The folder goes in front, so a zenity in it is found before one installed on the
        // machine. The rest of PATH stays, so the fake script can still find cat and sleep.
        const std::string value = keepRest ? folder + ":" + m_old : folder;
        setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath()
    {
        if (m_had)
            setenv("PATH", m_old.c_str(), 1);
        else
            unsetenv("PATH");
    }
    // A copy would restore PATH a second time, possibly after another object had changed it.
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

private:
    bool m_had = false;
    std::string m_old;
};

// A shell script named zenity that records its arguments, prints a given text and exits.
class FakeZenity {
public:
    explicit FakeZenity(const TempDir& dir) : m_dir(dir.Path()) {}

    // Sets up the next run and forgets the previous one. With slow, the script pauses 0.2 s after
    // recording its arguments and before printing, which keeps the dialog open for a while. The
    // assertions inside leave only this function, so the calling test carries on after a failure
    // here.
    void Prepare(const std::string& output, int exitCode, bool slow = false)
    {
        // Without this, Ran() and Args() could report a run from before this call.
        std::remove((m_dir + "args").c_str());
        WriteText(m_dir + "output", output);
        // Each argument is written with a NUL after it, the one character an argument can't
        // contain, so spaces, quotes and newlines survive. The output is printed from a file of
        // its own, which saves quoting it for the shell.
        const std::string script = "#!/bin/sh\n"
                                   "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                                   m_dir + "args'\n" + (slow ? "sleep 0.2\n" : "") + "cat '" + m_dir +
                                   "output'\n"
                                   "exit " +
                                   std::to_string(exitCode) + "\n";
        // Renamed into place: rewriting a program that just ran can fail with ETXTBSY.
        WriteText(m_dir + "zenity.new", script);
        // Made executable under the temporary name, so the final name never refers to a file that
        // can't be run.
        ASSERT_EQ(chmod((m_dir + "zenity.new").c_str(), 0755), 0);
        ASSERT_EQ(std::rename((m_dir + "zenity.new").c_str(), (m_dir + "zenity").c_str()), 0);
    }

    // The script's redirection creates the file even when there are no arguments, and Prepare
    // deletes it, so its presence means the script ran since then.
    bool Ran() const { return std::ifstream(m_dir + "args").good(); }

    // Without argv[0].
    std::vector<std::string> Args() const
    {
        std::ifstream in(m_dir + "args", std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)), {});
        std::vector<std::string> args;
        std::size_t start = 0;
        // Cuts the text at each NUL: "--info\0--text=a b\0" gives "--info" and "--text=a b". Empty
        // arguments are kept, and a missing file reads as empty text and gives an empty list.
        for (std::size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
            args.push_back(all.substr(start, end - start));
        return args;
    }

    // Keeps the order in which the arguments were passed, which the filter checks depend on. An
    // argument shorter than the prefix simply doesn't match.
    std::vector<std::string> ArgsStartingWith(const std::string& prefix) const
    {
        std::vector<std::string> found;
        for (const std::string& arg : Args())
            if (arg.compare(0, prefix.size(), prefix) == 0)
                found.push_back(arg);
        return found;
    }

private:
    static void WriteText(const std::string& path, const std::string& text)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    // File names are appended directly, so the path has to end in a slash.
    std::string m_dir;
};

// An OPENFILENAMEW together with the buffer it points to. Don't copy one: the copy's lpstrFile
// would still point into the buffer of the original.
struct FileDialog {
    std::vector<wchar_t> buffer;
    OPENFILENAMEW ofn;

    // The capacity counts wchar_t units including the terminator, and initial must be shorter than
    // that, as the copy checks nothing. The terminator comes from the NUL fill: L"old" with
    // capacity 8 leaves five NULs behind it.
    explicit FileDialog(const std::wstring& initial, DWORD capacity = 260) : buffer(capacity, L'\0')
    {
        initial.copy(buffer.data(), initial.size());
        ofn.lpstrFile = buffer.data();
        ofn.nMaxFile = capacity;
    }
    // Reads up to the first NUL, so it shows what a caller would see and not the whole buffer.
    std::wstring File() const { return buffer.data(); }
};

TEST_F(DesktopDialogsTest, MessageBoxAsksTheScript)
{
    struct Case {
        const wchar_t* text;
        const wchar_t* caption;
        UINT type;
        int button;
    };
    const Case cases[] = {
        {L"Save the changes?", L"QZM Viewer", MB_YESNO, IDYES},
        {L"Line 1\nLine \"2\" \u00e9 \U0001F600", nullptr, MB_OKCANCEL | MB_ICONERROR, IDCANCEL},
        {L"", L"Empty", MB_OK, IDOK},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(testing::Message() << "type " << row.type);
        std::vector<qz::DesktopRequest> seen;
        // The lambda refers to row and seen, which live for one pass of the loop. The next pass or
        // TearDown replaces it before anything could call it again.
        qz::SetDesktopScript([&](const qz::DesktopRequest& request) {
            seen.push_back(request);
            qz::DesktopAnswer answer;
            answer.button = row.button;
            return answer;
        });
        EXPECT_EQ(MessageBoxW(FakeWindow(), row.text, row.caption, row.type), row.button);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].kind, qz::DesktopRequest::Kind::MessageBox);
        EXPECT_EQ(seen[0].owner, FakeWindow());
        EXPECT_EQ(seen[0].text, row.text);
        // A null caption reaches the script as an empty string.
        EXPECT_EQ(seen[0].caption, row.caption ? row.caption : L"");
        EXPECT_EQ(seen[0].type, row.type);
    }
}

TEST_F(DesktopDialogsTest, FileDialogRequestCarriesTheCallersFields)
{
    std::vector<qz::DesktopRequest> seen;
    qz::SetDesktopScript([&](const qz::DesktopRequest& request) {
        seen.push_back(request);
        // A default answer isn't confirmed, so the three dialogs below all report a cancel and the
        // test can look at the requests alone.
        return qz::DesktopAnswer{};
    });
    const auto filter = List(L"QZM Files\0*.qzm\0\0");
    FileDialog save(L"new style.qzm");
    save.ofn.hwndOwner = FakeWindow();
    save.ofn.lpstrFilter = filter.data();
    save.ofn.nFilterIndex = 1;
    save.ofn.lpstrInitialDir = L"/data/styles";
    save.ofn.lpstrTitle = L"Save the style";
    save.ofn.lpstrDefExt = L"qzm";
    EXPECT_FALSE(GetSaveFileNameW(&save.ofn));
    // Nothing optional is set here, which checks that missing title, filter and name arrive as
    // empty values.
    FileDialog open(L"");
    EXPECT_FALSE(GetOpenFileNameW(&open.ofn));
    wchar_t folder[64] = L"";
    EXPECT_FALSE(PickFolderDialog(FakeWindow(), L"Choose", L"/home", folder, 64));

    ASSERT_EQ(seen.size(), 3u);
    const qz::DesktopRequest& s = seen[0];
    EXPECT_EQ(s.kind, qz::DesktopRequest::Kind::SaveFile);
    EXPECT_EQ(s.owner, FakeWindow());
    EXPECT_EQ(s.caption, L"Save the style");
    EXPECT_EQ(s.filters, (Filters{{L"QZM Files", L"*.qzm"}}));
    EXPECT_EQ(s.filterIndex, 1);
    EXPECT_EQ(s.initialFolder, L"/data/styles");
    // The suggested name is whatever the caller's lpstrFile buffer held before the call.
    EXPECT_EQ(s.initialName, L"new style.qzm");
    EXPECT_EQ(s.defaultExtension, L"qzm");

    EXPECT_EQ(seen[1].kind, qz::DesktopRequest::Kind::OpenFile);
    EXPECT_TRUE(seen[1].filters.empty());
    EXPECT_TRUE(seen[1].initialName.empty());
    EXPECT_TRUE(seen[1].caption.empty());

    EXPECT_EQ(seen[2].kind, qz::DesktopRequest::Kind::PickFolder);
    EXPECT_EQ(seen[2].caption, L"Choose");
    EXPECT_EQ(seen[2].initialFolder, L"/home");
}

TEST_F(DesktopDialogsTest, FiltersEndAtTheDoubleNul)
{
    struct Case {
        const char* name;
        std::vector<wchar_t> list;
        Filters expected;
    };
    // A description counts only when patterns follow it. In L"A\0*.a\0B\0\0" the pair A and *.a is
    // read, then B is followed by an empty string and is dropped.
    const Case cases[] = {
        {"one pair", List(L"QZM Files\0*.qzm\0\0"), {{L"QZM Files", L"*.qzm"}}},
        {"two pairs",
         List(L"QZM Files\0*.qzm\0All Files\0*.*\0\0"),
         {{L"QZM Files", L"*.qzm"}, {L"All Files", L"*.*"}}},
        {"several patterns", List(L"Models\0*.qzm;*.zip\0\0"), {{L"Models", L"*.qzm;*.zip"}}},
        {"description without patterns", List(L"Broken\0\0"), {}},
        {"pair then a lone description", List(L"A\0*.a\0B\0\0"), {{L"A", L"*.a"}}},
        {"empty list", List(L"\0"), {}},
        {"no list", {}, {}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Filters seen;
        qz::SetDesktopScript([&](const qz::DesktopRequest& request) {
            seen = request.filters;
            return qz::DesktopAnswer{};
        });
        FileDialog open(L"");
        // An empty vector stands for a null pointer here, which differs from the "empty list" row,
        // where the pointer is valid and leads to a single NUL.
        open.ofn.lpstrFilter = row.list.empty() ? nullptr : row.list.data();
        EXPECT_FALSE(GetOpenFileNameW(&open.ofn));
        EXPECT_EQ(seen, row.expected);
    }
}

TEST_F(DesktopDialogsTest, AnswersFillTheCallersBuffer)
{
    struct Case {
        const char* name;
        bool save;
        const wchar_t* defaultExtension;
        std::wstring answer;
        std::wstring expected;
    };
    // Only saving adds the default extension, and only when the last part of the path has none. A
    // dot in a folder name or at the start of the file name doesn't count: /data/v1.2/out becomes
    // /data/v1.2/out.qzm.
    const Case cases[] = {
        {"open keeps the path", false, L"qzm", L"/data/a", L"/data/a"},
        {"save adds the extension", true, L"qzm", L"/data/out", L"/data/out.qzm"},
        {"save keeps a typed extension", true, L"qzm", L"/data/out.zip", L"/data/out.zip"},
        {"a dot in a folder is no extension", true, L"qzm", L"/data/v1.2/out", L"/data/v1.2/out.qzm"},
        {"a leading dot is no extension", true, L"qzm", L"/data/.hidden", L"/data/.hidden.qzm"},
        {"extension given with its dot", true, L".qzm", L"/data/out", L"/data/out.qzm"},
        {"no default extension", true, nullptr, L"/data/out", L"/data/out"},
        {"UTF-32 text", false, nullptr, L"/donn\u00e9es/\U0001F600.qzm", L"/donn\u00e9es/\U0001F600.qzm"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        qz::SetDesktopScript([&](const qz::DesktopRequest&) {
            qz::DesktopAnswer answer;
            answer.confirmed = true;
            answer.path = row.answer;
            answer.filterIndex = 2;
            return answer;
        });
        // The old text is longer than the shortest answer, so a missing terminator would show:
        // L"/data/a" written over L"previous" would read as L"/data/as".
        FileDialog dialog(L"previous");
        dialog.ofn.nFilterIndex = 1;
        dialog.ofn.lpstrDefExt = row.defaultExtension;
        EXPECT_TRUE(row.save ? GetSaveFileNameW(&dialog.ofn) : GetOpenFileNameW(&dialog.ofn));
        EXPECT_EQ(dialog.File(), row.expected);
        // The index started at 1, so 2 can only have come from the answer.
        EXPECT_EQ(dialog.ofn.nFilterIndex, 2u);
        EXPECT_EQ(CommDlgExtendedError(), 0u);
    }
}

TEST_F(DesktopDialogsTest, ShortBufferFailsAndCancelClearsTheError)
{
    // The script refers to these two variables, so changing them below steers the next dialog
    // without installing a new script.
    std::wstring answer;
    bool confirmed = true;
    qz::SetDesktopScript([&](const qz::DesktopRequest&) {
        qz::DesktopAnswer reply;
        reply.confirmed = confirmed;
        reply.path = answer;
        return reply;
    });

    FileDialog dialog(L"old", 8);
    answer = L"/a/b.qz"; // 7 characters and the terminator: exactly full
    EXPECT_TRUE(GetOpenFileNameW(&dialog.ofn));
    EXPECT_EQ(dialog.File(), L"/a/b.qz");

    FileDialog tooSmall(L"old", 8);
    // 8 characters and the terminator need 9 places, one more than the buffer has.
    answer = L"/a/bc.qz";
    EXPECT_FALSE(GetOpenFileNameW(&tooSmall.ofn));
    EXPECT_EQ(CommDlgExtendedError(), FNERR_BUFFERTOOSMALL);
    // A failed call must leave the caller's text alone, with no truncated path in it.
    EXPECT_EQ(tooSmall.File(), L"old");
    // Starts at a nonzero value, so the 0 checked below must come from the call in the new thread.
    DWORD otherThread = 1;
    std::thread([&] { otherThread = CommDlgExtendedError(); }).join();
    EXPECT_EQ(otherThread, 0u) << "the error belongs to the thread that failed";

    // L"/a/bcd" needs 7 places of the 8, but L"/a/bcd.qzm" needs 11, so the length has to be
    // checked after the extension is added.
    answer = L"/a/bcd"; // fits until the default extension is added
    tooSmall.ofn.lpstrDefExt = L"qzm";
    EXPECT_FALSE(GetSaveFileNameW(&tooSmall.ofn));
    EXPECT_EQ(CommDlgExtendedError(), FNERR_BUFFERTOOSMALL);

    // The previous call left an error behind. A cancel has to reset it to 0, because callers tell
    // a cancel from a failure by that value.
    confirmed = false;
    EXPECT_FALSE(GetSaveFileNameW(&tooSmall.ofn));
    EXPECT_EQ(CommDlgExtendedError(), 0u);
    EXPECT_EQ(tooSmall.File(), L"old");

    EXPECT_FALSE(GetOpenFileNameW(nullptr));
    EXPECT_EQ(CommDlgExtendedError(), CDERR_DIALOGFAILURE);
    // Relies on the default values of OPENFILENAMEW, as neither lpstrFile nor nMaxFile is set
    // here.
    OPENFILENAMEW noBuffer;
    EXPECT_FALSE(GetOpenFileNameW(&noBuffer));
    EXPECT_EQ(CommDlgExtendedError(), CDERR_DIALOGFAILURE);

    confirmed = true;
    struct FolderCase {
        std::wstring answer;
        DWORD capacity;
        BOOL result;
        std::wstring expected;
        DWORD error;
    };
    // Slashes at the end are removed before the length is checked, except for the root itself.
    // L"/data/models" has 12 characters and needs 13 places, so capacity 12 fails, while
    // L"/data/models//" fits into 13.
    const FolderCase folders[] = {
        {L"/data/models/", 64, TRUE, L"/data/models", 0},
        {L"/", 64, TRUE, L"/", 0},
        {L"/data/models", 12, FALSE, L"", FNERR_BUFFERTOOSMALL},
        {L"/data/models//", 13, TRUE, L"/data/models", 0},
    };
    for (const FolderCase& row : folders) {
        SCOPED_TRACE(testing::Message() << "capacity " << row.capacity);
        answer = row.answer;
        std::vector<wchar_t> folder(row.capacity, L'\0');
        EXPECT_EQ(PickFolderDialog(nullptr, L"Folder", nullptr, folder.data(), row.capacity), row.result);
        EXPECT_EQ(std::wstring(folder.data()), row.expected);
        EXPECT_EQ(CommDlgExtendedError(), row.error);
    }
}

TEST_F(DesktopDialogsTest, WithoutADesktopBoxesGiveTheSafeAnswerAndDialogsCancel)
{
    TempDir dir;
    FakeZenity zenity(dir);
    zenity.Prepare("/data/chosen.qzm\n", 0); // would say Yes, OK and pick a file
    // A folder with nothing in it, used as the whole PATH, so that a zenity installed on the
    // machine can't be found either.
    TempDir empty;
    struct Setting {
        const char* name;
        bool enabled;
        std::string path;
        bool keepRest;
    };
    // Each row blocks one condition only. In the first the fake zenity is within reach but dialogs
    // are disabled; in the second they are enabled but there is no program to run.
    const Setting settings[] = {
        {"dialogs disabled", false, dir.Path(), true},
        {"no zenity in PATH", true, empty.Path(), false},
    };
    struct Box {
        UINT type;
        int answer;
    };
    // A box with a single button can only answer OK. The others give the answer that declines, and
    // the error icon makes no difference to that.
    const Box boxes[] = {
        {MB_OK, IDOK},
        {MB_OK | MB_ICONERROR, IDOK},
        {MB_OKCANCEL, IDCANCEL},
        {MB_YESNO, IDNO},
        {MB_YESNO | MB_ICONERROR, IDNO},
    };
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.name);
        // Lives for one pass, so PATH is back to its old value before the next setting is applied.
        ScopedPath path(setting.path, setting.keepRest);
        qz::internal::SetDesktopDialogsEnabled(setting.enabled);
        for (const Box& box : boxes) {
            SCOPED_TRACE(testing::Message() << "type " << box.type);
            EXPECT_EQ(MessageBoxW(nullptr, L"Really?", L"Question", box.type), box.answer);
        }
        FileDialog open(L"keep");
        EXPECT_FALSE(GetOpenFileNameW(&open.ofn));
        // Having no desktop counts as a cancel and not as a failure, so the error stays 0.
        EXPECT_EQ(CommDlgExtendedError(), 0u);
        FileDialog save(L"keep");
        EXPECT_FALSE(GetSaveFileNameW(&save.ofn));
        EXPECT_EQ(CommDlgExtendedError(), 0u);
        EXPECT_EQ(save.File(), L"keep");
        wchar_t folder[32] = L"keep";
        EXPECT_FALSE(PickFolderDialog(nullptr, nullptr, nullptr, folder, 32));
        EXPECT_EQ(CommDlgExtendedError(), 0u);
        EXPECT_EQ(std::wstring(folder), L"keep");
        // Prepare removed the record of arguments, so this would notice a run from any of the
        // calls above.
        EXPECT_FALSE(zenity.Ran());
    }
}

TEST_F(DesktopDialogsTest, ScriptKeepsItsStateAndMayReplaceItself)
{
    // The count goes on from call to call only if the stored script itself is called. Calling a
    // fresh copy each time would answer 1 every time.
    qz::SetDesktopScript([count = 0](const qz::DesktopRequest&) mutable {
        qz::DesktopAnswer answer;
        answer.button = ++count;
        return answer;
    });
    EXPECT_EQ(MessageBoxW(nullptr, L"1", nullptr, MB_OK), 1);
    EXPECT_EQ(MessageBoxW(nullptr, L"2", nullptr, MB_OK), 2);
    EXPECT_EQ(MessageBoxW(nullptr, L"3", nullptr, MB_OK), 3);

    // Replacing the script from inside it, and changing the settings: no lock may be held and
    // the running script must stay alive until it returns.
    qz::SetDesktopScript([name = std::wstring(200, L'x')](const qz::DesktopRequest&) {
        qz::SetDesktopScript([](const qz::DesktopRequest&) {
            qz::DesktopAnswer answer;
            answer.button = IDNO;
            return answer;
        });
        qz::internal::SetDesktopDialogsEnabled(false);
        qz::DesktopAnswer answer;
        // Reads a capture after the script was replaced. 200 characters are too many for a
        // string's inline storage, so the text is on the heap and would be freed memory if the
        // running script had been destroyed.
        answer.button = name.size() == 200 ? IDYES : IDCANCEL;
        return answer;
    });
    EXPECT_EQ(MessageBoxW(nullptr, L"first", nullptr, MB_YESNO), IDYES);
    // The replacement answers although dialogs are now disabled, so a script takes precedence over
    // that flag.
    EXPECT_EQ(MessageBoxW(nullptr, L"second", nullptr, MB_YESNO), IDNO);
    qz::SetDesktopScript({});
    EXPECT_EQ(MessageBoxW(nullptr, L"no script", nullptr, MB_YESNO), IDNO);
}

TEST_F(DesktopDialogsTest, ScriptMayBeReplacedWhileOtherThreadsAsk)
{
    // Each script carries its answer in a vector on the heap, so that calling one already
    // destroyed would read freed memory and not happen to work.
    auto answering = [](int button) {
        return [padding = std::vector<int>(64, button)](const qz::DesktopRequest&) {
            qz::DesktopAnswer answer;
            answer.button = padding.back();
            return answer;
        };
    };
    qz::SetDesktopScript(answering(IDYES));
    // The threads only count bad answers here, and the check is made once after they have all been
    // joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < 4; ++t) {
        askers.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                const int button = MessageBoxW(nullptr, L"threads", nullptr, MB_YESNO);
                if (button != IDYES && button != IDNO)
                    ++wrong;
            }
        });
    }
    // Swaps the script 300 times while four threads ask 300 times each. Which script answers a
    // given call is up to timing, so both buttons are accepted and anything else is an error.
    for (int i = 0; i < 300; ++i)
        qz::SetDesktopScript(answering(i % 2 ? IDYES : IDNO));
    for (std::thread& asker : askers)
        asker.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(DesktopDialogsTest, LogsEveryShownText)
{
    // With dialogs disabled no program is started, yet the texts must still reach the log.
    qz::internal::SetDesktopDialogsEnabled(false);
    qz::SetLogLevel(3);
    {
        // Lines captured earlier are skipped by position, so that only those from the four calls
        // below are compared.
        const std::size_t before = m_log.Lines().size();
        MessageBoxW(nullptr, L"Style saved to \"a.qzm\" \u00e9", L"Export", MB_OK);
        MessageBoxW(nullptr, L"Second text", L"", MB_OK | MB_ICONERROR);
        FileDialog save(L"");
        save.ofn.lpstrTitle = L"Save the style";
        GetSaveFileNameW(&save.ofn);
        wchar_t folder[8] = L"";
        PickFolderDialog(nullptr, L"Choose a folder", nullptr, folder, 8);

        const auto all = m_log.Lines();
        const std::vector<qz::LogLine> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        ASSERT_EQ(lines.size(), 4u);
        const char* expected[][2] = {{"Export", "Style saved to \"a.qzm\" \xC3\xA9"},
                                     {"", "Second text"},
                                     {"Save the style", ""},
                                     {"Choose a folder", ""}};
        for (std::size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(lines[i].message);
            EXPECT_NE(lines[i].message.find(expected[i][0]), std::string::npos);
            EXPECT_NE(lines[i].message.find(expected[i][1]), std::string::npos);
            EXPECT_EQ(lines[i].sourceFile, "platform/QzDesktopDialogs");
            EXPECT_EQ(lines[i].level, 3);
            EXPECT_GT(lines[i].line, 0);
        }
    }
    // The lines are written at level 3, so at level 2 the count must not change.
    qz::SetLogLevel(2);
    const std::size_t before = m_log.Lines().size();
    MessageBoxW(nullptr, L"Quiet", L"Quiet", MB_OK);
    EXPECT_EQ(m_log.Lines().size(), before);
}

// Holds characters that a shell or a markup parser would change: quotes, $HOME, backquotes, a
// backslash, tags and a line break. The UTF-8 constant below is the same text, so change both
// together.
const wchar_t kAwkwardText[] = L"He said \"stop\" & <b>left</b>\nfor 'good' $HOME `id` \\n \u00e9";
const char kAwkwardUtf8[] = "He said \"stop\" & <b>left</b>\nfor 'good' $HOME `id` \\n \xC3\xA9";

TEST_F(DesktopDialogsTest, MessageBoxRunsZenityWithoutAShell)
{
    TempDir dir;
    FakeZenity zenity(dir);
    ScopedPath path(dir.Path(), true);
    const std::string text = std::string("--text=") + kAwkwardUtf8;
    const std::string title = "--title=Quote's \"title\"";
    struct Case {
        UINT type;
        int exitCode;
        int button;
        std::vector<std::string> args;
    };
    // Exit code 0 means the agreeing button and 1 the declining one, but a box with only OK gives
    // IDOK for both. The expected lists are compared whole, so the order of the arguments matters
    // too.
    const Case cases[] = {
        {MB_OK, 0, IDOK, {"--info", "--no-markup", text, title}},
        {MB_OK, 1, IDOK, {"--info", "--no-markup", text, title}},
        {MB_OK | MB_ICONERROR, 0, IDOK, {"--error", "--no-markup", text, title}},
        {MB_YESNO, 0, IDYES, {"--question", "--no-markup", text, title}},
        {MB_YESNO, 1, IDNO, {"--question", "--no-markup", text, title}},
        {MB_OKCANCEL, 0, IDOK, {"--question", "--no-markup", text, title, "--ok-label=OK", "--cancel-label=Cancel"}},
        {MB_OKCANCEL, 1, IDCANCEL,
         {"--question", "--no-markup", text, title, "--ok-label=OK", "--cancel-label=Cancel"}},
        // zenity itself failed (no display): the safe answer
        {MB_YESNO, 255, IDNO, {"--question", "--no-markup", text, title}},
        {MB_OKCANCEL, 255, IDCANCEL,
         {"--question", "--no-markup", text, title, "--ok-label=OK", "--cancel-label=Cancel"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(testing::Message() << "type " << row.type << " exit " << row.exitCode);
        // The output is empty because a message box takes its answer from the exit code alone.
        zenity.Prepare("", row.exitCode);
        EXPECT_EQ(MessageBoxW(nullptr, kAwkwardText, L"Quote's \"title\"", row.type), row.button);
        EXPECT_EQ(zenity.Args(), row.args);
    }
    // With no caption the --title argument is left out altogether, not passed empty.
    zenity.Prepare("", 0);
    MessageBoxW(nullptr, L"No caption", nullptr, MB_OK);
    EXPECT_EQ(zenity.Args(), (std::vector<std::string>{"--info", "--no-markup", "--text=No caption"}));
}

TEST_F(DesktopDialogsTest, FileDialogsRunZenityFileSelection)
{
    TempDir dir;
    FakeZenity zenity(dir);
    ScopedPath path(dir.Path(), true);
    const auto filter = List(L"QZM Files\0*.qzm\0Archives\0*.zip; *.7z\0All Files\0*.*\0\0");
    // The dialogs below ask for filter 2, so Archives moves to the front and the others keep their
    // order. The semicolons between patterns become spaces, and the blank in "*.zip; *.7z" isn't
    // doubled.
    const std::vector<std::string> filterArgs = {"--file-filter=Archives | *.zip *.7z",
                                                 "--file-filter=QZM Files | *.qzm",
                                                 "--file-filter=All Files | *.*"};
    struct Case {
        const char* name;
        bool save;
        DWORD flags;
        std::string output;
        int exitCode;
        BOOL result;
        std::wstring file; // the buffer afterwards
        DWORD filterIndex;
        DWORD error;
    };
    // 1 + 70 + 4 = 75 characters before the newline, too many for the 64 places of the buffer.
    const std::string tooLong = "/" + std::string(70, 'a') + ".qzm\n";
    // When opening, the index follows the chosen file's extension without regard to case:
    // Model.QZM gives filter 1. A .txt file fits neither named filter and leaves it at 2, and so
    // does saving. Exit code 1 is a cancel with error 0, whereas code 3, or success without a
    // path, is CDERR_DIALOGFAILURE. When the call returns FALSE, the buffer and the index stay as
    // they were.
    const Case cases[] = {
        {"save adds the extension, keeps the filter", true, OFN_OVERWRITEPROMPT, "/data/my models/out\n", 0, TRUE,
         L"/data/my models/out.qzm", 2, 0},
        {"save without overwrite prompt", true, 0, "/x/a.7z\n", 0, TRUE, L"/x/a.7z", 2, 0},
        {"open: the extension picks the filter", false, 0, "/data/\xC3\xA9t\xC3\xA9/Model.QZM\n", 0, TRUE,
         L"/data/\u00e9t\u00e9/Model.QZM", 1, 0},
        {"open: no filter fits", false, 0, "/data/readme.txt\n", 0, TRUE, L"/data/readme.txt", 2, 0},
        {"cancel", false, 0, "", 1, FALSE, L"new model", 2, 0},
        {"zenity failed", true, 0, "", 3, FALSE, L"new model", 2, CDERR_DIALOGFAILURE},
        {"confirmed without a path", false, 0, "\n", 0, FALSE, L"new model", 2, CDERR_DIALOGFAILURE},
        {"path longer than the buffer", false, 0, tooLong, 0, FALSE, L"new model", 2, FNERR_BUFFERTOOSMALL},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        zenity.Prepare(row.output, row.exitCode);
        FileDialog dialog(L"new model", 64);
        dialog.ofn.lpstrFilter = filter.data();
        dialog.ofn.nFilterIndex = 2;
        dialog.ofn.lpstrInitialDir = L"/data/my models";
        dialog.ofn.lpstrTitle = L"Pick a \"style\"";
        dialog.ofn.lpstrDefExt = L"qzm";
        dialog.ofn.Flags = row.flags;
        EXPECT_EQ(row.save ? GetSaveFileNameW(&dialog.ofn) : GetOpenFileNameW(&dialog.ofn), row.result);
        EXPECT_EQ(CommDlgExtendedError(), row.error);
        EXPECT_EQ(dialog.File(), row.file);
        EXPECT_EQ(dialog.ofn.nFilterIndex, row.filterIndex);

        const auto args = zenity.Args();
        ASSERT_FALSE(args.empty());
        EXPECT_EQ(args[0], "--file-selection");
        EXPECT_EQ(zenity.ArgsStartingWith("--save").size(), row.save ? 1u : 0u);
        EXPECT_EQ(zenity.ArgsStartingWith("--confirm-overwrite").size(), row.flags & OFN_OVERWRITEPROMPT ? 1u : 0u);
        EXPECT_EQ(zenity.ArgsStartingWith("--title="), std::vector<std::string>{"--title=Pick a \"style\""});
        // The start folder and the suggested name are joined with a slash and passed as one
        // argument, blanks included.
        EXPECT_EQ(zenity.ArgsStartingWith("--filename="),
                  std::vector<std::string>{"--filename=/data/my models/new model"});
        EXPECT_EQ(zenity.ArgsStartingWith("--file-filter="), filterArgs) << "the asked filter comes first";
        EXPECT_TRUE(zenity.ArgsStartingWith("--directory").empty());
    }

    // Both the newline that ends the output and the slash before it must be gone from the result.
    zenity.Prepare("/data/models/\n", 0);
    wchar_t folder[64] = L"";
    EXPECT_TRUE(PickFolderDialog(nullptr, L"Folders", L"/start", folder, 64));
    EXPECT_EQ(std::wstring(folder), L"/data/models");
    EXPECT_EQ(zenity.Args(),
              (std::vector<std::string>{"--file-selection", "--directory", "--title=Folders", "--filename=/start/"}));
}

// The pump is installed as a plain function pointer, which can't carry state, so its results go
// into globals.
std::atomic<int> g_pumpCalls{0};
std::atomic<bool> g_pumpOnOtherThread{false};
// Not atomic, so it has to be set before the pump is installed.
std::thread::id g_dialogThread;

// Counts the calls and notes whether one ever came from a thread other than the dialog's. That
// flag is never cleared, so one stray call is enough to set it.
void CountPump()
{
    ++g_pumpCalls;
    if (std::this_thread::get_id() != g_dialogThread)
        g_pumpOnOtherThread = true;
}

TEST_F(DesktopDialogsTest, PumpsWhileZenityRuns)
{
    TempDir dir;
    FakeZenity zenity(dir);
    ScopedPath path(dir.Path(), true);
    g_pumpCalls = 0;
    g_dialogThread = std::this_thread::get_id();
    qz::internal::SetDialogWaitPump(&CountPump);

    zenity.Prepare("", 0, true); // sleeps 0.2 s
    EXPECT_EQ(MessageBoxW(nullptr, L"Slow", L"Slow", MB_YESNO), IDYES);
    // 200 ms at one call per 20 ms; a loaded machine may fall well short of 10.
    EXPECT_GE(g_pumpCalls.load(), 3);
    EXPECT_FALSE(g_pumpOnOtherThread.load()) << "the pump runs on the dialog's thread";

    // The same check for a file dialog, where the path is printed only after the pause, so pumping
    // has to go on while the output is still awaited.
    g_pumpCalls = 0;
    zenity.Prepare("/data/slow.qzm\n", 0, true);
    FileDialog open(L"");
    EXPECT_TRUE(GetOpenFileNameW(&open.ofn));
    EXPECT_EQ(open.File(), L"/data/slow.qzm");
    EXPECT_GE(g_pumpCalls.load(), 3);
}

// A dialog still up when an end signal comes is ended with it: the answer is a cancel, not a
// failure, and the dialog's process is gone rather than waited for.
TEST_F(DesktopDialogsTest, AnEndSignalEndsAnOpenDialogAsACancel)
{
    struct Row {
        const char* name;
        // What the dialog does once it is up: wait for ever, or send Ctrl-C to its group as
        // a terminal does (this program and the dialog both get it).
        const char* then;
        bool raiseHere;
        bool messageBox;
    };
    const Row rows[] = {
        {"a signal to this program, file dialog", "sleep 30\n", true, false},
        {"a signal to this program, message box", "sleep 30\n", true, true},
        {"Ctrl-C to the process group, file dialog", "kill -INT $PPID; kill -INT $$; sleep 30\n", false, false},
        {"Ctrl-C to the process group, message box", "kill -INT $PPID; kill -INT $$; sleep 30\n", false, true},
    };
    const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    // CatchEndSignals may change how these signals are handled, so the current actions are read
    // first and put back at the end for the tests that follow.
    struct sigaction saved[3];
    for (int i = 0; i < 3; ++i)
        sigaction(kSignals[i], nullptr, &saved[i]);
    ASSERT_TRUE(qz::CatchEndSignals());
    TempDir dir;
    ScopedPath path(dir.Path(), true);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the signal caught in the previous row, so that EndSignalCaught() below speaks for
        // this row alone.
        qz::internal::ForgetEndSignals();
        // A leftover file would let the signaller fire before this row's dialog is up.
        std::remove((dir.Path() + "up").c_str());
        std::remove((dir.Path() + "waited").c_str());
        {
            std::ofstream script(dir.Path() + "zenity.new", std::ios::trunc);
            // The pid goes in under a name of its own and is renamed into place, so that the
            // signaller never finds the file made but still empty.
            script << "#!/bin/sh\necho $$ > '" << dir.Path() << "up.new'\nmv '" << dir.Path() << "up.new' '"
                   << dir.Path() << "up'\n" << row.then << "touch '" << dir.Path() << "waited'\n";
        }
        ASSERT_EQ(chmod((dir.Path() + "zenity.new").c_str(), 0755), 0);
        ASSERT_EQ(std::rename((dir.Path() + "zenity.new").c_str(), (dir.Path() + "zenity").c_str()), 0);
        std::thread signaller;
        // Only the first two rows need a thread to send the signal, since this one is blocked in
        // the dialog call. In the Ctrl-C rows the script sends it.
        if (row.raiseHere) {
            signaller = std::thread([&] {
                while (!std::ifstream(dir.Path() + "up").good())
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                // Sent to the process as a whole, so it need not be handled on the thread that
                // waits for the dialog.
                kill(getpid(), SIGTERM);
            });
        }
        const std::size_t linesBefore = m_log.Messages().size();
        if (row.messageBox) {
            EXPECT_EQ(MessageBoxW(nullptr, L"Keep?", L"Keep", MB_YESNO), IDNO);
        } else {
            FileDialog open(L"");
            EXPECT_FALSE(GetOpenFileNameW(&open.ofn));
            EXPECT_EQ(CommDlgExtendedError(), 0u) << "a cancel, not a failure";
        }
        if (signaller.joinable())
            signaller.join();
        EXPECT_TRUE(qz::EndSignalCaught());
        // The script creates this file only after its 30 s sleep, so finding it would mean that
        // the dialog had run to its end.
        EXPECT_FALSE(std::ifstream(dir.Path() + "waited").good()) << "the dialog was waited out";
        // Stays 0 if the file is missing, and the check below then fails before kill is called,
        // where pid 0 would mean the whole process group.
        int pid = 0;
        std::ifstream(dir.Path() + "up") >> pid;
        ASSERT_GT(pid, 0);
        // Signal 0 delivers nothing and only asks whether the process exists. One that has ended
        // but hasn't been waited for still counts as existing, so this also checks that it was
        // reaped.
        EXPECT_NE(kill(pid, 0), 0) << "the dialog's process is still there";
        const std::vector<std::string> said = m_log.Messages();
        // Looks only at messages added during this row, as an end signal must not be reported as a
        // zenity failure.
        for (std::size_t i = linesBefore; i < said.size(); ++i)
            EXPECT_EQ(said[i].find("zenity failed"), std::string::npos) << said[i];
    }
    qz::internal::ForgetEndSignals();
    for (int i = 0; i < 3; ++i)
        sigaction(kSignals[i], &saved[i], nullptr);
}

} // namespace
