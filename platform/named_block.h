#pragma once
#include <cstddef>

namespace platform {

// A named block of shared memory with the lifetime of a Windows named
// mapping: it lives while any process holds it and goes away with its last
// holder, also when that holder dies. A block left behind by dead holders is
// not live: opening it fails as for a missing block, creating it gives a
// fresh zero-filled block. Created with owner-only access, or shared with a
// group (ShareCreatedBlocksWithGroup). Two refusals are told apart: EACCES
// when the system does not let this user open the object (not allowed),
// EPERM when it does but the object is not one to trust (a foreign object:
// another user's, unless it is shared with a group of this user's).
struct NamedBlock {
    int handle = -1;           // the holder's descriptor, -1 when none
    void* view = nullptr;      // the mapping, null when not mapped
    std::size_t size = 0;      // bytes mapped (or to map)
    std::size_t object_size = 0;  // size of the object behind the name
    // object_size is exact to this many bytes: the object's true size lies
    // in (object_size - object_size_precision, object_size]. 1 on Linux;
    // a page on Windows for a mapping that another process created, since
    // Windows reports sizes rounded up to pages.
    std::size_t object_size_precision = 1;
    char name[257] = {};       // the platform's name of the object
};

// Who may use the blocks (and their companions) that this process creates
// from now on: null, the owner alone (the default); else the owner and the
// members of the group called group, reading and writing. Returns 0, ENOENT
// for a group the system does not know, EPERM when this user may not give
// objects to it (not a member), ENOSYS where blocks cannot be shared so.
int ShareCreatedBlocksWithGroup(const char* group);

// Gives the live block called name, when this user owns it, the access that
// ShareCreatedBlocksWithGroup asked for. For blocks made by a library that
// keeps its own copy of this layer (and so its own setting): call it just
// after that library created the block. Returns 0 or the error code.
int ApplyCreatedBlockAccess(const char* name);

// The owner of the object called name, by the names of its user and group
// (their numbers when they have none), and whether its group may read and
// write it, whether or not this process may open it. Returns 0, ENOENT for
// no object, ENOSYS where the system does not say.
int NamedBlockOwner(const char* name, char* user, std::size_t user_size, char* group, std::size_t group_size,
                    bool* group_shared);

// Joins the holders of the block called name (no leading slash needed).
// may_create: create it when missing (zero-filled, size bytes); otherwise
// only an existing live block is opened. size 0 when opening takes the
// block's own size. Returns 0 or the platform's error code (ENOENT for a
// missing block, EACCES and EPERM as above). On failure block->handle
// stays -1.
int OpenNamedBlock(const char* name, std::size_t size, bool may_create, NamedBlock* block);

// Maps the whole block for reading and writing. A block whose size differs
// from the size asked for is never mapped (EINVAL). Returns 0 or the error
// code.
int MapNamedBlock(NamedBlock* block);

// Unmaps the view; the block stays held.
void UnmapNamedBlock(NamedBlock* block);

// Leaves the holders; the last holder removes the block. A forked child
// that closes a block it inherited leaves its parent's hold in place.
void CloseNamedBlock(NamedBlock* block);

// The one-writer claim of a held block: at most one claim exists per block
// at a time, machine-wide. It ends with ReleaseNamedBlockWriter or with its
// process (killed included), and a forked child does not inherit it. Take
// and release it on one thread that outlives it: on Windows the claim is
// that thread's, and ends with it.
struct WriterClaim {
    int handle = -1;  // -1 when none
};

// Takes the claim without waiting. Returns 0, EBUSY when another claim
// exists, or the platform's error code.
int ClaimNamedBlockWriter(const NamedBlock* block, WriterClaim* claim);
void ReleaseNamedBlockWriter(WriterClaim* claim);

// Whether some process (this one included) holds the block's claim now.
// A look never takes the claim, nor keeps a producer from taking it.
bool NamedBlockHasWriter(const NamedBlock* block);

// The size of the live block called name, as opening it tells
// (NamedBlock::object_size, exact to its object_size_precision), into
// *size. Asks the system about the object, not about this process's
// mappings, so it needs no view of the process (no /proc). Returns 0 or
// the platform's error code (ENOENT for a missing block).
int NamedBlockSize(const char* name, std::size_t* size);

}  // namespace platform
