#pragma once
// dds_bridge's command line: the mode and the options both modes share.
#include <cstdio>
#include <string>

namespace dds_bridge {

enum class Mode { kPublish, kMirror };

struct BridgeOptions {
    Mode mode = Mode::kPublish;
    int domain = 0;
    std::string ros_namespace;  // "" or "/a/b": what relative topic names are put under
    std::string camera_topic = "camera/image_raw/compressed";
    std::string robot_topic = "dromvel/robot_sample";
    std::string camera_frame_id = "camera";
    std::string robot_frame_id = "base_link";
    bool camera = true;
    bool robot = true;
    bool reliable = true;
    bool localhost_only = false;
};

// What the environment gives as defaults: $ROS_DOMAIN_ID and
// $ROS_LOCALHOST_ONLY (null when unset).
struct BridgeEnvironment {
    const char* ros_domain_id = nullptr;
    const char* ros_localhost_only = nullptr;
};

enum class ParseResult { kRun, kHelp, kVersion, kRefused };

// Parses argv (argv[0] the program); on kRefused *why says what was wrong.
ParseResult ParseBridgeOptions(int argc, const char* const* argv, const BridgeEnvironment& env,
                               BridgeOptions* options, std::string* why);

// The DDS topic that carries the ROS topic name under the namespace, as
// ROS 2 names it: "rt" and the absolute ROS name. An absolute name ("/x")
// ignores the namespace.
std::string DdsTopicName(const std::string& ros_namespace, const std::string& name);

void PrintUsage(FILE* to);

}  // namespace dds_bridge
