/*
 * Checks what a file dialog asks of the desktop and what it makes of the answer. A test scripts
 * the answer with ScriptDesktop first, then fills the dialog's fields and calls DoModal; the
 * request that reached the desktop is read back from m_requests, the outcome from GetFileName and
 * chosenFilterId. The filter text is checked separately through the static BuildFilterText, which
 * needs neither a desktop nor the fixture.
 */
#include "FrameworkTestSupport.h"

#include "QzFileDialog.h"

#include "QzDesktop.h"
#include "QzLog.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

// A literal with its embedded NULs, without the terminator.
template <std::size_t N>
std::wstring Nul(const wchar_t (&text)[N])
{
    // N counts the terminator that the compiler adds, so N - 1 keeps just the written characters:
    // L"a\0" has N = 3 and gives two. The length has to be passed, since the constructor that
    // takes a bare pointer would stop at the first embedded NUL.
    return std::wstring(text, N - 1);
}

class QzFileDialogTest : public FrameworkTest {
protected:
    // The filter index counts from 1 over the entries as the dialog shows them, added entries
    // included, not over the AddFilter calls.
    qz::DesktopAnswer Confirm(const std::wstring& path, int filterIndex = 1)
    {
        qz::DesktopAnswer answer;
        answer.confirmed = true;
        answer.path = path;
        answer.filterIndex = filterIndex;
        return answer;
    }
};

TEST(QzFileDialogFilterTest, FilterTextIsPairsEndingInADoubleNul)
{
    std::vector<int32_t> ids;
    std::vector<QzFileDialog::Filter> one = {{"QZM Files", {"qzm"}, -1}};
    std::wstring text = QzFileDialog::BuildFilterText(one, false, false, true, ids);
    // An entry is its label, a NUL, its pattern and a NUL; one more NUL closes the list. Nul drops
    // just the literal's own terminator, so both written NULs at the end are compared.
    EXPECT_EQ(text, Nul(L"QZM Files (*.qzm)\0*.qzm\0\0"));
    EXPECT_EQ(ids, (std::vector<int32_t>{-1}));

    // No filters give an empty text, not a lone closing NUL. The ids still hold -1 from the call
    // above, so this also shows that the list is emptied before it is filled.
    EXPECT_EQ(QzFileDialog::BuildFilterText({}, false, false, true, ids), L"");
    EXPECT_TRUE(ids.empty());
}

