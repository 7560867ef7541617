// The viewer's application object: its idle step drives the scene.
#pragma once

#include "QzApp.h"

#include <cstdint>

class ViewerApp : public QzApp {
public:
    void Quit() override;
    bool OnIdle(int64_t previousIdleMs) override;
    // A close request for the main window, or its destruction by another client, ends the
    // program at once (status 0, unpacked files removed), without waiting for the work in
    // flight.
    void OnBusyWait() override;
};
