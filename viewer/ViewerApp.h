// The viewer's application object: its idle step drives the scene.
#pragma once

#include "QzApp.h"

#include <cstdint>

class ViewerApp : public QzApp {
public:
    void Quit() override;
    bool OnIdle(int64_t previousIdleMs) override;
    // A close request for the main window ends the program at once, without waiting for
    // the work in flight.
    void OnBusyWait() override;
};
