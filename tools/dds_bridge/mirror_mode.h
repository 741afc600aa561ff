#pragma once
#include "tools/dds_bridge/bridge_options.h"
#include "tools/dds_bridge/dds_link.h"

namespace dds_bridge {

// Writes what the topics bring into this computer's blocks as their one
// writer until the stop latch is raised. The exit status: 0 on that stop,
// 1 when a local producer holds a block or DDS refused.
int RunMirror(const BridgeOptions& options, const DdsLink& link);

}  // namespace dds_bridge
