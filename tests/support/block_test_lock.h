#pragma once
// Held for the life of a test program that uses the real robot block (or,
// given the camera's lock file, the camera block).
// ctest's RESOURCE_LOCK only orders the tests of one ctest run; this lock
// also keeps apart runs from different build trees on the same machine.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

class BlockTestLock {
public:
    explicit BlockTestLock(const char* path = "/tmp/dromvel_block.test-lock") {
        fd_ = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~BlockTestLock() {
        if (fd_ >= 0) close(fd_);
    }
    BlockTestLock(const BlockTestLock&) = delete;
    BlockTestLock& operator=(const BlockTestLock&) = delete;

private:
    int fd_ = -1;
};
