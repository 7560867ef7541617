// Told when a long move of an object to a position and rotation has ended.
#pragma once

class CMMovable;

class CLongMoveToPosAndRotTarget {
public:
    virtual void OnMoveDone(CMMovable* mover) = 0;

protected:
    ~CLongMoveToPosAndRotTarget() = default;
};
