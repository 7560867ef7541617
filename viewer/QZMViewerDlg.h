// The viewer's main window.
#pragma once

#include "QzWnd.h"

class CQZMViewerDlg : public QzWnd {
public:
    CQZMViewerDlg() = default;
    ~CQZMViewerDlg() override;

    // Creates the main window; true when it was created and shown.
    bool CreateAndOpen(const wchar_t* commandLine);

    void OnMouseMove(unsigned keyFlags, int x, int y) override;
};
