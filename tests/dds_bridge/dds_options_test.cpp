// dds_bridge's command line: the options table, the topic names as ROS 2
// puts them on the wire, and the program's answer to bad options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_version.h"
#include "tests/dds_bridge/dds_test_support.h"
#include "tools/dds_bridge/bridge_options.h"

namespace {

using dds_bridge::BridgeEnvironment;
using dds_bridge::BridgeOptions;
using dds_bridge::DdsTopicName;
using dds_bridge::ParseBridgeOptions;
using dds_bridge::ParseResult;

// Prepends the program name that ParseBridgeOptions expects in argv[0], so callers list only the
// options. The refusal message is dropped, and an empty BridgeEnvironment stands for no ROS
// variables being set.
ParseResult Parse(std::vector<const char*> args, BridgeOptions* options, BridgeEnvironment env = {}) {
    args.insert(args.begin(), "dds_bridge");
    std::string why;
    return ParseBridgeOptions(static_cast<int>(args.size()), args.data(), env, options, &why);
}

// A mode alone leaves every other field at its default. The topic names are checked through
// DdsTopicName with the default namespace, as they go on the wire.
TEST(DdsBridgeOptions, Defaults) {
    BridgeOptions o;
    ASSERT_EQ(Parse({"publish"}, &o), ParseResult::kRun);
    EXPECT_EQ(o.mode, dds_bridge::Mode::kPublish);
    EXPECT_EQ(o.domain, 0);
    EXPECT_TRUE(o.camera && o.robot && o.reliable);
    EXPECT_FALSE(o.localhost_only);
    EXPECT_EQ(DdsTopicName(o.ros_namespace, o.camera_topic), "rt/camera/image_raw/compressed");
    EXPECT_EQ(DdsTopicName(o.ros_namespace, o.robot_topic), "rt/dromvel/robot_sample");
    EXPECT_EQ(o.camera_frame_id, "camera");
    EXPECT_EQ(o.robot_frame_id, "base_link");
}

// ROS_DOMAIN_ID and ROS_LOCALHOST_ONLY only give defaults, and --domain wins over them. The same
// options object is parsed again with "0", and localhost_only comes back false, so a parse does
// not keep what an earlier one set.
TEST(DdsBridgeOptions, EnvironmentGivesDefaultsThatOptionsOverride) {
    BridgeEnvironment env;
    env.ros_domain_id = "17";
    env.ros_localhost_only = "1";
    BridgeOptions o;
    ASSERT_EQ(Parse({"mirror"}, &o, env), ParseResult::kRun);
    EXPECT_EQ(o.mode, dds_bridge::Mode::kMirror);
    EXPECT_EQ(o.domain, 17);
    EXPECT_TRUE(o.localhost_only);
    ASSERT_EQ(Parse({"mirror", "--domain", "3"}, &o, env), ParseResult::kRun);
    EXPECT_EQ(o.domain, 3);
    env.ros_localhost_only = "0";
    ASSERT_EQ(Parse({"mirror"}, &o, env), ParseResult::kRun);
    EXPECT_FALSE(o.localhost_only);
}

// Covers a namespace with and without a leading slash, several segments, and "/" meaning no
// namespace. A topic given relative ("front/jpeg") is put under the namespace, while one starting
// with "/" ("/robot") ignores it and becomes "rt/robot".
TEST(DdsBridgeOptions, TopicNamesUnderANamespaceAsRosPutsThem) {
    struct Case {
        std::vector<const char*> args;
        const char* camera;
        const char* robot;
    };
    const Case cases[] = {
        {{"publish", "--namespace", "lab1"}, "rt/lab1/camera/image_raw/compressed", "rt/lab1/dromvel/robot_sample"},
        {{"publish", "--namespace", "/lab1/cell2"}, "rt/lab1/cell2/camera/image_raw/compressed",
         "rt/lab1/cell2/dromvel/robot_sample"},
        {{"publish", "--namespace", "/"}, "rt/camera/image_raw/compressed", "rt/dromvel/robot_sample"},
        {{"publish", "--namespace", "lab1", "--camera-topic", "front/jpeg", "--robot-topic", "/robot"},
         "rt/lab1/front/jpeg", "rt/robot"},
    };
    for (const Case& c : cases) {
        BridgeOptions o;
        // c.args[2] is the namespace value in every case, printed so that a failing case can be
        // told apart.
        ASSERT_EQ(Parse(c.args, &o), ParseResult::kRun) << c.args[2];
        EXPECT_EQ(DdsTopicName(o.ros_namespace, o.camera_topic), c.camera);
        EXPECT_EQ(DdsTopicName(o.ros_namespace, o.robot_topic), c.robot);
    }
}

// Turning the camera off leaves the robot on, and "best_effort" clears reliable. Both frame ids
// are replaced as given.
TEST(DdsBridgeOptions, Switches) {
    BridgeOptions o;
    ASSERT_EQ(Parse({"publish", "--no-camera", "--reliability", "best_effort", "--localhost-only",
                     "--camera-frame-id", "cam0", "--robot-frame-id", "odom"},
                    &o),
              ParseResult::kRun);
    EXPECT_FALSE(o.camera);
    EXPECT_TRUE(o.robot);
    EXPECT_FALSE(o.reliable);
    EXPECT_TRUE(o.localhost_only);
    EXPECT_EQ(o.camera_frame_id, "cam0");
    EXPECT_EQ(o.robot_frame_id, "odom");
}

// The program itself: each refused command line gives a message, the
// usage and status 1; --help the usage and 0.
TEST(DdsBridgeOptions, ProgramRefusesBadOptions) {
    // In order: no mode, an unknown mode, --domain without a value, a domain that is not a number,
    // a numeric domain that is still refused, an unknown reliability, a namespace with an empty
    // segment, a topic with a space, both outputs turned off, and an unknown option.
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"send"},
        {"publish", "--domain"},
        {"publish", "--domain", "x"},
        {"publish", "--domain", "233"},
        {"publish", "--reliability", "sometimes"},
        {"publish", "--namespace", "a//b"},
        {"mirror", "--camera-topic", "bad topic"},
        {"mirror", "--no-camera", "--no-robot"},
        {"publish", "--verbose"},
    };
    for (const auto& args : refused) {
        std::vector<std::string> argv = {"dds_bridge"};
        argv.insert(argv.end(), args.begin(), args.end());
        testing_support::ChildProcess bridge;
        ASSERT_TRUE(bridge.Start(argv, dds_test::LoopbackEnv(), true));
        EXPECT_EQ(bridge.Wait(testing_support::kPatientMs), 1) << bridge.Output();
        EXPECT_NE(bridge.Output().find("dds_bridge: "), std::string::npos) << bridge.Output();
        EXPECT_NE(bridge.Output().find("usage: dds_bridge"), std::string::npos) << bridge.Output();
    }
    // A bad domain in the environment is refused as well, and the message names ROS_DOMAIN_ID
    // rather than an option.
    testing_support::ChildProcess env_bridge;
    std::vector<std::string> env = dds_test::LoopbackEnv();
    env.push_back("ROS_DOMAIN_ID=many");
    ASSERT_TRUE(env_bridge.Start({"dds_bridge", "publish"}, env, true));
    EXPECT_EQ(env_bridge.Wait(testing_support::kPatientMs), 1);
    EXPECT_NE(env_bridge.Output().find("ROS_DOMAIN_ID"), std::string::npos) << env_bridge.Output();

    // --help ends with status 0 and its usage lists --localhost-only.
    testing_support::ChildProcess help;
    ASSERT_TRUE(help.Start({"dds_bridge", "--help"}, dds_test::LoopbackEnv(), true));
    EXPECT_EQ(help.Wait(testing_support::kPatientMs), 0);
    EXPECT_NE(help.Output().find("--localhost-only"), std::string::npos);

    testing_support::ChildProcess version;
    ASSERT_TRUE(version.Start({"dds_bridge", "--version"}, dds_test::LoopbackEnv(), true));
    EXPECT_EQ(version.Wait(testing_support::kPatientMs), 0);
    // The whole output must be this single line, so nothing else may be printed before or after
    // the version.
    EXPECT_EQ(version.Output(), std::string("dds_bridge ") + DQ_PROGRAM_VERSION + "\n");
}

}  // namespace
