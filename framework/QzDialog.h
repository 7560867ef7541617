// A modal dialog: while DoModal runs, every other top-level window of the program is
// disabled and the message loop runs on the dialog until it is closed or ended.
#pragma once

#include "QzWnd.h"

#include <cstdint>
#include <memory>
#include <string>

class ModalDisabler;

class QzDialog : public QzWnd {
public:
    QzDialog(const RECT& rect, std::string title);
    ~QzDialog() override;

    virtual bool Create();
    // 1 when confirmed with SetResultOk, 0 otherwise; 0 at once off the main thread.
    virtual uint8_t DoModal();
    virtual void SetResultOk();
    virtual void EndModal();

    bool IsAlive() override;
    void OnClose() override;

protected:
    QzWnd* parent;
    uint32_t style = WS_POPUP | WS_BORDER | WS_SYSMENU;
    std::string title;
    bool modal = false;
    uint8_t result = 0;
    RECT rect;
    std::unique_ptr<ModalDisabler> disabler;
};
