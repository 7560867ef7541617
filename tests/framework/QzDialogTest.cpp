/*
 * Runs modal dialogs, the modal disabler and message boxes against test windows and checks enabled
 * state, focus, ownership and the ModalQzWnd pointer before, during and after. Dialog tests pass a
 * step as a callback: the dialog posts itself a key, the modal loop dispatches it, and the step
 * records what it sees and ends the loop. Message box tests script the answer instead and look at
 * the windows from m_whileAsked, which runs while the box is open. MainQzWnd and ModalQzWnd are
 * globals that the constructors and ShowMessage read, so a test sets them before the call that
 * depends on them.
 */
#include "FrameworkTestSupport.h"

#include "ModalDisabler.h"
#include "QzDialog.h"
#include "ShowMessage.h"

#include "QzDesktop.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

namespace {

// A dialog that runs a step from inside its modal loop: the step comes with a key press
// that the dialog posts itself once its window exists.
class StepDialog : public QzDialog {
public:
    StepDialog(const RECT& rect, std::string title) : QzDialog(rect, std::move(title)) {}

    // Posting leaves the key in the queue until a loop takes it, so the step cannot run in the
    // middle of creation. Without a step nothing is posted.
    void OnCreated() override
    {
        if (duringRun)
            PostMessageW(GetHwnd(), WM_KEYDOWN, 'R', 1);
    }
    // The key code is ignored: a key posted from outside the dialog starts the step just as well.
    void OnKeyDown(UINT, UINT) override
    {
        if (duringRun)
            duringRun(*this);
    }
    // The callback goes first, so it sees the other windows as they are before the base class
    // handles the destruction.
    void OnDestroy() override
    {
        if (whenDestroyed)
            whenDestroyed();
        QzDialog::OnDestroy();
    }

    // Shows what the base constructor settled on, so defaults can be checked before a window
    // exists.
    const std::string& DialogTitle() const { return title; }
    QzWnd* Owner() const { return parent; }

    std::function<void(StepDialog&)> duringRun;
    std::function<void()> whenDestroyed;
};

class QzDialogTest : public FrameworkTest {};

TEST_F(QzDialogTest, DoModalDisablesExactlyTheVisibleEnabledWindowsAndRestoresThem)
{
    TestWnd first, second, hidden, callerDisabled;
    ASSERT_TRUE(first.MakeTop(0, 0, 200, 200));
    ASSERT_TRUE(second.MakeTop(300, 0, 200, 200));
    ASSERT_TRUE(hidden.MakeTop(600, 0, 200, 200, false));
    ASSERT_TRUE(callerDisabled.MakeTop(900, 0, 200, 200));
    TestWnd child;
    ASSERT_TRUE(child.MakeChild(first, 0, 0, 50, 50));
    // Disabled before the dialog runs: restoring must bring back the earlier state, not simply
    // enable everything.
    callerDisabled.Enable(false);

    std::map<std::string, bool> enabledDuringRun;
    QzWnd* modalDuringRun = nullptr;
    StepDialog dialog(RECT{100, 100, 400, 300}, "");
    dialog.duringRun = [&](StepDialog& d) {
        enabledDuringRun = {{"first", first.IsEnabled()},           {"second", second.IsEnabled()},
                            {"hidden", hidden.IsEnabled()},         {"caller disabled", callerDisabled.IsEnabled()},
                            {"child", child.IsEnabled()},           {"dialog", IsWindowEnabled(d.GetHwnd()) != 0}};
        modalDuringRun = ModalQzWnd;
        // Posted, so the window is closed after this step has returned and not underneath it.
        PostMessageW(d.GetHwnd(), WM_CLOSE, 0, 0);
    };
    // Back before the dialog goes, so the desktop can hand activation to them.
    bool firstEnabledAsDialogGoes = false;
    dialog.whenDestroyed = [&] { firstEnabledAsDialogGoes = first.IsEnabled(); };
    // Closed without SetResultOk, so the result is 0.
    EXPECT_EQ(dialog.DoModal(), 0);
    // Hidden windows are passed over, and so are children: the child still reports enabled because
    // only its top-level parent was disabled.
    EXPECT_EQ(enabledDuringRun, (std::map<std::string, bool>{{"first", false},
                                                             {"second", false},
                                                             {"hidden", true},
                                                             {"caller disabled", false},
                                                             {"child", true},
                                                             {"dialog", true}}));
    EXPECT_EQ(modalDuringRun, &dialog);
    EXPECT_TRUE(firstEnabledAsDialogGoes);
    EXPECT_EQ(ModalQzWnd, nullptr);
    EXPECT_TRUE(first.IsEnabled());
    EXPECT_TRUE(second.IsEnabled());
    EXPECT_TRUE(hidden.IsEnabled());
    EXPECT_FALSE(callerDisabled.IsEnabled()) << "disabled by the caller, so left disabled";
    EXPECT_FALSE(dialog.IsAlive());
    EXPECT_EQ(dialog.GetHwnd(), nullptr) << "closing destroys the window";
}

TEST_F(QzDialogTest, EndModalKeepsTheWindowAndReturnsTheResult)
{
    StepDialog dialog(RECT{100, 100, 400, 300}, "Settings");
    dialog.duringRun = [](StepDialog& d) {
        d.SetResultOk();
        d.EndModal();
    };
    EXPECT_EQ(dialog.DialogTitle(), "Settings");
    EXPECT_EQ(dialog.DoModal(), 1);
    HWND h = dialog.GetHwnd();
    EXPECT_TRUE(IsWindow(h));
    EXPECT_FALSE(dialog.IsAlive()) << "alive only while modal";

    // Again on the same object: the window is kept, a fresh disabler is made.
    TestWnd other;
    ASSERT_TRUE(other.MakeTop(600, 0, 100, 100));
    // Starts as the opposite of the expected value, so the check also fails if the step never
    // runs.
    bool otherEnabled = true;
    dialog.duringRun = [&](StepDialog& d) {
        otherEnabled = other.IsEnabled();
        d.EndModal();
    };
    // The window already exists, so OnCreated does not post the key again. Without this one the
    // step would not run and nothing would end the loop.
    PostMessageW(h, WM_KEYDOWN, 'R', 1);
    // This step does not call SetResultOk: the 1 is still the result of the first run.
    EXPECT_EQ(dialog.DoModal(), 1);
    EXPECT_EQ(dialog.GetHwnd(), h);
    EXPECT_FALSE(otherEnabled);
    EXPECT_TRUE(other.IsEnabled());
}

TEST_F(QzDialogTest, DefaultsOwnerAndPlacement)
{
    TestWnd main;
    ASSERT_TRUE(main.MakeTop(0, 0, 300, 300));
    // Must be set before the dialog is built, because the owner is chosen in the constructor.
    MainQzWnd = &main;
    StepDialog toMain(RECT{-500, 50, -450, 150}, "");
    EXPECT_EQ(toMain.DialogTitle(), "modal");
    EXPECT_EQ(toMain.Owner(), &main);
    ASSERT_TRUE(toMain.Create());
    RECT r;
    toMain.GetWindowRect(r);
    // The size of 50 by 100 is kept: left moves from -500 to 50, right from -450 to 100, and the
    // top of 50 stays.
    EXPECT_EQ(r, (RECT{50, 50, 100, 150})) << "moved onto the monitor before it is made";
    EXPECT_EQ(GetParent(toMain.GetHwnd()), main.GetHwnd());
    // The mask drops other style bits; each bit in it has to be set.
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(toMain.GetHwnd(), GWL_STYLE)) & 0x80880000u, 0x80880000u);

    ModalQzWnd = &toMain;
    StepDialog toModal(RECT{0, 0, 10, 10}, "x");
    // MainQzWnd is still set here, so a current modal window takes precedence over the main one as
    // owner.
    EXPECT_EQ(toModal.Owner(), &toMain);
    // Set by hand above and so cleared by hand, since no DoModal ran that would put it back before
    // toMain goes.
    ModalQzWnd = nullptr;
}

