// Named blocks as Windows named file mappings backed by the paging file.
// The kernel gives the lifetime: a mapping lives while a handle or a view
// of it exists and goes with the last, also when its process is killed.
// Access: the default security descriptor, whose DACL is the user's token
// default (the user, SYSTEM and administrators): no other user may open it.
// An object under the name that someone else made is refused (EPERM), as
// on POSIX: it could feed or read our data. Blocks are not shared with a
// group here: a DACL of our own would be a second access model to keep
// right, and no user of the system has asked for it on Windows.
// Windows reports a mapping's size rounded up to whole pages, so a block is
// checked against its size only to that precision here.
#include "platform/named_block.h"

#include <windows.h>
#include <aclapi.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/windows/block_events.h"

namespace platform {
namespace {

constexpr std::size_t kPage = 4096;
constexpr char kWriterSuffix[] = ".writer";

std::size_t RoundToPages(std::size_t n) { return (n + kPage - 1) / kPage * kPage; }

HANDLE Native(int handle) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle)); }
// Kernel handles fit in 32 bits (Windows keeps them so for 32/64-bit
// interoperation), so they travel as the layer's int handle.
int Portable(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

// The errno codes the callers look for; any other error as Windows gives it.
int ErrorCode(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_INVALID_HANDLE:  // the name belongs to an object of another kind
        case ERROR_INVALID_PARAMETER:
            return EINVAL;
        default:
            return static_cast<int>(error);
    }
}

// The views of this process, with the events of the wake words inside them.
struct View {
    void* address;
    std::size_t size;
    char name[257];
    HANDLE events[2];
};
constexpr int kMaxViews = 64;
View views[kMaxViews];
SRWLOCK views_lock = SRWLOCK_INIT;

bool AddView(void* address, std::size_t size, const char* name) {
    AcquireSRWLockExclusive(&views_lock);
    bool added = false;
    for (View& v : views) {
        if (v.address == nullptr) {
            v = View{address, size, {}, {nullptr, nullptr}};
            std::strcpy(v.name, name);
            added = true;
            break;
        }
    }
    ReleaseSRWLockExclusive(&views_lock);
    return added;
}

void RemoveView(void* address) {
    AcquireSRWLockExclusive(&views_lock);
    for (View& v : views) {
        if (v.address != address) continue;
        for (HANDLE e : v.events) {
            if (e != nullptr) CloseHandle(e);
        }
        v = View{};
    }
    ReleaseSRWLockExclusive(&views_lock);
}

// Whether the object behind h is ours: owned by this process's user, or
// by the owner the user's token gives new objects (the administrators, for
// an elevated administrator). Wine records no owner for an object made
// without a security descriptor, as ours are: no owner counts as ours
// (Windows always records one).
bool OwnedByUs(HANDLE h) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    bool ours = owner == nullptr;
    HANDLE token = nullptr;
    if (!ours && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        alignas(8) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
        alignas(8) unsigned char default_owner[sizeof(TOKEN_OWNER) + SECURITY_MAX_SID_SIZE];
        DWORD length = 0;
        ours = (GetTokenInformation(token, TokenUser, user, sizeof user, &length) &&
                EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user)->User.Sid)) ||
               (GetTokenInformation(token, TokenOwner, default_owner, sizeof default_owner, &length) &&
                EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(default_owner)->Owner));
        CloseHandle(token);
    }
    LocalFree(descriptor);
    return ours;
}

// The basic state of a mutex, as ntdll tells it without taking the mutex.
struct MutantBasicInformation {
    LONG current_count;  // 1 when free, 1 - n when taken n times
    BOOLEAN owned_by_caller;
    BOOLEAN abandoned;
};
constexpr int kMutantBasicInformation = 0;

extern "C" LONG NTAPI NtQueryMutant(HANDLE mutant, int information_class, void* information, ULONG length,
                                    ULONG* result_length);

// How many times the mutex behind h is taken now (0: free), or -1 when it
// cannot be told. h needs only MUTANT_QUERY_STATE.
int TimesTaken(HANDLE h) {
    MutantBasicInformation state{};
    if (NtQueryMutant(h, kMutantBasicInformation, &state, sizeof state, nullptr) != 0) return -1;
    return static_cast<int>(1 - state.current_count);
}

bool WriterName(const char* name, char (&out)[300]) {
    return std::snprintf(out, sizeof out, "%s%s", name, kWriterSuffix) < static_cast<int>(sizeof out);
}

}  // namespace

HANDLE WordEvent(const uint32_t* word, uint32_t value) {
    const auto at = reinterpret_cast<uintptr_t>(word);
    const int parity = static_cast<int>(value & 1u);
    HANDLE event = nullptr;
    AcquireSRWLockExclusive(&views_lock);
    for (View& v : views) {
        const auto start = reinterpret_cast<uintptr_t>(v.address);
        if (v.address == nullptr || at < start || at >= start + v.size) continue;
        if (v.events[parity] == nullptr) {
            char name[340];
            std::snprintf(name, sizeof name, "%s.wake%u.%d", v.name, static_cast<unsigned>(at - start), parity);
            v.events[parity] = CreateEventA(nullptr, TRUE, FALSE, name);
        }
        event = v.events[parity];
        break;
    }
    ReleaseSRWLockExclusive(&views_lock);
    return event;
}

