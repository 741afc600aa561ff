#pragma once
// The names of the thirteen sample fields of the robot block, in block order.

constexpr int kDromvelFieldCount = 13;

constexpr const char* kDromvelFieldNames[kDromvelFieldCount] = {
    "batVoltage", "speedFrontLeft", "speedRearLeft", "speedFrontRight", "speedRearRight",
    "irLeft",     "irRight",        "irLeft2",       "irRight2",        "odometryLeft",
    "odometryRight", "leftSpeed",   "rightSpeed"};
