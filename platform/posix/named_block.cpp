// Named blocks on POSIX shared memory, with the lifetime of a Windows named
// mapping. Every holder keeps a shared open-file-description lock on the
// object; a holder that can take the lock exclusively knows it is alone.
// A dead process drops its locks with its descriptors, so a block left by
// dead holders looks unheld to the next comer.
#include "platform/named_block.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace platform {
namespace {

constexpr int kMaxName = 255;

// "/name" as POSIX wants it; false when it does not fit.
bool PosixName(const char* name, char (&out)[kMaxName + 2]) {
    if (name == nullptr) return false;
    const std::size_t len = std::strlen(name);
    if (len == 0 || len > kMaxName || std::strchr(name, '/') != nullptr) return false;
    out[0] = '/';
    std::memcpy(out + 1, name, len + 1);
    return true;
}

int Lock(int fd, short type, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // the whole object, whatever its size
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// Whether the name still names the object behind fd: between our open and
// our lock its last holder may have removed it, and a newcomer may have
// created another under the same name.
bool NameStillNames(const char* posix_name, int fd) {
    struct stat mine {};
    struct stat named {};
    if (fstat(fd, &mine) != 0) return false;
    const int other = shm_open(posix_name, O_RDONLY, 0);
    if (other < 0) return false;
    const bool same = fstat(other, &named) == 0 && named.st_dev == mine.st_dev && named.st_ino == mine.st_ino;
    close(other);
    return same;
}

}  // namespace

int OpenNamedBlock(const char* name, std::size_t size, bool may_create, NamedBlock* block) {
    char (&posix_name)[kMaxName + 2] = block->name;
    if (!PosixName(name, posix_name)) return EINVAL;
    if (may_create && (size == 0 || size > static_cast<std::size_t>(LONG_MAX))) return EINVAL;

    for (;;) {
        const int fd = shm_open(posix_name, O_RDWR | O_CLOEXEC | (may_create ? O_CREAT : 0), 0600);
        if (fd < 0) return errno;

        struct stat st {};
        if (fstat(fd, &st) != 0) {
            const int err = errno;
            close(fd);
            return err;
        }
        // Only the owner's blocks are ours to trust: another user's object
        // under this name could feed or read our data.
        if (st.st_uid != geteuid()) {
            close(fd);
            return EACCES;
        }

        if (Lock(fd, F_WRLCK, false) == 0) {
            // Nobody else holds it: it is new, or left behind by the dead.
            if (!NameStillNames(posix_name, fd)) {
                close(fd);
                continue;
            }
            if (!may_create) {
                shm_unlink(posix_name);
                close(fd);
                return ENOENT;
            }
            // Fresh zero-filled content, whatever the dead left in it.
            if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
                const int err = errno;
                shm_unlink(posix_name);
                close(fd);
                return err;
            }
            Lock(fd, F_RDLCK, false);  // atomic downgrade: we stay a holder
        } else {
            // Held by others. Only a holder that is removing the block holds
            // it exclusively, and only briefly.
            const int err = Lock(fd, F_RDLCK, true);
            if (err != 0) {
                close(fd);
                return err;
            }
            if (!NameStillNames(posix_name, fd)) {
                close(fd);
                continue;
            }
        }

        if (fstat(fd, &st) != 0) {
            const int err = errno;
            close(fd);
            return err;
        }
        block->handle = fd;
        block->view = nullptr;
        block->size = size;
        block->object_size = static_cast<std::size_t>(st.st_size);
        return 0;
    }
}

int MapNamedBlock(NamedBlock* block) {
    if (block->handle < 0) return EBADF;
    // Never map past the object's end: that would fault on first touch.
    if (block->size == 0) block->size = block->object_size;
    if (block->size == 0 || block->size != block->object_size) return EINVAL;
    void* view = mmap(nullptr, block->size, PROT_READ | PROT_WRITE, MAP_SHARED, block->handle, 0);
    if (view == MAP_FAILED) return errno;
    block->view = view;
    return 0;
}

void UnmapNamedBlock(NamedBlock* block) {
    if (block->view != nullptr) munmap(block->view, block->size);
    block->view = nullptr;
}

void CloseNamedBlock(NamedBlock* block) {
    if (block->handle < 0) return;
    // The last holder removes the block, unless the name already names
    // another one.
    if (Lock(block->handle, F_WRLCK, false) == 0 && NameStillNames(block->name, block->handle)) {
        shm_unlink(block->name);
    }
    close(block->handle);  // drops our lock
    block->handle = -1;
}

}  // namespace platform
