// The viewer's application object: its idle step drives the scene.
#pragma once

#include "QzApp.h"

#include <cstdint>

class ViewerApp : public QzApp {
public:
    void Quit() override;
    bool OnIdle(int64_t previousIdleMs) override;
};