TEST_F(QzDialogTest, DoModalOnAWorkerReturnsAtOnce)
{
    StepDialog dialog(RECT{0, 0, 100, 100}, "");
    // Neither result DoModal gives in these tests, so a 0 must have come from the call.
    int result = -1;
    std::thread worker([&] { result = dialog.DoModal(); });
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(dialog.GetHwnd(), nullptr);
    EXPECT_EQ(ModalQzWnd, nullptr);
}

TEST_F(QzDialogTest, AFailedCreateRestoresAtOnce)
{
    TestWnd other;
    ASSERT_TRUE(other.MakeTop(0, 0, 100, 100));
    class NoWindow : public QzDialog {
    public:
        NoWindow() : QzDialog(RECT{0, 0, 100, 100}, "") { style = WS_CHILD; } // a child without a parent fails
    } dialog;
    // Returns without a step to end it, which shows that the modal loop is not entered when there
    // is no window.
    EXPECT_EQ(dialog.DoModal(), 0);
    EXPECT_TRUE(other.IsEnabled());
    EXPECT_EQ(ModalQzWnd, nullptr);
}

TEST_F(QzDialogTest, RestoreGivesTheFocusBackOnlyToALayeredWindow)
{
    struct Case {
        UINT exStyle;
        bool focusBack;
    };
    static const Case kCases[] = {{WS_EX_LAYERED, true}, {0, false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.exStyle);
        TestWnd focused;
        ASSERT_TRUE(focused.MakeTop(0, 0, 100, 100, true, c.exStyle));
        SetFocus(focused.GetHwnd());
        ASSERT_EQ(GetFocus(), focused.GetHwnd());
        // The disabler works on a pointer handed to it, so this test can use a local one and leave
        // ModalQzWnd alone.
        QzWnd* managed = nullptr;
        {
            // Nothing calls Restore here; leaving the scope does it.
            ModalDisabler disabler(managed, nullptr);
            EXPECT_FALSE(focused.IsEnabled());
        }
        EXPECT_TRUE(focused.IsEnabled());
        // With style 0 the window is enabled again but the focus stays away.
        EXPECT_EQ(GetFocus() == focused.GetHwnd(), c.focusBack);
    }
}

