// The universe's mouse state between frames: the bits the 3D window's handlers set, the
// cursor position, the wheel total, the navigation speeds and the pick record. Main thread
// only; the frame step reads and clears the per-frame parts under the universe lock.
#pragma once

#include "MObject.h"
#include "PickInfo.h"
#include "VectMath.h"

#include <cstdint>

class CMUniverse;
struct ArchiveStreams;

class CMMouse : public CMObject {
public:
    // Bits of the flags.
    static constexpr int32_t kLeftPressed = 0x0001;
    static constexpr int32_t kMiddlePressed = 0x0002;
    static constexpr int32_t kRightPressed = 0x0004;
    static constexpr int32_t kLeftHeld = 0x0008;
    static constexpr int32_t kMiddleHeld = 0x0010;
    static constexpr int32_t kRightHeld = 0x0020;
    static constexpr int32_t kLeftReleased = 0x0040;
    static constexpr int32_t kRightReleased = 0x0080;
    static constexpr int32_t kMiddleReleased = 0x0100;
    static constexpr int32_t kLeftDoubleClick = 0x0200;
    static constexpr int32_t kRightDoubleClick = 0x0400;
    static constexpr int32_t kMiddleDoubleClick = 0x0800;
    static constexpr int32_t kWheel = 0x1000;
    static constexpr int32_t kHeldMask = kLeftHeld | kMiddleHeld | kRightHeld;

    explicit CMMouse(CMUniverse* universe = nullptr);

    // The object record, then the move and rotate speeds.
    bool Save(ArchiveStreams& archive) override;
    // False when the record was cut short; the speeds change only when both were read.
    bool Load(ArchiveStreams& archive) override;
    // A member of its universe: nothing to free.
    void Release() override;

    // Binds the universe and forgets the last pick.
    void Reset(CMUniverse* universe);
    float GetMoveSpeed() const { return moveSpeed; }
    float GetRotateSpeed() const { return rotateSpeed; }
    // The stored position while the redraw countdown runs, else the current one.
    CVect2D GetEffectivePosition() const;
    int32_t GetEffectiveFlags() const { return redrawCountdown != 0 ? storedFlags : flags; }
    // Origin in the root node's frame; false without a window, viewpoint or root.
    bool BuildPickRay(CVect3D& origin, CVect3D& direction);
    void Pick();
    // Forgets the hit (node, index, distance, point) and the filter.
    void ClearPick();

    bool pickRequest = false;
    bool pickFilterFlag = false;
    int32_t redrawCountdown = 0;
    int32_t storedFlags = 0;
    CVect2D storedPosition;
    // Screen pixels, refreshed at the start of every frame.
    CVect2D currentPosition;
    int32_t flags = 0;
    float moveSpeed = 0.1f;
    float rotateSpeed = 0.1f;
    bool dragNavigation = true;
    CMUniverse* universe = nullptr;
    PickInfo pickInfo;
    // Wheel deltas summed since the last drawn frame.
    int32_t wheelTotal = 0;
};

// (point - position) turned by the conjugate of orientation.
CVect3D WorldToLocalPoint(const CVect3D& point, const CVect3D& position, const CVect4D& orientation);
