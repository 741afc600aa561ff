// Test helper: publishes robot samples through DromvelMem, every millisecond
// until its standard input ends. Each sample carries the frame id and fixed
// field values (irLeft 111, irRight 222, batVoltage 12345).
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/dromvel_block.h"
#include "robot_library/dromvel_mem.h"

namespace {

DromvelBlock image;

bool InputEnded(int timeout_ms) {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[64];
    return read(0, buf, sizeof buf) <= 0;
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (create_shared_memory() != 1) {
        std::printf("failed\n");
        return 1;
    }
    image.header.connected = 1;
    image.sample.batVoltage = 12345;
    image.sample.irLeft = 111;
    image.sample.irRight = 222;
    image.header.frame_id = 1;
    copy_data_to_shared_memory(&image, kDromvelBlockSize);
    std::printf("ready\n");
    while (!InputEnded(1)) {
        ++image.header.frame_id;
        copy_data_to_shared_memory(&image, kDromvelBlockSize);
    }
    stop_shared_memory();
    std::printf("stopped\n");
    return 0;
}
