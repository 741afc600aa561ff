// Test helper: a producer that publishes exactly what its standard input
// asks, so that a test decides when each copy lands and which frame id it
// carries (the Python package's tests drive it).
//
//   scripted_producer robot|camera
//
// Makes and claims the block, then prints "ready". Each input line
// "publish K" publishes the image of frame K (block_fixture.h) and answers
// "published K". It ends at the end of its input, releasing the block.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tests/consumer_library/block_fixture.h"

namespace {

template <class Producer>
int Serve(Producer& producer) {
    if (!producer.Create() || producer.Claim() != 0) {
        std::printf("failed: cannot make and claim the block\n");
        return 1;
    }
    std::printf("ready\n");
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        long long k = 0;
        if (std::sscanf(line, "publish %lld", &k) != 1 || k < INT32_MIN || k > INT32_MAX) {
            std::printf("failed: cannot understand %s", line);
            return 1;
        }
        producer.Publish(static_cast<int32_t>(k));
        std::printf("published %lld\n", k);
    }
    producer.Release();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 2 && std::strcmp(argv[1], "robot") == 0) {
        consumer_test::RobotProducer robot;
        return Serve(robot);
    }
    if (argc == 2 && std::strcmp(argv[1], "camera") == 0) {
        consumer_test::CameraProducer camera;
        return Serve(camera);
    }
    std::fprintf(stderr, "usage: scripted_producer robot|camera\n");
    return 2;
}
