// An application that counts its busy turns. While it lives every turn point gives its turn
// (the interval is 0), so a test sees where long work stops for the user, not the clock.
#pragma once

#include "BusyTurn.h"
#include "QzApp.h"

#include "QzThread.h"

#include <functional>

class BusyTurnCounter : public QzApp {
public:
    BusyTurnCounter() : m_savedInterval(BusyTurnInterval()) { SetBusyTurnInterval({}); }
    ~BusyTurnCounter() override { SetBusyTurnInterval(m_savedInterval); }

    void OnBusyWait() override
    {
        ++turns;
        if (!IsMainThread())
            offMainThread = true;
        if (onTurn)
            onTurn();
    }

    int turns = 0;
    bool offMainThread = false;
    // Run at each turn, to note how far the work has come.
    std::function<void()> onTurn;

private:
    std::chrono::steady_clock::duration m_savedInterval;
};
