#include "tools/dds_bridge/dds_link.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/dds_bridge/ros_topics.h"

namespace dds_bridge {

namespace {

// Keep last 5: enough to ride out a short stall of a reader, too few to
// let a stopped one hold memory or time.
constexpr int32_t kHistoryDepth = 5;

// Participant index auto: discovery by unicast needs an index, and 0.10.2
// has none by default.
constexpr char kLoopbackXml[] =
    "<CycloneDDS><Domain Id=\"any\">"
    "<General><Interfaces><NetworkInterface name=\"lo\"/></Interfaces>"
    "<AllowMulticast>false</AllowMulticast></General>"
    "<Discovery><ParticipantIndex>auto</ParticipantIndex>"
    "<MaxAutoParticipantIndex>20</MaxAutoParticipantIndex>"
    "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery>"
    "</Domain></CycloneDDS>";

bool Failed(const char* what, dds_return_t result) {
    std::fprintf(stderr, "*** dds_bridge: %s failed: %s\n", what, dds_strretcode(result));
    return false;
}

}  // namespace

std::string LocalhostConfig(const char* user_uri) {
    std::string config = kLoopbackXml;
    if (user_uri != nullptr && user_uri[0] != '\0') config += std::string(",") + user_uri;
    return config;
}

bool OpenDdsLink(const BridgeOptions& options, DdsLink* link) {
    const dds_domainid_t domain = static_cast<dds_domainid_t>(options.domain);
    if (options.localhost_only) {
        const std::string config = LocalhostConfig(std::getenv("CYCLONEDDS_URI"));
        const dds_entity_t created = dds_create_domain(domain, config.c_str());
        if (created < 0) return Failed("creating the loopback-only DDS domain", created);
    }
    link->participant = dds_create_participant(domain, nullptr, nullptr);
    if (link->participant < 0) return Failed("creating the DDS participant", link->participant);

    link->qos = dds_create_qos();
    dds_qset_reliability(link->qos, options.reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT,
                         DDS_MSECS(100));
    dds_qset_history(link->qos, DDS_HISTORY_KEEP_LAST, kHistoryDepth);
    dds_qset_durability(link->qos, DDS_DURABILITY_VOLATILE);
    // ROS 2's own encoding: XCDR1.
    const dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
    dds_qset_data_representation(link->qos, 1, &xcdr1);

    if (options.camera) {
        const std::string name = DdsTopicName(options.ros_namespace, options.camera_topic);
        link->camera_topic = dds_create_topic(link->participant, &sensor_msgs_msg_dds__CompressedImage__desc,
                                              name.c_str(), nullptr, nullptr);
        if (link->camera_topic < 0) return Failed("creating the camera topic", link->camera_topic);
    }
    if (options.robot) {
        const std::string name = DdsTopicName(options.ros_namespace, options.robot_topic);
        link->robot_topic = dds_create_topic(link->participant, &dromvel_qeb_msgs_msg_dds__RobotSample__desc,
                                             name.c_str(), nullptr, nullptr);
        if (link->robot_topic < 0) return Failed("creating the robot topic", link->robot_topic);
    }
    return true;
}

void CloseDdsLink(DdsLink* link) {
    if (link->qos != nullptr) dds_delete_qos(link->qos);
    link->qos = nullptr;
    // Deleting the participant deletes everything made under it, and tells
    // the peers at once that its readers and writers are gone.
    if (link->participant > 0) dds_delete(link->participant);
    link->participant = 0;
}

}  // namespace dds_bridge
