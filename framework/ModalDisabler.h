// While it is active: a managed window pointer (ModalQzWnd) points to the dialog, and every
// other enabled, visible top-level window is disabled. Restore undoes exactly that.
#pragma once

#include "QzWin.h"

#include <vector>

class QzWnd;

class ModalDisabler {
public:
    ModalDisabler(QzWnd*& modalWindow, QzWnd* dialog);
    ModalDisabler(const ModalDisabler&) = delete;
    ModalDisabler& operator=(const ModalDisabler&) = delete;
    ~ModalDisabler();

    void Restore();

private:
    QzWnd** m_managed;
    QzWnd* m_previous;
    HWND m_focus;
    bool m_active;
    std::vector<HWND> m_disabled;
};
