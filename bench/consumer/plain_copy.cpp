// A plain copy of a robot block's 80 bytes behind a call into a shared
// library and nothing else: the least any library read can cost, beside
// which the whole-copy protocol's own share shows.
#include <cstring>

#include "common/dromvel_block.h"

extern "C" __attribute__((visibility("default"))) void bench_plain_robot_copy(const void* block, void* out) {
    std::memcpy(out, block, sizeof(DromvelBlock));
}
