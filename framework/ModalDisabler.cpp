/*
 * Swaps the modal window pointer and disables the other top-level windows on construction;
 * Restore, called early or by the destructor, undoes both, and m_active makes a second call do
 * nothing.
 */
#include "ModalDisabler.h"

#include "QzWnd.h"
#include "TempQzWnd.h"

ModalDisabler::ModalDisabler(QzWnd*& modalWindow, QzWnd* dialog)
    : m_managed(&modalWindow), m_previous(modalWindow), m_focus(nullptr), m_active(true)
{
    modalWindow = dialog;
    m_focus = GetFocus();
    if (AppShuttingDown.load())
        return;
    // Collected first: disabling sends messages whose handlers may change the map.
    std::vector<HWND> targets;
    for (const auto& [window, wnd] : QzWndMap()) {
        if (!wnd || wnd == dialog)
            continue;
        if (GetWindowLongW(window, GWL_STYLE) & WS_CHILD)
            continue;
        // Windows that are already disabled are not recorded, so Restore leaves them disabled, as
        // an outer dialog's ModalDisabler needs.
        if (wnd->IsEnabled() && wnd->IsVisible())
            targets.push_back(window);
    }
    for (HWND window : targets) {
        if (QzWnd* wnd = FindQzWnd(window)) {
            wnd->Enable(false);
            m_disabled.push_back(window);
        }
    }
}

ModalDisabler::~ModalDisabler() { Restore(); }

void ModalDisabler::Restore()
{
    if (!m_active)
        return;
    *m_managed = m_previous;
    m_active = false;
    for (HWND window : m_disabled) {
        // Windows destroyed meanwhile are no longer in the map.
        if (QzWnd* wnd = FindQzWnd(window))
            wnd->Enable(true);
    }
    m_disabled.clear();
    // Focus comes after the enabling, since a disabled window cannot take it.
    if (m_focus) {
        TempQzWnd focus(m_focus);
        if (IsWindow(m_focus) && focus.IsVisible() && (GetWindowLongW(m_focus, GWL_EXSTYLE) & WS_EX_LAYERED))
            SetFocus(m_focus);
    }
}
