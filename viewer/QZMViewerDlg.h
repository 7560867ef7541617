// The viewer's main window: it holds the one universe, whose 3D window is its child.
#pragma once

#include "MUniverse.h"

#include "QzWnd.h"

class CMUniverse;

class CQZMViewerDlg : public QzWnd {
public:
    CQZMViewerDlg() = default;
    ~CQZMViewerDlg() override;

    // Creates the main window and opens the environment into the universe; true when the
    // window was created and shown.
    bool CreateAndOpen(const wchar_t* commandLine);

    void OnSize(int width, int height) override;
    void OnMouseMove(unsigned keyFlags, int x, int y) override;
    void OnDestroy() override;

    CMUniverse universe;
};

// The universe the idle step drives; set by the entry point, never cleared.
extern CMUniverse* CurrentUniverse;
