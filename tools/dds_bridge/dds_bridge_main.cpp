// dds_bridge: this computer's robot and camera blocks as ROS 2 topics over
// DDS (publish), and those topics back into another computer's blocks
// (mirror). SIGINT or SIGTERM ends it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/stop_signal.h"
#include "platform/stoppable_wait.h"
#include "platform/terminal.h"
#include "program_version.h"
#include "tools/dds_bridge/bridge_options.h"
#include "tools/dds_bridge/dds_link.h"
#include "tools/dds_bridge/mirror_mode.h"
#include "tools/dds_bridge/publish_mode.h"

namespace {

// Only raises the stop latch; the mode loops look at it between their bounded waits.
void OnStop() { platform::RaiseStopLatch(); }

}  // namespace

int main(int argc, char** argv) {
    // Line buffering makes each progress line appear as soon as it is printed, even when stdout is
    // a pipe or a file.
    platform::UseLineBufferedOutput(stdout);
    dds_bridge::BridgeEnvironment env;
    env.ros_domain_id = std::getenv("ROS_DOMAIN_ID");
    env.ros_localhost_only = std::getenv("ROS_LOCALHOST_ONLY");
    dds_bridge::BridgeOptions options;
    std::string why;
    // Help and version exit with 0 and a refused parse with 1, before any signal handler or DDS
    // entity exists.
    switch (dds_bridge::ParseBridgeOptions(argc, argv, env, &options, &why)) {
        case dds_bridge::ParseResult::kHelp:
            dds_bridge::PrintUsage(stdout);
            return 0;
        case dds_bridge::ParseResult::kVersion:
            std::printf("dds_bridge %s\n", DQ_PROGRAM_VERSION);
            return 0;
        case dds_bridge::ParseResult::kRefused:
            std::fprintf(stderr, "dds_bridge: %s\n", why.c_str());
            dds_bridge::PrintUsage(stderr);
            return 1;
        case dds_bridge::ParseResult::kRun:
            break;
    }
    // The handler is installed before DDS is opened, so a signal during the run reaches the mode's
    // loop.
    platform::OnStopSignal(OnStop);

    dds_bridge::DdsLink link;
    if (!dds_bridge::OpenDdsLink(options, &link)) {
        // A partly opened link is closed too, so any qos and participant created before the
        // failure are deleted.
        dds_bridge::CloseDdsLink(&link);
        return 1;
    }
    std::printf("--> dds_bridge %s on DDS domain %d%s.\n",
                options.mode == dds_bridge::Mode::kPublish ? "publishing" : "mirroring", options.domain,
                options.localhost_only ? ", this computer only" : "");
    // Exactly one mode runs on the main thread. Its status, 0 or 1, becomes the exit status after
    // the link is closed.
    const int status = options.mode == dds_bridge::Mode::kPublish ? dds_bridge::RunPublish(options, link)
                                                                  : dds_bridge::RunMirror(options, link);
    dds_bridge::CloseDdsLink(&link);
    if (status == 0) std::printf("--> dds_bridge stopped.\n");
    return status;
}
