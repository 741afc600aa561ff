#pragma once
// The DDS side of both modes: one participant, the two topics with their
// ROS 2 types, and the QoS both sides use.
#include <dds/dds.h>

#include "tools/dds_bridge/bridge_options.h"

namespace dds_bridge {

struct DdsLink {
    dds_entity_t participant = 0;
    dds_entity_t camera_topic = 0;  // 0 with --no-camera
    dds_entity_t robot_topic = 0;   // 0 with --no-robot
    dds_qos_t* qos = nullptr;       // for the readers and writers
};

// Creates the participant (limited to loopback with --localhost-only) and
// the topics. False after a message on standard error.
bool OpenDdsLink(const BridgeOptions& options, DdsLink* link);
void CloseDdsLink(DdsLink* link);

// The Cyclone configuration that keeps DDS on the loopback interface with
// multicast off and finds peers by unicast on 127.0.0.1, with the user's
// CYCLONEDDS_URI (user_uri, may be null) after it so that it wins.
std::string LocalhostConfig(const char* user_uri);

}  // namespace dds_bridge
