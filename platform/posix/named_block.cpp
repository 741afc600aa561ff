// Named blocks on POSIX shared memory, with the lifetime of a Windows named
// mapping. Every holder keeps a shared open-file-description lock on the
// object's first byte; a holder that can take it exclusively knows it is
// alone. A dead process drops its locks with its descriptors, so a block
// left by dead holders looks unheld to the next comer. The second byte
// carries the one-writer claim, apart from the holders' locks.
#include "platform/named_block.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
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

// The group that blocks created from now on are shared with, when any.
bool share_with_group = false;
gid_t shared_group = 0;

bool InOurGroups(gid_t gid) {
    if (gid == getegid()) return true;
    gid_t groups[1024];
    const int count = getgroups(1024, groups);
    for (int i = 0; i < count; ++i) {
        if (groups[i] == gid) return true;
    }
    return false;
}

// Only objects that are ours, or shared with a group of ours and no one
// else, are to be trusted: another user's object under the name could feed
// or read our data. Sharing through a group means trusting its members.
bool Trusted(const struct stat& st) {
    if (st.st_uid == geteuid()) return true;
    const bool group_shared = (st.st_mode & 0060) == 0060 && (st.st_mode & 0007) == 0;
    return group_shared && InOurGroups(st.st_gid);
}

// A block made (or made afresh) by us gets the access that this process
// asks for; one left by a dead holder of another user keeps its own.
int SetAccess(int fd, const struct stat& st) {
    if (st.st_uid != geteuid()) return 0;
    // An owner-only block keeps no group of an earlier, shared life either:
    // its owner would be named wrongly.
    const gid_t group = share_with_group ? shared_group : getegid();
    if (st.st_gid != group && fchown(fd, static_cast<uid_t>(-1), group) != 0) return errno;
    return fchmod(fd, share_with_group ? 0660 : 0600) == 0 ? 0 : errno;
}

// Lock ranges: a byte each, also past the object's end (locks may lie
// beyond it), so they never depend on the object's size.
constexpr off_t kHolderByte = 0;
constexpr off_t kWriterByte = 1;

int Lock(int fd, short type, bool wait, off_t byte = kHolderByte) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

