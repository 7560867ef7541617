// A QzWnd view of a window it does not own: never in QzWndMap, and never destroys the window.
#pragma once

#include "QzWnd.h"

class TempQzWnd : public QzWnd {
public:
    explicit TempQzWnd(HWND window)
    {
        hwnd = window;
        UpdateDpi();
    }
    ~TempQzWnd() override { hwnd = nullptr; }
};
