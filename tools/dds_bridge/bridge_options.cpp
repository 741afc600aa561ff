/*
 * Turns the command line and two environment variables into BridgeOptions, and maps a ROS topic
 * name to its DDS topic name. ParseBridgeOptions first resets the options to their defaults and
 * then applies $ROS_DOMAIN_ID and $ROS_LOCALHOST_ONLY. It then walks argv, so a command-line value
 * overrides the environment and a repeated option's last value wins. The two helpers in the
 * anonymous namespace check domains and names before they are stored. The first problem found
 * stops the parse with a reason in *why.
 */
#include "tools/dds_bridge/bridge_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace dds_bridge {

namespace {

// ROS 2 domain ids run from 0 to 232 (the highest that keeps the ports
// that DDS derives from it within range).
bool ParseDomain(const char* text, int* domain) {
    // The digit check comes first because strtol would also accept leading spaces and a sign, so "
    // 5", "+5" and "-0" are refused here.
    if (text == nullptr || text[0] < '0' || text[0] > '9') return false;
    // errno is cleared so that an ERANGE from this call alone, as for a twenty-digit number, is
    // caught below.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // *end must be the terminator, so "12abc" fails, while "007" passes as 7.
    if (errno != 0 || *end != '\0' || value < 0 || value > 232) return false;
    *domain = static_cast<int>(value);
    return true;
}

// A ROS name: letters, digits, '_' and '/', no "//", not ending in '/'
// (a lone "/" is the root namespace), not empty.
bool IsRosName(const std::string& name) {
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!word && c != '/') return false;
        // Looking one character ahead rejects an empty segment: "a//b" fails at its first '/'.
        if (c == '/' && i + 1 < name.size() && name[i + 1] == '/') return false;
    }
    // A trailing slash is refused except on the root itself: "/a/" fails, while "/" and "a/b"
    // pass.
    return name == "/" || name.back() != '/';
}

}  // namespace

std::string DdsTopicName(const std::string& ros_namespace, const std::string& name) {
    // An absolute name keeps its own slash and drops the namespace: ("/ns", "/x") gives "rt/x".
    if (!name.empty() && name[0] == '/') return "rt" + name;
    std::string full = ros_namespace;
    // A slash is added after the namespace only when it is missing: ("",
    // "camera/image_raw/compressed") gives "rt/camera/image_raw/compressed", and ("/ns", "x")
    // gives "rt/ns/x".
    if (full.empty() || full.back() != '/') full += '/';
    return "rt" + full + name;
}

