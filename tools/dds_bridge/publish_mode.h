#pragma once
#include "tools/dds_bridge/bridge_options.h"
#include "tools/dds_bridge/dds_link.h"

namespace dds_bridge {

// Publishes every new picture and robot sample of this computer's blocks
// until the stop latch is raised. The exit status: 0 on that stop, 1 when
// DDS refused.
int RunPublish(const BridgeOptions& options, const DdsLink& link);

}  // namespace dds_bridge
