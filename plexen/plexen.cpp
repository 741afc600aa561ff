// Plexen stand-in: named blocks by identifier, on the platform's named block
// so that they share its lifetime, zero-fill and owner-only access.
//
// A block is its payload followed, at the next 8-byte boundary, by a 16-byte
// trailer: a magic word and the payload size. The creator writes it once the
// object exists; an attacher accepts only an object whose trailer is intact
// and agrees with the object's size. So an attacher never gets a mapping
// shorter than what the creator asked for, and an object of another origin
// under the same name is refused instead of being read past its end.
// Where the platform tells an object's size only roughly (Windows rounds it
// up to pages), the trailer is looked for where the recorded size puts it,
// within that rounding: never just at "the object's end".
#include "camera_library/plexen.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/named_block.h"

namespace {

constexpr uint64_t kTrailerMagic = 0x31304E45584C5050ULL;  // "PPLXEN01"
constexpr std::size_t kTrailerSize = 16;

struct Trailer {
    uint64_t magic;         // written last, with release order
    uint64_t payload_size;
};
static_assert(sizeof(Trailer) == kTrailerSize, "trailer is 16 bytes");

struct Slot {
    bool used;
    platform::NamedBlock block;
    std::size_t payload_size;
    void** view_home;  // where init_shared_memory stored the view; null for a creation
    char name[256];
};

// Identifiers are indexes into this table. Its use is not locked: callers
// create, attach and stop from one thread at a time.
constexpr int kSlotCount = 16;
Slot slots[kSlotCount];

std::size_t TrailerOffset(std::size_t payload_size) { return (payload_size + 7) & ~static_cast<std::size_t>(7); }

Trailer* TrailerAt(const platform::NamedBlock& block, std::size_t offset) {
    return reinterpret_cast<Trailer*>(static_cast<unsigned char*>(block.view) + offset);
}

// Whether an object of the block's reported size can end with a trailer at
// offset: the true size, offset + 16, lies within the reported precision.
bool EndsAt(const platform::NamedBlock& block, std::size_t offset) {
    const std::size_t end = offset + kTrailerSize;
    return end <= block.object_size && block.object_size - end < block.object_size_precision;
}

// The offset of the trailer of an attached block of unknown payload: the
// last stamped trailer whose recorded size puts it where it lies, or 0.
std::size_t FindTrailer(const platform::NamedBlock& block) {
    // The smallest payload (1 byte) puts the trailer at offset 8.
    for (std::size_t offset = block.object_size - kTrailerSize; offset >= 8 && EndsAt(block, offset); offset -= 8) {
        const Trailer* trailer = TrailerAt(block, offset);
        if (__atomic_load_n(&trailer->magic, __ATOMIC_ACQUIRE) == kTrailerMagic) {
            const uint64_t stamped = __atomic_load_n(&trailer->payload_size, __ATOMIC_RELAXED);
            return stamped != 0 && TrailerOffset(stamped) == offset ? offset : 0;
        }
    }
    return 0;
}

// The slot this process already holds for the same use of the same block:
// a caller that creates, or attaches into the same view, again gets it back
// rather than a second mapping, so repeating the call never runs the table
// out. One stop ends that use.
int SameUse(const char* name, std::size_t payload_size, void** view_home) {
    for (int i = 0; i < kSlotCount; ++i) {
        const Slot& s = slots[i];
        if (s.used && s.view_home == view_home && std::strcmp(s.name, name) == 0 &&
            (view_home != nullptr || s.payload_size == payload_size)) {
            return i;
        }
    }
    return -1;
}

int FreeSlot() {
    for (int i = 0; i < kSlotCount; ++i) {
        if (!slots[i].used) return i;
    }
    return -1;
}

Slot* UsedSlot(int id) {
    if (id < 0 || id >= kSlotCount || !slots[id].used) return nullptr;
    return &slots[id];
}

void Release(platform::NamedBlock* block) {
    platform::UnmapNamedBlock(block);
    platform::CloseNamedBlock(block);
}

// Maps the block just opened and checks that its object is a Plexen block
// of payload_size bytes (0: whatever payload its trailer gives). A creator
// (stamp) writes the trailer of a block that has none yet. Returns the
// payload size, or 0 when the object is refused.
std::size_t MapAndCheck(platform::NamedBlock* block, std::size_t payload_size, bool stamp) {
    if (block->object_size < kTrailerSize + 8 || block->object_size % 8 != 0) return 0;
    if (payload_size != 0 && !EndsAt(*block, TrailerOffset(payload_size))) return 0;
    block->size = block->object_size;
    if (platform::MapNamedBlock(block) != 0) return 0;

    const std::size_t offset = payload_size != 0 ? TrailerOffset(payload_size) : FindTrailer(*block);
    if (offset == 0) return 0;  // no trailer of ours where one must be
    Trailer* trailer = TrailerAt(*block, offset);
    const uint64_t magic = __atomic_load_n(&trailer->magic, __ATOMIC_ACQUIRE);
    if (magic == 0 && stamp) {
        // A new block (or one whose creator is stamping it at this moment
        // with the same values).
        __atomic_store_n(&trailer->payload_size, static_cast<uint64_t>(payload_size), __ATOMIC_RELAXED);
        __atomic_store_n(&trailer->magic, kTrailerMagic, __ATOMIC_RELEASE);
        return payload_size;
    }
    if (magic != kTrailerMagic) return 0;  // not stamped yet, or not ours
    const uint64_t stamped = __atomic_load_n(&trailer->payload_size, __ATOMIC_RELAXED);
    if (stamped == 0 || TrailerOffset(stamped) != offset) return 0;
    if (payload_size != 0 && stamped != payload_size) return 0;
    return static_cast<std::size_t>(stamped);
}

// Opens the block called name into a free slot; returns the identifier or -1.
// view_home: where an attacher keeps the view (null when creating).
int Join(const char* name, std::size_t payload_size, bool may_create, void** view_home) {
    if (std::strlen(name) >= sizeof slots[0].name) return -1;
    const int held = SameUse(name, payload_size, view_home);
    if (held >= 0) return held;
    const int id = FreeSlot();
    if (id < 0) return -1;
    Slot& slot = slots[id];
    std::strcpy(slot.name, name);
    slot.block = platform::NamedBlock{};
    const std::size_t object_size = may_create ? TrailerOffset(payload_size) + kTrailerSize : 0;
    if (platform::OpenNamedBlock(name, object_size, may_create, &slot.block) != 0) return -1;
    slot.payload_size = MapAndCheck(&slot.block, payload_size, may_create);
    if (slot.payload_size == 0) {
        Release(&slot.block);
        return -1;
    }
    slot.used = true;
    slot.view_home = view_home;
    return id;
}

}  // namespace

extern "C" {

int create_shared_memory(const char* name, int size) {
    if (name == nullptr || size <= 0) return -1;
    return Join(name, static_cast<std::size_t>(size), true, nullptr);
}

int init_shared_memory(const char* name, void** view) {
    if (name == nullptr || view == nullptr) return -1;
    const int id = Join(name, 0, false, view);
    if (id >= 0) *view = slots[id].block.view;
    return id;
}

int copy_data_to_shared_memory(int id, const void* src, int size) {
    Slot* slot = UsedSlot(id);
    if (slot == nullptr || src == nullptr || size < 0) return -1;
    std::size_t count = static_cast<std::size_t>(size);
    if (count > slot->payload_size) count = slot->payload_size;
    std::memcpy(slot->block.view, src, count);
    return static_cast<int>(count);
}

int stop_shared_memory(int id) {
    Slot* slot = UsedSlot(id);
    if (slot == nullptr) return -1;
    // The caller's view ends with the block's use: clear it, so that it
    // reads as no view rather than pointing at released memory.
    if (slot->view_home != nullptr && *slot->view_home == slot->block.view) *slot->view_home = nullptr;
    Release(&slot->block);
    slot->used = false;
    return 0;
}

}  // extern "C"
