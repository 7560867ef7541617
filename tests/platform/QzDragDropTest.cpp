/*
 * Checks drag and drop on the headless windowing backend: registering targets on windows, sending
 * a drag to the right target, and turning a dropped URI list into file paths. The drag tests
 * create windows, register recording targets on them and then play a drag through the headless
 * DragEnter, DragOver and Drop calls. The targets write to one shared log and count their
 * references, so a test can compare both the order of calls and who still holds a target. The URI
 * tests need no window and compare decoded paths with a table.
 */
#include "QzDesktop.h"
#include "QzDragDrop.h"
#include "QzWin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

LRESULT PlainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Counts its references and writes each call into a shared log, so that the order of calls
// across several targets shows.
class RecordingTarget final : public IDropTarget {
public:
    // The log is held by reference, so it has to be constructed before the targets and outlive
    // them.
    RecordingTarget(std::string name, std::vector<std::string>& log) : m_name(std::move(name)), m_log(log) {}

    HRESULT QueryInterface(const IID&, void** object) override
    {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++refs); }
    // Reaching zero is only logged and nothing is freed, since the targets are members of the
    // fixture. An extra Release therefore shows up as a log entry instead of destroying an object
    // still in use.
    ULONG Release() override
    {
        --refs;
        if (refs == 0)
            m_log.push_back(m_name + " deleted");
        return static_cast<ULONG>(refs);
    }
    HRESULT DragEnter(IDragData* data, DWORD, POINT, DWORD* effect) override
    {
        m_log.push_back(m_name + " enter");
        // Only the pointer is kept, to be compared later; no reference is taken on the data.
        seenData = data;
        *effect = enterEffect;
        return S_OK;
    }
    HRESULT DragOver(DWORD, POINT, DWORD* effect) override
    {
        m_log.push_back(m_name + " over");
        // When refusing, the effect is left as the caller passed it, so a test can see whether the
        // window layer clears it by itself.
        if (!accept)
            return S_FALSE;
        *effect = DROPEFFECT_COPY;
        return S_OK;
    }
    HRESULT DragLeave() override
    {
        m_log.push_back(m_name + " leave");
        return S_OK;
    }
    HRESULT Drop(IDragData* data, DWORD, POINT, DWORD* effect) override
    {
        m_log.push_back(m_name + " drop");
        seenData = data;
        if (!accept)
            return S_FALSE;
        *effect = DROPEFFECT_COPY;
        return S_OK;
    }

    // Starts at 1: the test's own reference, never given up, so the object outlives the test.
    int refs = 1;
    bool accept = true;
    DWORD enterEffect = DROPEFFECT_COPY;
    IDragData* seenData = nullptr;

private:
    std::string m_name;
    std::vector<std::string>& m_log;
};

class QzDragDropTest : public testing::Test {
protected:
    // Runs once before the first test. The backend has to be chosen before the window class is
    // registered, and both have to be there before any test creates a window.
    static void SetUpTestSuite()
    {
        qz::InitWindowing(qz::WindowingBackend::Headless);
        WNDCLASSEXW wc;
        wc.lpfnWndProc = PlainProc;
        wc.lpszClassName = L"DragDropTest";
        RegisterClassExW(&wc);
    }
    void TearDown() override { qz::ResetWindowingForTests(); }

    // Client area at (x, y) on the screen: no frame.
    static HWND Top(int x, int y, int w, int h)
    {
        return CreateWindowExW(0, L"DragDropTest", L"", WS_POPUP | WS_VISIBLE, x, y, w, h, nullptr, nullptr, nullptr,
                               nullptr);
    }
    static HWND Child(HWND parent, int x, int y, int w, int h)
    {
        return CreateWindowExW(0, L"DragDropTest", L"", WS_CHILD | WS_VISIBLE, x, y, w, h, parent, nullptr, nullptr,
                               nullptr);
    }

    // Members, so that they outlive the windows the fixture destroys after each test.
    std::vector<std::string> m_log;
    // Declared after m_log, which their constructors bind to; members are constructed in the order
    // of declaration.
    RecordingTarget target{"t", m_log};
    RecordingTarget parentTarget{"parent", m_log};
    RecordingTarget childTarget{"child", m_log};
    qz::MemoryDragData m_data;
};

