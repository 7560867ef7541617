// The viewer's main window: it holds the one universe, whose 3D window is its child.
#pragma once

#include "MUniverse.h"

#include "QzWnd.h"

class CMUniverse;
class CQZView_SceneManager;

class CQZMViewerDlg : public QzWnd {
public:
    CQZMViewerDlg() = default;
    ~CQZMViewerDlg() override;

    // Creates the main window, opens the environment into the universe and the style that
    // the command line names (else one picked in a dialog); true when the style opened and
    // the window was shown. commandLine may be null.
    bool CreateAndOpen(const wchar_t* commandLine);

    void OnSize(int width, int height) override;
    void OnMouseMove(unsigned keyFlags, int x, int y) override;
    void OnDestroy() override;

    CMUniverse universe;
    // Not owned: the entry point makes it and keeps it for the life of the process.
    CQZView_SceneManager* sceneManager = nullptr;
};

// The universe the idle step drives; set by the entry point, never cleared.
extern CMUniverse* CurrentUniverse;