bool SameObject(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether the name still names the object behind fd: between our open and
// our lock its last holder may have removed it, and a newcomer may have
// created another under the same name. 0 when it does, ESTALE when it does
// not, or the error that kept us from looking (out of descriptors, say:
// never a reason to try again at once).
int NameStillNames(const char* posix_name, int fd) {
    const int other = shm_open(posix_name, O_RDONLY | O_CLOEXEC, 0);
    if (other < 0) return errno == ENOENT ? ESTALE : errno;
    const bool same = SameObject(fd, other);
    close(other);
    return same ? 0 : ESTALE;
}

// Descriptors of writer claims, closed in a forked child: a child must not
// keep a producer's claim alive after the producer ends. (The child's copy
// of a descriptor shares the parent's lock; closing the copy leaves the
// parent's claim as it is.)
constexpr int kMaxClaims = 16;
int claim_handles[kMaxClaims] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
pthread_once_t fork_hook_once = PTHREAD_ONCE_INIT;

void CloseClaimsInChild() {
    for (int& fd : claim_handles) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

void InstallForkHook() { pthread_atfork(nullptr, nullptr, CloseClaimsInChild); }

}  // namespace

int ShareCreatedBlocksWithGroup(const char* group) {
    if (group == nullptr) {
        share_with_group = false;
        return 0;
    }
    struct group entry {};
    struct group* found = nullptr;
    char text[16384];
    const int err = getgrnam_r(group, &entry, text, sizeof text, &found);
    if (found == nullptr) return err != 0 && err != ENOENT && err != ESRCH ? err : ENOENT;
    // Only root gives objects to a group it is not in.
    if (geteuid() != 0 && !InOurGroups(found->gr_gid)) return EPERM;
    shared_group = found->gr_gid;
    share_with_group = true;
    return 0;
}

int ApplyCreatedBlockAccess(const char* name) {
    char posix_name[kMaxName + 2];
    if (!PosixName(name, posix_name)) return EINVAL;
    const int fd = shm_open(posix_name, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return errno;
    struct stat st {};
    const int err = fstat(fd, &st) == 0 ? SetAccess(fd, st) : errno;
    close(fd);
    return err;
}

int NamedBlockOwner(const char* name, char* user, std::size_t user_size, char* group, std::size_t group_size,
                    bool* group_shared) {
    char posix_name[kMaxName + 2];
    if (!PosixName(name, posix_name)) return EINVAL;
    // Linux keeps shared memory objects as files here; a look at one needs
    // no access to it.
    char path[sizeof posix_name + 16];
    std::snprintf(path, sizeof path, "/dev/shm%s", posix_name);
    struct stat st {};
    if (stat(path, &st) != 0) return errno;
    *group_shared = (st.st_mode & 0060) == 0060;
    char text[16384];
    struct passwd pw {};
    struct passwd* pw_found = nullptr;
    if (getpwuid_r(st.st_uid, &pw, text, sizeof text, &pw_found) == 0 && pw_found != nullptr) {
        std::snprintf(user, user_size, "%s", pw.pw_name);
    } else {
        std::snprintf(user, user_size, "%u", static_cast<unsigned>(st.st_uid));
    }
    struct group gr {};
    struct group* gr_found = nullptr;
    if (getgrgid_r(st.st_gid, &gr, text, sizeof text, &gr_found) == 0 && gr_found != nullptr) {
        std::snprintf(group, group_size, "%s", gr.gr_name);
    } else {
        std::snprintf(group, group_size, "%u", static_cast<unsigned>(st.st_gid));
    }
    return 0;
}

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
        if (!Trusted(st)) {
            close(fd);
            return EPERM;
        }

        if (Lock(fd, F_WRLCK, false) == 0) {
            // Nobody else holds it: it is new, or left behind by the dead.
            const int named = NameStillNames(posix_name, fd);
            if (named != 0) {
                close(fd);
                if (named == ESTALE) continue;
                return named;
            }
            if (!may_create) {
                shm_unlink(posix_name);
                close(fd);
                return ENOENT;
            }
            // Fresh zero-filled content, whatever the dead left in it.
            int err = SetAccess(fd, st);
            if (err == 0 && (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)) err = errno;
            if (err != 0) {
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
            const int named = NameStillNames(posix_name, fd);
            if (named != 0) {
                close(fd);
                if (named == ESTALE) continue;
                return named;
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
    // Whether we were the last holder is asked through a descriptor of our
    // own, after our hold is gone: a forked child shares its parent's lock
    // through the inherited descriptor, so upgrading that lock would succeed
    // in the child and remove the block that the parent still holds. Closing
    // the inherited copy leaves the parent's hold in place.
    const int probe = shm_open(block->name, O_RDWR | O_CLOEXEC, 0);
    const bool same = probe >= 0 && SameObject(probe, block->handle);
    close(block->handle);  // drops our hold, unless a forked copy shares it
    block->handle = -1;
    if (probe < 0) return;
    // Getting the lock exclusively, we were the last holder. A newcomer that
    // came in between found the object unheld and made it its own (fresh, or
    // removed); then the lock or the name check fails here and we leave it.
    if (same && Lock(probe, F_WRLCK, false) == 0 && NameStillNames(block->name, probe) == 0) {
        shm_unlink(block->name);
    }
    close(probe);
}

int ClaimNamedBlockWriter(const NamedBlock* block, WriterClaim* claim) {
    claim->handle = -1;
    if (block->handle < 0) return EBADF;
    pthread_once(&fork_hook_once, InstallForkHook);
    // A descriptor of its own: its lock is apart from the holders' and ends
    // with it, also when the process is killed.
    const int fd = shm_open(block->name, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return errno;
    if (!SameObject(fd, block->handle)) {
        close(fd);
        return ESTALE;
    }
    const int err = Lock(fd, F_WRLCK, false, kWriterByte);
    if (err != 0) {
        close(fd);
        return (err == EAGAIN || err == EACCES) ? EBUSY : err;
    }
    for (int& slot : claim_handles) {
        if (slot < 0) {
            slot = fd;
            claim->handle = fd;
            return 0;
        }
    }
    close(fd);
    return EMFILE;
}

void ReleaseNamedBlockWriter(WriterClaim* claim) {
    if (claim->handle < 0) return;
    for (int& slot : claim_handles) {
        if (slot == claim->handle) slot = -1;
    }
    close(claim->handle);
    claim->handle = -1;
}

bool NamedBlockHasWriter(const NamedBlock* block) {
    if (block->handle < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kWriterByte;
    fl.l_len = 1;
    if (fcntl(block->handle, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

}  // namespace platform