int ShareCreatedBlocksWithGroup(const char* group) { return group == nullptr ? 0 : ENOSYS; }

int ApplyCreatedBlockAccess(const char*) { return 0; }  // never shared: nothing to apply

int NamedBlockOwner(const char*, char*, std::size_t, char*, std::size_t, bool*) { return ENOSYS; }

int OpenNamedBlock(const char* name, std::size_t size, bool may_create, NamedBlock* block) {
    if (name == nullptr) return EINVAL;
    const std::size_t length = std::strlen(name);
    if (length == 0 || length >= sizeof block->name || std::strchr(name, '\\') != nullptr) return EINVAL;
    if (may_create && size == 0) return EINVAL;

    HANDLE h = nullptr;
    bool created = false;
    if (may_create) {
        const unsigned long long wide = size;
        h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(wide >> 32),
                               static_cast<DWORD>(wide & 0xFFFFFFFFu), name);
        if (h == nullptr) return ErrorCode(GetLastError());
        created = GetLastError() != ERROR_ALREADY_EXISTS;
    } else {
        h = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE | READ_CONTROL, FALSE, name);
        if (h == nullptr) return ErrorCode(GetLastError());
    }
    if (!created && !OwnedByUs(h)) {
        CloseHandle(h);
        return EPERM;
    }

    std::size_t object_size = size;
    if (!created) {
        // Only a view tells the size of a mapping made by someone else.
        void* probe = MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0);
        if (probe == nullptr) {
            const int err = ErrorCode(GetLastError());
            CloseHandle(h);
            return err;
        }
        MEMORY_BASIC_INFORMATION info{};
        VirtualQuery(probe, &info, sizeof info);
        object_size = info.RegionSize;
        UnmapViewOfFile(probe);
    }
    std::strcpy(block->name, name);
    block->handle = Portable(h);
    block->view = nullptr;
    block->size = size;
    block->object_size = object_size;
    block->object_size_precision = created ? 1 : kPage;
    return 0;
}

int MapNamedBlock(NamedBlock* block) {
    if (block->handle == -1) return EBADF;
    if (block->size == 0) block->size = block->object_size;
    // Sizes agree to the page: that is all Windows tells.
    if (block->size == 0 || block->size > block->object_size ||
        RoundToPages(block->size) != RoundToPages(block->object_size)) {
        return EINVAL;
    }
    void* view = MapViewOfFile(Native(block->handle), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    if (view == nullptr) return ErrorCode(GetLastError());
    if (!AddView(view, block->size, block->name)) {
        UnmapViewOfFile(view);
        return EMFILE;
    }
    block->view = view;
    return 0;
}

void UnmapNamedBlock(NamedBlock* block) {
    if (block->view == nullptr) return;
    RemoveView(block->view);
    UnmapViewOfFile(block->view);
    block->view = nullptr;
}

void CloseNamedBlock(NamedBlock* block) {
    if (block->handle == -1) return;
    CloseHandle(Native(block->handle));
    block->handle = -1;
}

// The claim is a named mutex, "<name>.writer", that only producers take,
// and never with a wait. Windows hands a mutex whose owner died to its next
// taker (WAIT_ABANDONED): a dead producer's claim is free. Consumers look at
// it through a handle that may only query its state: a look can never take
// the claim, and its handle keeping the mutex in existence keeps no
// producer out. A mutex is a thread's: the claim is taken and released on
// one thread that lives as long as the claim (the producers' main thread).
// A child process inherits no handle that was not made inheritable.
int ClaimNamedBlockWriter(const NamedBlock* block, WriterClaim* claim) {
    claim->handle = -1;
    if (block->handle == -1) return EBADF;
    char name[300];
    if (!WriterName(block->name, name)) return EINVAL;
    const HANDLE h = CreateMutexA(nullptr, FALSE, name);
    if (h == nullptr) return ErrorCode(GetLastError());
    if (!OwnedByUs(h)) {
        CloseHandle(h);
        return EPERM;
    }
    const DWORD taken = WaitForSingleObject(h, 0);
    if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED) {
        const int err = taken == WAIT_TIMEOUT ? EBUSY : ErrorCode(GetLastError());
        CloseHandle(h);
        return err;
    }
    // This thread's own claim lets the wait through again: the claim exists.
    if (TimesTaken(h) > 1) {
        ReleaseMutex(h);
        CloseHandle(h);
        return EBUSY;
    }
    claim->handle = Portable(h);
    return 0;
}

void ReleaseNamedBlockWriter(WriterClaim* claim) {
    if (claim->handle == -1) return;
    ReleaseMutex(Native(claim->handle));
    CloseHandle(Native(claim->handle));
    claim->handle = -1;
}

bool NamedBlockHasWriter(const NamedBlock* block) {
    if (block->handle == -1) return false;
    char name[300];
    if (!WriterName(block->name, name)) return false;
    const HANDLE h = OpenMutexA(MUTANT_QUERY_STATE, FALSE, name);
    if (h == nullptr) return false;
    const bool taken = TimesTaken(h) > 0;
    CloseHandle(h);
    return taken;
}

}  // namespace platform