TEST_F(QzDragDropTest, RegistrationErrors)
{
    HWND hwnd = Top(0, 0, 100, 100);
    EXPECT_EQ(RegisterDragDrop(hwnd, nullptr), E_INVALIDARG);
    EXPECT_EQ(RegisterDragDrop(nullptr, &target), DRAGDROP_E_INVALIDHWND);
    // A made-up handle that belongs to no window has to be refused just like a null one.
    EXPECT_EQ(RegisterDragDrop(reinterpret_cast<HWND>(0x7fff0001), &target), DRAGDROP_E_INVALIDHWND);
    EXPECT_EQ(target.refs, 1);
    EXPECT_EQ(RevokeDragDrop(hwnd), DRAGDROP_E_NOTREGISTERED);

    EXPECT_EQ(RegisterDragDrop(hwnd, &target), S_OK);
    EXPECT_EQ(target.refs, 2);
    // The refused second registration must not take a reference, or the single revoke below would
    // leave the count at 2.
    EXPECT_EQ(RegisterDragDrop(hwnd, &target), DRAGDROP_E_ALREADYREGISTERED);
    EXPECT_EQ(target.refs, 2);
    EXPECT_EQ(RevokeDragDrop(hwnd), S_OK);
    EXPECT_EQ(target.refs, 1);
    EXPECT_EQ(RevokeDragDrop(hwnd), DRAGDROP_E_NOTREGISTERED);
}

TEST_F(QzDragDropTest, DestroyedWindowReleasesItsTarget)
{
    HWND hwnd = Top(0, 0, 100, 100);
    // No drag is under way, so destroying the window has only the registration's reference to give
    // back and sends the target no call.
    ASSERT_EQ(RegisterDragDrop(hwnd, &target), S_OK);
    DestroyWindow(hwnd);
    EXPECT_EQ(target.refs, 1);
    EXPECT_TRUE(m_log.empty());
}

TEST_F(QzDragDropTest, DragOverADestroyedWindowLeavesBeforeRelease)
{
    HWND hwnd = Top(0, 0, 100, 100);
    ASSERT_EQ(RegisterDragDrop(hwnd, &target), S_OK);
    DWORD effect = DROPEFFECT_COPY;
    ASSERT_EQ(qz::headless::DragEnter(&m_data, 0, 10, 10, &effect), S_OK);
    EXPECT_EQ(target.refs, 3); // the window layer's and the drag's
    DestroyWindow(hwnd);
    // Destroying the window gives back both references, and only the test's own is left.
    EXPECT_EQ(target.refs, 1);
    EXPECT_EQ(m_log, (std::vector<std::string>{"t enter", "t leave"}));
    // The drag goes on over nothing.
    effect = DROPEFFECT_COPY;
    // The target has already had its DragLeave, so this drop reaches nobody; the caller's copy
    // effect must still be reset to none.
    EXPECT_EQ(qz::headless::Drop(0, 10, 10, &effect), S_FALSE);
    EXPECT_EQ(effect, DROPEFFECT_NONE);
}

TEST_F(QzDragDropTest, RevokedDuringADragTheTargetLivesUntilTheDragLeaves)
{
    HWND hwnd = Top(0, 0, 100, 100);
    ASSERT_EQ(RegisterDragDrop(hwnd, &target), S_OK);
    DWORD effect = DROPEFFECT_COPY;
    qz::headless::DragEnter(&m_data, 0, 10, 10, &effect);
    EXPECT_EQ(RevokeDragDrop(hwnd), S_OK);
    // The registration's reference is gone, but the drag still holds its own besides the test's,
    // so the target stays usable for the DragLeave to come.
    EXPECT_EQ(target.refs, 2);
    // No target there any more: the next move leaves the old one.
    effect = DROPEFFECT_COPY;
    EXPECT_EQ(qz::headless::DragOver(0, 12, 12, &effect), S_FALSE);
    EXPECT_EQ(effect, DROPEFFECT_NONE);
    EXPECT_EQ(target.refs, 1);
    EXPECT_EQ(m_log, (std::vector<std::string>{"t enter", "t leave"}));
}

