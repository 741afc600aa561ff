#pragma once
#include <cstddef>

namespace platform {

// A named block of shared memory with the lifetime of a Windows named
// mapping: it lives while any process holds it and goes away with its last
// holder, also when that holder dies. A block left behind by dead holders is
// not live: opening it fails as for a missing block, creating it gives a
// fresh zero-filled block. Created with owner-only access.
struct NamedBlock {
    int handle = -1;           // the holder's descriptor, -1 when none
    void* view = nullptr;      // the mapping, null when not mapped
    std::size_t size = 0;      // bytes mapped (or to map)
    std::size_t object_size = 0;  // size of the object behind the name
    char name[257] = {};       // the platform's name of the object
};

// Joins the holders of the block called name (no leading slash needed).
// may_create: create it when missing (zero-filled, size bytes); otherwise
// only an existing live block is opened. size 0 when opening takes the
// block's own size. Returns 0 or the platform's error code (ENOENT for a
// missing block). On failure block->handle stays -1.
int OpenNamedBlock(const char* name, std::size_t size, bool may_create, NamedBlock* block);

// Maps the whole block for reading and writing. A block whose size differs
// from the size asked for is never mapped (EINVAL). Returns 0 or the error
// code.
int MapNamedBlock(NamedBlock* block);

// Unmaps the view; the block stays held.
void UnmapNamedBlock(NamedBlock* block);

// Leaves the holders; the last holder removes the block.
void CloseNamedBlock(NamedBlock* block);

}  // namespace platform
