// Test helper: holds a named block in its own process.
//   block_holder create|open NAME SIZE [BYTE]
// Prints "held <first byte> <object size>" once it holds the block (writing
// BYTE into byte 0 first when given), or "error <code>" and exits 1. Then
// waits until its standard input ends, releases the block and exits 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/named_block.h"

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const bool create = std::strcmp(argv[1], "create") == 0;
    platform::NamedBlock block;
    int err = platform::OpenNamedBlock(argv[2], std::strtoul(argv[3], nullptr, 10), create, &block);
    if (err == 0) {
        err = platform::MapNamedBlock(&block);
        if (err != 0) platform::CloseNamedBlock(&block);
    }
    if (err != 0) {
        std::printf("error %d\n", err);
        return 1;
    }
    auto* bytes = static_cast<unsigned char*>(block.view);
    if (argc > 4) bytes[0] = static_cast<unsigned char>(std::atoi(argv[4]));
    std::printf("held %d %zu\n", bytes[0], block.object_size);
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    platform::UnmapNamedBlock(&block);
    platform::CloseNamedBlock(&block);
    return 0;
}