TEST_F(QzDragDropTest, DragGoesToTheRegisteredWindowUnderThePoint)
{
    // Child positions are relative to the parent's client area. With the parent at (100, 100), the
    // registered child covers x 100 to 200 on the screen and the plain one x 300 to 400, both at y
    // 100 to 200.
    HWND top = Top(100, 100, 400, 300);
    HWND registeredChild = Child(top, 0, 0, 100, 100);
    HWND plainChild = Child(top, 200, 0, 100, 100);
    ASSERT_NE(plainChild, nullptr);
    ASSERT_EQ(RegisterDragDrop(top, &parentTarget), S_OK);
    ASSERT_EQ(RegisterDragDrop(registeredChild, &childTarget), S_OK);

    DWORD effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
    EXPECT_EQ(qz::headless::DragEnter(&m_data, 0, 150, 150, &effect), S_OK);
    EXPECT_EQ(childTarget.seenData, &m_data);
    // Into a child without a target: its registered parent takes over.
    effect = DROPEFFECT_COPY;
    // A move onto another target sends DragLeave to the old one and DragEnter to the new one, with
    // no DragOver in the same step. The next move stays on the parent and gives the first "parent
    // over".
    EXPECT_EQ(qz::headless::DragOver(0, 350, 150, &effect), S_OK);
    effect = DROPEFFECT_COPY;
    EXPECT_EQ(qz::headless::DragOver(0, 360, 150, &effect), S_OK);
    // Off every window.
    effect = DROPEFFECT_COPY;
    EXPECT_EQ(qz::headless::DragOver(0, 900, 900, &effect), S_FALSE);
    EXPECT_EQ(effect, DROPEFFECT_NONE);
    effect = DROPEFFECT_COPY;
    // Below both children, so the parent itself is hit. It was left when the drag went off every
    // window, so it is entered afresh.
    EXPECT_EQ(qz::headless::DragOver(0, 150, 300, &effect), S_OK);
    effect = DROPEFFECT_COPY;
    // Dropping on the current target calls Drop alone: the log shows neither a DragOver before it
    // nor a DragLeave after it.
    EXPECT_EQ(qz::headless::Drop(0, 150, 300, &effect), S_OK);
    EXPECT_EQ(effect, DROPEFFECT_COPY);
    EXPECT_EQ(m_log, (std::vector<std::string>{"child enter", "child leave", "parent enter", "parent over",
                                               "parent leave", "parent enter", "parent drop"}));
    EXPECT_EQ(parentTarget.seenData, &m_data);
    // The drag gave its references back.
    EXPECT_EQ(parentTarget.refs, 2);
    EXPECT_EQ(childTarget.refs, 2);
}

TEST_F(QzDragDropTest, RefusedDropAnswersNoEffect)
{
    // Only DragOver and Drop look at this flag. DragEnter still succeeds, so the target is the
    // current one when the drop arrives.
    target.accept = false;
    HWND hwnd = Top(0, 0, 100, 100);
    ASSERT_EQ(RegisterDragDrop(hwnd, &target), S_OK);
    DWORD effect = DROPEFFECT_COPY;
    qz::headless::DragEnter(&m_data, 0, 10, 10, &effect);
    effect = DROPEFFECT_COPY;
    EXPECT_EQ(qz::headless::Drop(0, 10, 10, &effect), S_FALSE);
    // The target refused without touching the effect, so the none seen here was set by the window
    // layer.
    EXPECT_EQ(effect, DROPEFFECT_NONE);
    EXPECT_EQ(target.refs, 2);
}

