#pragma once
// The JSON texts live_view serves: a whole robot sample, and the state of
// both blocks.
#include <string>

#include "consumer_library/dromvel_qeb.h"
#include "tools/live_view/block_feed.h"

namespace live_view {

// "live", "stale" (a live producer whose newest sample, or for the robot
// newest measured sample, is older than status.stale_after, or that has
// published nothing for that long), "stopped" (a block without a live
// producer), "missing" (no block) or "error" (the block cannot be used;
// see the status's "error").
const char* FeedState(const FeedStatus& status);

// {"frame_id":..,"session":"..","stamp":..,"elapsed":..,"age":..,"origin":..,
//  "measured_age":..,"batVoltage":.., ...}
// The session is a decimal string: 64 bits do not fit a JavaScript number.
// origin: "measured", "repeated" or null (not told); measured_age: seconds
// since the newest measured sample, or null.
std::string RobotJson(const RobotItem& sample);

// {"robot":{...},"camera":{...},"streams":N}: per block its state, whether
// it exists, whether a live producer publishes, the producer's session, and
// the frame id and age of the newest sample (null when there is none); and
// how many picture and event streams are open.
std::string StatusJson(const FeedStatus& robot, const FeedStatus& camera, int streams);

}  // namespace live_view