TEST_F(QzDialogTest, RestoreSkipsWindowsDestroyedMeanwhileAndRunsOnce)
{
    // On the heap, so it can be destroyed while the disabler still has it on record.
    auto* goes = new TestWnd;
    ASSERT_TRUE(goes->MakeTop(0, 0, 100, 100));
    TestWnd stays;
    ASSERT_TRUE(stays.MakeTop(200, 0, 100, 100));
    QzWnd* managed = &stays;
    TestWnd dialog;
    // Takes managed by reference: it holds &dialog from here on, and Restore puts &stays back.
    ModalDisabler disabler(managed, &dialog);
    EXPECT_EQ(managed, &dialog);
    delete goes;
    disabler.Restore();
    EXPECT_EQ(managed, &stays);
    EXPECT_TRUE(stays.IsEnabled());
    // Both values are changed by hand so that a second restore would show: it would enable the
    // window again and set managed to &stays.
    stays.Enable(false);
    managed = nullptr;
    disabler.Restore();
    EXPECT_FALSE(stays.IsEnabled()) << "a second restore does nothing";
    EXPECT_EQ(managed, nullptr);
}

// ---- message boxes ----

TEST_F(QzDialogTest, ShowMessageIsOwnedByTheMainWindowAndDisablesTheRest)
{
    TestWnd main, other;
    ASSERT_TRUE(main.MakeTop(0, 0, 200, 200));
    ASSERT_TRUE(other.MakeTop(300, 0, 200, 200));
    MainQzWnd = &main;
    bool mainEnabled = true, otherEnabled = true;
    m_whileAsked = [&](const qz::DesktopRequest&) {
        mainEnabled = main.IsEnabled();
        otherEnabled = other.IsEnabled();
    };
    qz::DesktopAnswer answer;
    // Not the button an MB_OK box would normally give, so the value returned must be the scripted
    // answer.
    answer.button = IDCANCEL;
    ScriptDesktop(answer);
    EXPECT_EQ(ShowMessage(L"Style file not found"), IDCANCEL);
    ASSERT_EQ(m_requests.size(), 1u);
    EXPECT_EQ(m_requests[0].text, L"Style file not found");
    EXPECT_EQ(m_requests[0].caption, L"QzmViewer");
    EXPECT_EQ(m_requests[0].type, MB_OK);
    EXPECT_EQ(m_requests[0].owner, main.GetHwnd());
    EXPECT_FALSE(mainEnabled);
    EXPECT_FALSE(otherEnabled);
    EXPECT_TRUE(main.IsEnabled());
    EXPECT_TRUE(other.IsEnabled());

    // The main window is looked up at each call, so the next box has no owner.
    MainQzWnd = nullptr;
    ShowMessage(L"no owner");
    EXPECT_EQ(m_requests.back().owner, nullptr);
}

TEST_F(QzDialogTest, ShowMessageDuringADialogDisablesItTooAndHandsItBack)
{
    ScriptDesktop();
    StepDialog dialog(RECT{100, 100, 400, 300}, "");
    bool enabledDuringBox = true, enabledAfter = false;
    // Both pointers start as the opposite of what is expected, so each has to be written by its
    // callback.
    QzWnd* modalDuringBox = &dialog;
    QzWnd* modalAfter = nullptr;
    m_whileAsked = [&](const qz::DesktopRequest&) {
        enabledDuringBox = dialog.IsEnabled();
        modalDuringBox = ModalQzWnd;
    };
    // The calls nest: the dialog's loop runs this step, the step opens the box, and the hook above
    // runs inside the box. Only after the box is gone are the dialog's state and ModalQzWnd read
    // again.
    dialog.duringRun = [&](StepDialog& d) {
        ShowMessage(L"inside");
        enabledAfter = d.IsEnabled();
        modalAfter = ModalQzWnd;
        d.EndModal();
    };
    dialog.DoModal();
    ASSERT_EQ(m_requests.size(), 1u);
    EXPECT_FALSE(enabledDuringBox);
    // The box is no QzWnd, so there is no modal window to name while it is open.
    EXPECT_EQ(modalDuringBox, nullptr);
    EXPECT_TRUE(enabledAfter);
    EXPECT_EQ(modalAfter, &dialog);
}

TEST_F(QzDialogTest, ShowMessageHidesTheSplashWhileOpen)
{
    ScriptDesktop();
    QzApp app;
    auto* splash = new TestWnd;
    ASSERT_TRUE(splash->MakeTop(0, 0, 100, 100));
    app.splash = splash;
    bool splashVisible = true;
    m_whileAsked = [&](const qz::DesktopRequest&) { splashVisible = splash->IsVisible(); };
    ShowMessage(L"x");
    EXPECT_FALSE(splashVisible);
    EXPECT_TRUE(splash->IsVisible());
    // The application owns it and deletes it.
}

} // namespace
