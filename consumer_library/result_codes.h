#pragma once

namespace dq {

// The DQ_ result for a platform error code met while attaching.
int ResultOfError(int error);

// Opens with open (dq_robot_open or dq_camera_open) until there is a block,
// for up to timeout_seconds (see dq_robot_open_wait).
int OpenWaiting(int (*open)(void** handle), void** handle, double timeout_seconds);

// The words for an open's result on the block called name (see
// dq_robot_open_problem).
int OpenProblem(int result, const char* name, char* text, int size);

}  // namespace dq
