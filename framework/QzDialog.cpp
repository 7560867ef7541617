/*
 * Runs a dialog in a message loop of its own on the main thread. DoModal sets up a new
 * ModalDisabler, creates the window unless there is one, loops and then answers result, which
 * SetResultOk turns to 1. OnClose restores the other windows early, while DoModal is still in its
 * loop.
 */
#include "QzDialog.h"

#include "ModalDisabler.h"
#include "QzApp.h"

#include "QzThread.h"

#include <utility>

QzDialog::QzDialog(const RECT& windowRect, std::string dialogTitle)
    : parent(ModalQzWnd ? ModalQzWnd : MainQzWnd),
      title(dialogTitle.empty() ? std::string("modal") : std::move(dialogTitle)), rect(windowRect)
{
}

QzDialog::~QzDialog() { disabler.reset(); }

bool QzDialog::Create()
{
    KeepRectOnMonitor(rect);
    return QzWnd::Create(0, style, title.c_str(), rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
                         parent ? parent->GetHwnd() : nullptr);
}

uint8_t QzDialog::DoModal()
{
    if (!IsMainThread())
        return 0;
    // The old one restores first, so it cannot undo what the new one sets up.
    disabler.reset();
    disabler = std::make_unique<ModalDisabler>(ModalQzWnd, this);
    // A window created before DoModal is used as it is; when none can be made, the disabler goes
    // before 0 is answered.
    if (!GetHwnd() && !QzDialog::Create()) {
        disabler.reset();
        return 0;
    }
    modal = true;
    QzMessageLoop(this);
    modal = false;
    disabler.reset();
    return result;
}

void QzDialog::SetResultOk() { result = 1; }

void QzDialog::EndModal() { modal = false; }

bool QzDialog::IsAlive() { return GetHwnd() != nullptr && modal; }

void QzDialog::OnClose()
{
    // The other windows come back before this one disappears.
    if (disabler)
        disabler->Restore();
    QzWnd::Destroy();
}
