#pragma once
// The thirteen sample fields of the robot block, in block order, read
// through DromvelMem's getters (link it).
#include "robot_library/dromvel_mem.h"
#include "tools/dromvel_field_names.h"

// Reads every field with its getter into fields[0..12].
inline void ReadDromvelFields(int* fields) {
    static int (*const getters[kDromvelFieldCount])(void) = {
        get_dromvel_batVoltage, get_dromvel_speedFrontLeft, get_dromvel_speedRearLeft,
        get_dromvel_speedFrontRight, get_dromvel_speedRearRight, get_dromvel_irLeft,
        get_dromvel_irRight, get_dromvel_irLeft2, get_dromvel_irRight2,
        get_dromvel_odometryLeft, get_dromvel_odometryRight, get_dromvel_left_speed,
        get_dromvel_right_speed};
    for (int i = 0; i < kDromvelFieldCount; ++i) fields[i] = getters[i]();
}
