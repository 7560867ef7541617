// The device's 4x4 matrix, apart from the device so that holders of a matrix need not see it.
#pragma once

// Row-major, used with row vectors (p · M, translation in the fourth row).
struct CMatrix4 {
    float m[16] = {};
};