TEST(QzFileDialogFilterTest, CombinedAndAllFilesEntries)
{
    std::vector<QzFileDialog::Filter> two = {{"Images", {"jpg", "png"}, 5}, {"Scenes", {"qzm"}, 7}};
    struct Case {
        const char* what;
        bool combined;
        bool allFiles;
        bool open;
        std::wstring text;
        std::vector<int32_t> ids;
    };
    const std::wstring images = Nul(L"Images (*.jpg;*.png)\0*.jpg;*.png\0");
    const std::wstring scenes = Nul(L"Scenes (*.qzm)\0*.qzm\0");
    // The combined entry joins the patterns in the order of the filters: jpg and png from the
    // first, then qzm from the second.
    const std::wstring all = Nul(L"All Formats (*.jpg;*.png;*.qzm)\0*.jpg;*.png;*.qzm\0");
    const std::wstring allFiles = Nul(L"All Files (*.*)\0*.*\0");
    const std::wstring end(1, L'\0');
    // The ids run parallel to the entries in the text, so an added entry needs an id too and gets
    // -1. With both additions the two filters become four entries with the ids -1, 5, 7, -1.
    const Case cases[] = {
        {"plain", false, false, true, images + scenes + end, {5, 7}},
        {"combined first", true, false, true, all + images + scenes + end, {-1, 5, 7}},
        {"combined only when opening", true, false, false, images + scenes + end, {5, 7}},
        {"all files last", false, true, true, images + scenes + allFiles + end, {5, 7, -1}},
        {"both", true, true, true, all + images + scenes + allFiles + end, {-1, 5, 7, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int32_t> ids;
        EXPECT_EQ(QzFileDialog::BuildFilterText(two, c.combined, c.allFiles, c.open, ids), c.text);
        EXPECT_EQ(ids, c.ids);
    }
}

TEST_F(QzFileDialogTest, OpenWithTheViewersFilter)
{
    ScriptDesktop(Confirm(L"/data/styles/Grün.qzm"));
    QzFileDialog dialog;
    // AddFilter returns the position of the new filter, counted from 1; a second call on the same
    // dialog gives 2.
    EXPECT_EQ(dialog.AddFilter("QZM Files", "qzm"), 1);
    EXPECT_EQ(dialog.DoModal(), 1);
    ASSERT_EQ(m_requests.size(), 1u);
    const qz::DesktopRequest& asked = m_requests[0];
    EXPECT_EQ(asked.kind, qz::DesktopRequest::Kind::OpenFile);
    EXPECT_EQ(asked.filters, (Pairs{{L"QZM Files (*.qzm)", L"*.qzm"}}));
    EXPECT_EQ(asked.caption, L"") << "the desktop's own title";
    EXPECT_EQ(asked.initialName, L"");
    // This -1 is the id of a filter added without one. A cancelled dialog leaves 0 instead, so the
    // two can be told apart.
    EXPECT_EQ(dialog.chosenFilterId, -1);
    // The wide path comes back as UTF-8, where the u-umlaut takes two bytes. The escape ends
    // before the n because n is no hexadecimal digit.
    EXPECT_EQ(dialog.GetFileName(), "/data/styles/Gr\xC3\xBCn.qzm");
}

TEST_F(QzFileDialogTest, ExtensionsAreCutAtSemicolons)
{
    ScriptDesktop(Confirm(L"/a.png", 2));
    QzFileDialog dialog;
    dialog.AddFilter("Texts", "txt", 3);
    // The semicolon at the end must not produce an empty third extension, which would show up as a
    // bare "*." in the pattern.
    EXPECT_EQ(dialog.AddFilter("Pictures", "jpg;png;", 4), 2);
    EXPECT_EQ(dialog.DoModal(), 1);
    ASSERT_EQ(m_requests.size(), 1u);
    EXPECT_EQ(m_requests[0].filters[1], (std::pair<std::wstring, std::wstring>{L"Pictures (*.jpg;*.png)", L"*.jpg;*.png"}));
    EXPECT_EQ(dialog.chosenFilterId, 4);
}

TEST_F(QzFileDialogTest, ChosenEntryMapsToItsFilterId)
{
    struct Case {
        int index;
        int32_t id;
    };
    // With both additions the entries are combined, Images, Scenes and all files, so indexes 1 to
    // 4 give -1, 5, 7 and -1. Index 9 lies past the four entries and gives 0 rather than a read
    // beyond the list.
    static const Case kCases[] = {{1, -1}, {2, 5}, {3, 7}, {4, -1}, {9, 0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.index);
        // Requests pile up over the rounds; without this, element 0 would stay the request of the
        // first round.
        m_requests.clear();
        ScriptDesktop(Confirm(L"/x.qzm", c.index));
        QzFileDialog dialog;
        dialog.combinedEntry = true;
        dialog.allFilesEntry = true;
        dialog.AddFilter("Images", "jpg;png", 5);
        dialog.AddFilter("Scenes", "qzm", 7);
        ASSERT_EQ(dialog.DoModal(), 1);
        ASSERT_EQ(m_requests[0].filters.size(), 4u);
        EXPECT_EQ(m_requests[0].filters[0].first, L"All Formats (*.jpg;*.png;*.qzm)");
        EXPECT_EQ(dialog.chosenFilterId, c.id);
    }
}

TEST_F(QzFileDialogTest, SaveDialogSettings)
{
    TestWnd main;
    ASSERT_TRUE(main.MakeTop(0, 0, 300, 300));
    // The dialog takes its owner from this global, which is why the request below carries this
    // window's handle.
    MainQzWnd = &main;
    ScriptDesktop(Confirm(L"/out/scene"));
    // Of a list of extensions the first one becomes the default.
    QzFileDialog dialog("qzm;nrb");
    EXPECT_EQ(dialog.defaultExtension, "qzm");
    dialog.open = false;
    dialog.initialFileName = "untitled";
    dialog.initialFolder = "/out";
    dialog.title = "Save the scene";
    dialog.AddFilter("QZM Files", "qzm");
    EXPECT_EQ(dialog.DoModal(), 1);
    ASSERT_EQ(m_requests.size(), 1u);
    const qz::DesktopRequest& asked = m_requests[0];
    EXPECT_EQ(asked.kind, qz::DesktopRequest::Kind::SaveFile);
    EXPECT_EQ(asked.owner, main.GetHwnd());
    EXPECT_EQ(asked.initialName, L"untitled");
    EXPECT_EQ(asked.initialFolder, L"/out");
    EXPECT_EQ(asked.caption, L"Save the scene");
    EXPECT_EQ(asked.defaultExtension, L"qzm");
    // The answer "/out/scene" has no extension, so the dialog itself appends a dot and "qzm".
    EXPECT_EQ(dialog.GetFileName(), "/out/scene.qzm") << "the default extension is added";
}

TEST_F(QzFileDialogTest, InitialNamesAreCutToTheBuffer)
{
    // Without an answer the dialogs end unconfirmed, which is enough here: the requests are
    // recorded all the same.
    ScriptDesktop();
    QzFileDialog open;
    open.initialFileName = "ignored when opening";
    open.DoModal();
    QzFileDialog save;
    save.open = false;
    // The name is cut to leave room for a terminator: with MAX_PATH at 260, these 300 characters
    // become 259.
    save.initialFileName = std::string(MAX_PATH + 40, 'n');
    save.DoModal();
    ASSERT_EQ(m_requests.size(), 2u);
    EXPECT_EQ(m_requests[0].initialName, L"");
    EXPECT_EQ(m_requests[1].initialName, std::wstring(MAX_PATH - 1, L'n'));
}

// A confirmed path of any length the system takes comes back whole; only one longer than
// that fails, and says so.
TEST_F(QzFileDialogTest, LongPathsComeBackWhole)
{
    const std::string deep = "/" + std::string(300, 'd') + "/style.qzm";
    // One slash and PATH_MAX - 2 letters make PATH_MAX - 1 characters. One letter more, as in the
    // last row, leaves no place for the terminator.
    const std::string longest = "/" + std::string(PATH_MAX - 2, 'x'); // the terminator fills the buffer
    const std::string folder = "/" + std::string(300, 'f');
    struct Row {
        const char* name;
        bool folderMode;
        std::string answer;
        uint8_t result;
        std::string fileName;
    } rows[] = {
        {"file past 260 characters", false, deep, 1, deep},
        {"file of the longest path", false, longest, 1, longest},
        {"folder past 260 characters", true, folder, 1, folder + "/"},
        {"file past the system's limit", false, longest + "y", 0, ""},
    };
    // The level outlives this test, so it is put back at the end. The loop uses EXPECT and no
    // ASSERT because a failed ASSERT returns at once and would skip that.
    const int savedLevel = qz::GetLogLevel();
    qz::SetLogLevel(3);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The log keeps growing over the rows; searching from here on keeps a row from being
        // credited with an earlier row's message.
        const std::size_t before = m_log.Lines().size();
        // Widening char by char is right only because these paths are plain ASCII.
        ScriptDesktop(Confirm(std::wstring(row.answer.begin(), row.answer.end())));
        QzFileDialog dialog;
        dialog.folderMode = row.folderMode;
        dialog.AddFilter("QZM Files", "qzm");
        EXPECT_EQ(dialog.DoModal(), row.result);
        EXPECT_EQ(dialog.GetFileName(), row.fileName);
        bool told = false;
        const auto lines = m_log.Lines();
        for (std::size_t i = before; i < lines.size(); ++i)
            told = told || lines[i].message.find("does not fit") != std::string::npos;
        // The message must appear for the path that is refused and must be absent for the long
        // ones that fit.
        EXPECT_EQ(told, row.result == 0);
    }
    qz::SetLogLevel(savedLevel);
}

TEST_F(QzFileDialogTest, CancelLeavesTheNameAsItWas)
{
    ScriptDesktop(); // not confirmed
    QzFileDialog dialog;
    dialog.fileName = "/previous.qzm";
    dialog.AddFilter("QZM Files", "qzm", 3);
    EXPECT_EQ(dialog.DoModal(), 0);
    EXPECT_EQ(dialog.GetFileName(), "/previous.qzm");
    EXPECT_EQ(dialog.chosenFilterId, 0);
}

TEST_F(QzFileDialogTest, FolderModeAddsTheSeparator)
{
    // The answer already ends in a slash, and no second one may be added. The folder row of the
    // long path test covers an answer without one.
    ScriptDesktop(Confirm(L"/home/user/scenes/"));
    QzFileDialog dialog;
    dialog.folderMode = true;
    dialog.initialFolder = "/home/user";
    dialog.title = "Pick a folder";
    EXPECT_EQ(dialog.DoModal(), 1);
    ASSERT_EQ(m_requests.size(), 1u);
    EXPECT_EQ(m_requests[0].kind, qz::DesktopRequest::Kind::PickFolder);
    EXPECT_EQ(m_requests[0].initialFolder, L"/home/user");
    EXPECT_EQ(m_requests[0].caption, L"Pick a folder");
    // No main window is set in this test, so the request has no owner.
    EXPECT_EQ(m_requests[0].owner, nullptr);
    EXPECT_EQ(dialog.GetFileName(), "/home/user/scenes/");

    m_requests.clear();
    ScriptDesktop();
    // The same dialog is used again and its earlier result overwritten, so that a cancelled folder
    // choice can be seen to leave the name alone.
    dialog.fileName = "kept";
    EXPECT_EQ(dialog.DoModal(), 0);
    EXPECT_EQ(dialog.GetFileName(), "kept");
}

} // namespace
