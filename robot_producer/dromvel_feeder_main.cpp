// DromvelFeeder: publishes the Dromvel robot's newest sample into the shared
// block "DromvelSharedMemoryFile" until SIGINT or SIGTERM, or until the robot
// goes away.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/block_publisher.h"
#include "common/dromvel_block.h"
#include "common/time_value.h"
#include "common/vrpn_clock.h"
#include "platform/stop_signal.h"
#include "robot_library/dromvel_mem.h"
#include "robot_producer/dromvel_link.h"

namespace {

// The robot's own address on its private network; DROMVEL_DEFAULT_IP
// overrides it when no address argument is given.
constexpr char kBuiltInRobotAddress[] = "192.168.1.10";
constexpr int32_t kDefaultPort = 15020;
constexpr int32_t kCommandSpeed = 30;
constexpr std::size_t kTextSize = 20;  // at most 19 characters and the end

DromvelBlock blockImage;
BlockPublisher publisher;  // the one-writer claim and the marks around each copy
char remote_ip[kTextSize];
char text_tcp_port[kTextSize];

void OnStop() { InterruptDromvelLink(); }

// Copies text into a 20-byte buffer; refuses (false) what would not fit.
bool CopyArgument(const char* text, char (&buffer)[kTextSize], const char* what) {
    if (std::strlen(text) >= kTextSize) {
        printf("*** %s is longer than %d characters: refused.\n", what, static_cast<int>(kTextSize - 1));
        return false;
    }
    std::strcpy(buffer, text);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    platform::OnStopSignal(OnStop);

    int32_t port = kDefaultPort;
    printf("argc = %d\n", argc);
    if (argc == 1) {
        const char* address = std::getenv("DROMVEL_DEFAULT_IP");
        if (address == nullptr || address[0] == '\0') address = kBuiltInRobotAddress;
        if (!CopyArgument(address, remote_ip, "DROMVEL_DEFAULT_IP")) return 0;
    } else if (argc == 2) {
        printf("%s\n", argv[1]);
        if (!CopyArgument(argv[1], remote_ip, "The robot address")) return 0;
    } else if (argc == 3) {
        if (!CopyArgument(argv[1], remote_ip, "The robot address")) return 0;
        if (!CopyArgument(argv[2], text_tcp_port, "The port")) return 0;
        // atoi's result, without its undefined overflow: leading digits, low 32 bits.
        port = static_cast<int32_t>(std::strtol(text_tcp_port, nullptr, 10));
    } else {
        printf("Wrong number of arguments.");
        return 0;
    }

    printf("type de longueur %d octets.\n", static_cast<int>(sizeof blockImage));
    // Claimed before anything is written, so that a second producer leaves
    // the block to the first one untouched.
    const int claim_error = publisher.Claim(kDromvelBlockName);
    if (claim_error != 0) {
        if (claim_error == EBUSY) {
            printf("*** Another DromvelFeeder already publishes into \"%s\": this one stops.\n", kDromvelBlockName);
        } else {
            printf("*** Cannot claim the block \"%s\" (%d).\n", kDromvelBlockName, claim_error);
        }
        return 1;
    }
    if (create_shared_memory() == 0) return 0;

    if (!StartDromvelLink(port, remote_ip)) {
        printf("*** Dromvel tracking aborted!\n");
        return 0;
    }

    blockImage.header.connected = 1;
    blockImage.sample.leftSpeed = kCommandSpeed;
    blockImage.sample.rightSpeed = kCommandSpeed;
    TimeValue t0;
    vrpn_gettimeofday(&t0, nullptr);
    int32_t cycle = 0;

    while (!DromvelLinkInterrupted()) {
        ++cycle;
        if (!dromvelLink->Update(&blockImage.sample)) {
            if (DromvelLinkInterrupted()) break;
            if (robotLinkLost) {
                // Nothing more will come; the last good sample stays in the
                // block for the consumers that hold it.
                printf("*** Dromvel tracking aborted!\n");
                break;
            }
            printf("*** Erreur Update\n");
        }
        blockImage.header.frame_id = cycle;
        TimeValue stamp;
        vrpn_gettimeofday(&stamp, nullptr);
        blockImage.header.stamp = stamp;
        blockImage.header.elapsed_seconds = SecondsBetween(t0, stamp);
        publisher.BeginCopy();
        copy_data_to_shared_memory(&blockImage, static_cast<int>(sizeof blockImage));
        publisher.EndCopy();
    }

    if (DromvelLinkInterrupted()) printf("--> Dromvel tracking stopped.\n");
    stop_shared_memory();
    publisher.Release();
    dromvelLink->Close();
    return 0;
}
