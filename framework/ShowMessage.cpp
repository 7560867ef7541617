/*
 * Shows blocking message boxes on the main thread and carries texts there from other threads.
 * ShowMessage hides the splash and disables the modal dialog around MessageBoxW, then puts back
 * what is still there. PostAsyncMessageBox queues a text under a mutex and posts a bare wake-up;
 * ShowPendingAsyncMessages drains the queue through ShowMessage.
 */
#include "ShowMessage.h"

#include "ModalDisabler.h"
#include "QzApp.h"
#include "QzWnd.h"

#include "QzThread.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace {

std::mutex& QueueMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::deque<std::wstring>& Queue()
{
    static std::deque<std::wstring> texts;
    return texts;
}

// Handles are never reused, so a stale one only makes the post fail.
std::atomic<HWND> g_asyncTarget{nullptr};

} // namespace

int ShowMessage(const wchar_t* text)
{
    QzWnd* splash = TheQzApp ? TheQzApp->splash : nullptr;
    bool splashHidden = false;
    if (splash && splash->IsVisible()) {
        splash->Show(SW_HIDE);
        splashHidden = true;
    }
    QzWnd* modal = ModalQzWnd;
    HWND modalHwnd = modal ? modal->GetHwnd() : nullptr;
    bool modalEnabled = false;
    if (modal) {
        // Read before disabling, so a dialog that was already disabled stays so afterwards.
        modalEnabled = modal->IsEnabled();
        modal->Enable(false);
    }
    ModalDisabler disabler(ModalQzWnd, nullptr);
    int result = MessageBoxW(MainQzWnd ? MainQzWnd->GetHwnd() : nullptr, text ? text : L"", L"QzmViewer", MB_OK);
    disabler.Restore();
    // The dialog may have gone while the box was open; its map entry tells.
    if (modal && modalHwnd && FindQzWnd(modalHwnd) == modal)
        modal->Enable(modalEnabled);
    // The box runs a message loop, in which the splash may be replaced or dropped; the pointer is
    // compared before it is used.
    if (splashHidden && TheQzApp && TheQzApp->splash == splash)
        splash->Show(SW_SHOW);
    return result;
}

UINT AsyncMessageBoxMessage()
{
    static const UINT id = RegisterWindowMessageW(L"QzAyscMessageBox");
    return id;
}

void RememberAsyncMessageTarget(HWND mainWindow) { g_asyncTarget.store(mainWindow); }

void PostAsyncMessageBox(const std::wstring& text)
{
    {
        // The text goes in before the post, so the wake-up cannot arrive ahead of it. One wake-up
        // may drain several texts; later ones then find the queue empty.
        std::lock_guard<std::mutex> guard(QueueMutex());
        Queue().push_back(text);
    }
    HWND target = g_asyncTarget.load();
    if (IsMainThread())
        target = MainQzWnd ? MainQzWnd->GetHwnd() : nullptr;
    UINT id = AsyncMessageBoxMessage();
    if (!target || !PostMessageW(target, id, 0, 0))
        PostThreadMessageW(GetMainThreadQueueId(), id, 0, 0);
}

void ShowPendingAsyncMessages()
{
    for (;;) {
        std::wstring text;
        {
            // Held only to take one text: ShowMessage blocks, and a post made meanwhile needs this
            // non-recursive mutex.
            std::lock_guard<std::mutex> guard(QueueMutex());
            if (Queue().empty())
                return;
            text = std::move(Queue().front());
            Queue().pop_front();
        }
        ShowMessage(text.c_str());
    }
}