ParseResult ParseBridgeOptions(int argc, const char* const* argv, const BridgeEnvironment& env,
                               BridgeOptions* options, std::string* why) {
    *options = BridgeOptions{};
    // An empty ROS_DOMAIN_ID counts as unset and leaves the domain at 0. A bad one is refused
    // before any argument is read, even --help.
    if (env.ros_domain_id != nullptr && env.ros_domain_id[0] != '\0' &&
        !ParseDomain(env.ros_domain_id, &options->domain)) {
        *why = std::string("ROS_DOMAIN_ID must be a number from 0 to 232, not \"") + env.ros_domain_id + "\"";
        return ParseResult::kRefused;
    }
    // Only the exact value "1" turns loopback-only on. The flag below can also turn it on, but
    // nothing turns it off.
    options->localhost_only = env.ros_localhost_only != nullptr && std::strcmp(env.ros_localhost_only, "1") == 0;

    bool have_mode = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Help and version end the parse at once, so arguments after them are never checked.
        if (arg == "--help" || arg == "-h") return ParseResult::kHelp;
        if (arg == "--version") return ParseResult::kVersion;
        // Only the first publish or mirror sets the mode; a second one falls through to the
        // unknown-argument refusal.
        if (!have_mode && (arg == "publish" || arg == "mirror")) {
            options->mode = arg == "publish" ? Mode::kPublish : Mode::kMirror;
            have_mode = true;
            continue;
        }
        if (arg == "--no-camera") {
            options->camera = false;
            continue;
        }
        if (arg == "--no-robot") {
            options->robot = false;
            continue;
        }
        if (arg == "--localhost-only") {
            options->localhost_only = true;
            continue;
        }
        const bool takes_value = arg == "--domain" || arg == "--namespace" || arg == "--camera-topic" ||
                                 arg == "--robot-topic" || arg == "--reliability" || arg == "--camera-frame-id" ||
                                 arg == "--robot-frame-id";
        if (!takes_value) {
            *why = "unknown argument \"" + arg + "\"";
            return ParseResult::kRefused;
        }
        // An option that is the last argument has no value after it.
        if (i + 1 >= argc) {
            *why = arg + " needs a value";
            return ParseResult::kRefused;
        }
        // The pre-increment consumes the value so the loop skips it. A value starting with "--" is
        // still taken as the value.
        const std::string value = argv[++i];
        if (arg == "--domain") {
            if (!ParseDomain(value.c_str(), &options->domain)) {
                *why = "--domain must be a number from 0 to 232, not \"" + value + "\"";
                return ParseResult::kRefused;
            }
        } else if (arg == "--namespace") {
            std::string ns = value;
            // A relative namespace is made absolute, so "robot1" becomes "/robot1". An empty value
            // stays empty, and IsRosName refuses it.
            if (!ns.empty() && ns[0] != '/') ns = "/" + ns;
            if (!IsRosName(ns)) {
                *why = "--namespace \"" + value + "\" is no ROS namespace";
                return ParseResult::kRefused;
            }
            // The root "/" is stored as empty, which DdsTopicName treats the same as no namespace.
            options->ros_namespace = ns == "/" ? "" : ns;
        } else if (arg == "--camera-topic" || arg == "--robot-topic") {
            // Topic names may be relative or absolute, but the root alone names no topic.
            if (!IsRosName(value) || value == "/") {
                *why = arg + " \"" + value + "\" is no ROS topic name";
                return ParseResult::kRefused;
            }
            (arg == "--camera-topic" ? options->camera_topic : options->robot_topic) = value;
        } else if (arg == "--reliability") {
            if (value != "reliable" && value != "best_effort") {
                *why = "--reliability must be reliable or best_effort, not \"" + value + "\"";
                return ParseResult::kRefused;
            }
            options->reliable = value == "reliable";
        } else {
            (arg == "--camera-frame-id" ? options->camera_frame_id : options->robot_frame_id) = value;
        }
    }
    // These checks wait until after the loop because they depend on all the arguments together.
    if (!have_mode) {
        *why = "say publish or mirror";
        return ParseResult::kRefused;
    }
    if (!options->camera && !options->robot) {
        *why = "--no-camera and --no-robot together leave nothing to carry";
        return ParseResult::kRefused;
    }
    return ParseResult::kRun;
}

// Writes the help text to the given stream: stdout for --help, stderr after a refused parse.
void PrintUsage(FILE* to) {
    std::fprintf(
        to,
        "usage: dds_bridge publish|mirror [options]\n"
        "\n"
        "  publish  reads the robot and camera blocks of this computer and publishes every new\n"
        "           sample and picture as ROS 2 topics over DDS (no ROS 2 needed here):\n"
        "             /camera/image_raw/compressed  sensor_msgs/msg/CompressedImage (JPEG)\n"
        "             /dromvel/robot_sample         dromvel_qeb_msgs/msg/RobotSample\n"
        "  mirror   subscribes to those topics and writes what arrives into this computer's own\n"
        "           blocks as their one writer, so that every consumer program works here too.\n"
        "           Refused while a local producer publishes into a block.\n"
        "\n"
        "  --domain N               DDS domain (default $ROS_DOMAIN_ID, else 0)\n"
        "  --namespace NS           put both topics under the ROS namespace NS\n"
        "  --camera-topic NAME      the pictures' ROS topic (default camera/image_raw/compressed)\n"
        "  --robot-topic NAME       the robot samples' ROS topic (default dromvel/robot_sample)\n"
        "  --camera-frame-id ID     header.frame_id of the pictures (default camera)\n"
        "  --robot-frame-id ID      header.frame_id of the robot samples (default base_link)\n"
        "  --no-camera, --no-robot  leave that topic out\n"
        "  --reliability reliable|best_effort\n"
        "                           reliable (default) matches every ROS 2 subscriber;\n"
        "                           best_effort only best-effort ones\n"
        "  --localhost-only         DDS on the loopback interface only, multicast off, discovery\n"
        "                           by unicast to 127.0.0.1 (also when ROS_LOCALHOST_ONLY=1);\n"
        "                           CYCLONEDDS_URI still applies on top\n"
        "  --help                   this text\n"
        "  --version                the version of this build\n"
        "\n"
        "Exit status: 0 when stopped by SIGINT or SIGTERM, 1 on any failure.\n");
}

}  // namespace dds_bridge