TEST_F(QzDragDropTest, MemoryDragDataOffersOnlyWhatWasSet)
{
    DragMedium medium;
    EXPECT_EQ(m_data.QueryGetData(CF_TEXT), DV_E_FORMATETC);
    EXPECT_EQ(m_data.GetData(CF_HDROP, medium), DV_E_FORMATETC);
    // The length is given because the text holds a NUL; without it the string would end after
    // "ab". All four bytes must come back from GetData.
    m_data.SetText(std::string("ab\0c", 4));
    EXPECT_EQ(m_data.QueryGetData(CF_TEXT), S_OK);
    EXPECT_EQ(m_data.QueryGetData(CF_HDROP), DV_E_FORMATETC);
    ASSERT_EQ(m_data.GetData(CF_TEXT, medium), S_OK);
    EXPECT_EQ(medium.bytes, std::string("ab\0c", 4));
    // An empty list still counts as set, so the format is offered even though there are no files
    // in it.
    m_data.SetFiles({});
    EXPECT_EQ(m_data.QueryGetData(CF_HDROP), S_OK);
    EXPECT_EQ(m_data.QueryGetData(0), DV_E_FORMATETC);
}

// One row of the table: a name for the test, the raw list, and the paths expected in the order of
// the list.
struct UriCase {
    const char* name;
    std::string list;
    std::vector<std::wstring> paths;
};

class UriListTest : public testing::TestWithParam<UriCase> {};

TEST_P(UriListTest, LocalFilesAreDecoded)
{
    EXPECT_EQ(qz::FilePathsFromUriList(GetParam().list), GetParam().paths);
}

// A line that cannot be used is dropped by itself and the rest of the list still counts: in
// BrokenEscapes three bad lines are skipped and /d comes through. Escapes are decoded once, so %25
// gives a plain percent sign. RawNulRefused takes its length from sizeof less the final NUL, since
// a length found by scanning would stop at the NUL inside.
const UriCase kUriCases[] = {
    {"Plain", "file:///tmp/a.txt\r\n", {L"/tmp/a.txt"}},
    {"EscapesDecoded", "file:///tmp/a%20b%2Fc%25.txt\r\n", {L"/tmp/a b/c%.txt"}},
    {"Utf8Escapes", "file:///tmp/%C3%A9t%C3%A9.png", {L"/tmp/\u00e9t\u00e9.png"}},
    {"LocalhostAndCase", "FILE://LocalHost/x\r\nfile:/y\n", {L"/x", L"/y"}},
    {"ListOrderKept", "file:///a\r\nfile:///b\r\nfile:///c\r\n", {L"/a", L"/b", L"/c"}},
    {"CommentsAndOtherSchemesSkipped", "# from a browser\r\nhttp://example.com/a\r\nfile:///b\r\n\r\n", {L"/b"}},
    {"OtherHostIsNotLocal", "file://elsewhere.example/tmp/a", {}},
    {"BrokenEscapes", "file:///a%zz\r\nfile:///b%4\r\nfile:///c%\r\nfile:///d", {L"/d"}},
    {"EscapedNulRefused", "file:///tmp/a%00.txt", {}},
    {"RawNulRefused", std::string("file:///tmp/a\0b\r\nfile:///ok", sizeof "file:///tmp/a\0b\r\nfile:///ok" - 1), {L"/ok"}},
    {"NoPath", "file:\r\nfile://\r\nfile://host\r\nfile:relative/a", {}},
    {"Empty", "", {}},
    {"WhitespaceAround", "  file:///a  \r\n\tfile:///b\t", {L"/a", L"/b"}},
};

// The row names become the test names, so they have to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(, UriListTest, testing::ValuesIn(kUriCases),
                         [](const testing::TestParamInfo<UriCase>& row) { return std::string(row.param.name); });

TEST(UriListLongPath, KeptWhole)
{
    std::wstring path = L"/tmp";
    std::string uri = "file:///tmp";
    for (int i = 0; i < 40; ++i) {
        path += L"/folder" + std::to_wstring(i);
        uri += "/folder" + std::to_string(i);
    }
    // The path is 4 + 10 * 8 + 30 * 9 = 354 characters long, so a buffer of 256 would cut it. The
    // assertion keeps the test meaningful if the loop is changed.
    ASSERT_GT(path.size(), 256u);
    EXPECT_EQ(qz::FilePathsFromUriList(uri + "\r\n"), std::vector<std::wstring>{path});
}

} // namespace
