// Test helper: publishes robot samples through DromvelMem, every millisecond
// until its standard input ends. Each sample carries the frame id and fixed
// field values (irLeft 111, irRight 222, batVoltage 12345).
// With --per-line: as a producer does (the one-writer claim, a session, the
// marks around each copy), one sample per line of standard input, each
// said with "wrote FRAME_ID" once it is in the block.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/block_publisher.h"
#include "common/dromvel_block.h"
#include "robot_library/dromvel_mem.h"

namespace {

DromvelBlock image;
BlockPublisher publisher;  // claimed only with --per-line

void Publish() {
    publisher.BeginCopy();
    copy_data_to_shared_memory(&image, kDromvelBlockSize);
    publisher.EndCopy();
}

bool InputEnded(int timeout_ms) {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[64];
    return read(0, buf, sizeof buf) <= 0;
}

// One sample per line until the input ends.
void WritePerLine() {
    char line[256];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        ++image.header.frame_id;
        Publish();
        std::printf("wrote %d\n", image.header.frame_id);
    }
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool per_line = argc > 1 && std::strcmp(argv[1], "--per-line") == 0;
    if (per_line && !publisher.ClaimOrSay("robot_block_writer", kDromvelBlockName)) return 1;
    if (create_shared_memory() != 1) {
        std::printf("failed\n");
        return 1;
    }
    image.header.connected = 1;
    image.sample.batVoltage = 12345;
    image.sample.irLeft = 111;
    image.sample.irRight = 222;
    image.header.frame_id = 1;
    Publish();
    std::printf("ready\n");
    if (per_line) WritePerLine();
    while (!per_line && !InputEnded(1)) {
        ++image.header.frame_id;
        Publish();
    }
    stop_shared_memory();
    publisher.Release();
    std::printf("stopped\n");
    return 0;
}
