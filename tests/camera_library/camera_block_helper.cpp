// Test helper: holds blocks in a process of its own so that tests can check
// what other processes see. Prints one line when its block is ready, then
// keeps it until its standard input ends, and stops it.
//
//   camera_block_helper plexen-create NAME SIZE BYTE   create, fill with BYTE
//   camera_block_helper plexen-read NAME OFFSET        attach, print the byte
//   camera_block_helper qeb-write FRAME_ID [LENGTH]    publish one test picture
//   camera_block_helper qeb-stream FIRST_ID            publish the same picture
//                                                      with ids FIRST_ID, +1, ...
//                                                      every millisecond
//   camera_block_helper qeb-publish FRAME_ID LENGTH live|stopped
//                                                      publish one test picture
//                                                      stamped now as a producer
//                                                      does (claim, marked copy),
//                                                      print "ready SESSION";
//                                                      stopped: then give up the
//                                                      claim, the block kept
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <cinttypes>

#include "camera_library/plexen.h"
#include "camera_library/qeb_mem.h"
#include "common/block_publisher.h"
#include "consumer_library/dromvel_qeb.h"
#include "platform/clock.h"
#include "tests/camera_library/test_picture.h"

namespace {

QebFrameBlock image;

// Waits up to timeout_ms for the end of standard input; true once it ended.
bool InputEnded(int timeout_ms) {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[64];
    return read(0, buf, sizeof buf) <= 0;
}

void WaitForEndOfInput() {
    while (!InputEnded(1000)) {
    }
}

int Finish(int id) {
    WaitForEndOfInput();
    std::printf("stopped %d\n", stop_shared_memory(id));
    return 0;
}

// Publishes one picture under the whole-copy protocol. A stopped producer
// leaves its picture to the consumers that still hold the block; this
// process plays that consumer too, so that the block and its companion stay.
int Publish(int frame_id, int length, bool stop_producing) {
    BlockPublisher publisher;
    const int claim = publisher.Claim(kQebBlockName);
    const int id = claim == 0 ? create_qebclient_sm() : -1;
    if (id == -1) {
        std::printf("failed (claim %d)\n", claim);
        return 1;
    }
    testing_support::FillTestImage(&image, frame_id, 0.5, length);
    int64_t seconds = 0;
    int32_t microseconds = 0;
    platform::WallClock(&seconds, &microseconds);
    image.header.stamp = TimeValue{static_cast<int32_t>(seconds), microseconds};
    publisher.BeginCopy();
    copy_qebclient_data_to_sm(&image);
    publisher.EndCopy();
    const uint64_t session = publisher.session();
    dq_camera* consumer = nullptr;
    if (stop_producing) {
        if (dq_camera_open(&consumer) != DQ_OK) {
            std::printf("failed (consumer)\n");
            return 1;
        }
        publisher.Release();
    }
    std::printf("ready %" PRIu64 "\n", session);
    WaitForEndOfInput();
    dq_camera_close(consumer);
    publisher.Release();
    std::printf("stopped %d\n", stop_shared_memory(id));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 5 && std::strcmp(argv[1], "plexen-create") == 0) {
        const int size = std::atoi(argv[3]);
        const int id = create_shared_memory(argv[2], size);
        if (id == -1) {
            std::printf("failed\n");
            return 1;
        }
        std::vector<unsigned char> bytes(static_cast<std::size_t>(size), static_cast<unsigned char>(std::atoi(argv[4])));
        copy_data_to_shared_memory(id, bytes.data(), size);
        std::printf("ready %d\n", id);
        return Finish(id);
    }
    if (argc == 4 && std::strcmp(argv[1], "plexen-read") == 0) {
        void* view = nullptr;
        const int id = init_shared_memory(argv[2], &view);
        if (id == -1) {
            std::printf("failed\n");
            return 1;
        }
        std::printf("byte %d\n", static_cast<unsigned char*>(view)[std::atoi(argv[3])]);
        stop_shared_memory(id);
        return 0;
    }
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "qeb-write") == 0) {
        const int id = create_qebclient_sm();
        if (id == -1) {
            std::printf("failed\n");
            return 1;
        }
        const int length = argc == 4 ? std::atoi(argv[3]) : testing_support::kTestPictureLength;
        testing_support::FillTestImage(&image, std::atoi(argv[2]), 0.5, length);
        copy_qebclient_data_to_sm(&image);
        std::printf("ready %d\n", id);
        return Finish(id);
    }
    if (argc == 3 && std::strcmp(argv[1], "qeb-stream") == 0) {
        const int id = create_qebclient_sm();
        if (id == -1) {
            std::printf("failed\n");
            return 1;
        }
        int frame_id = std::atoi(argv[2]);
        testing_support::FillTestImage(&image, frame_id, 0.5, testing_support::kTestPictureLength);
        copy_qebclient_data_to_sm(&image);
        std::printf("ready %d\n", id);
        while (!InputEnded(1)) {
            image.header.frame_id = ++frame_id;
            copy_qebclient_data_to_sm(&image);
        }
        std::printf("stopped %d\n", stop_shared_memory(id));
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "qeb-publish") == 0) {
        return Publish(std::atoi(argv[2]), std::atoi(argv[3]), std::strcmp(argv[4], "stopped") == 0);
    }
    std::fprintf(stderr, "usage: camera_block_helper plexen-create|plexen-read|qeb-write|qeb-stream|qeb-publish ...\n");
    return 2;
}
