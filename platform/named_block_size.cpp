// Both platforms: the size of a block as opening it tells, with no view of
// this process's mappings.
#include "platform/named_block.h"

namespace platform {

int NamedBlockSize(const char* name, std::size_t* size) {
    // Joined and left as any holder does: a block held by others stays.
    NamedBlock block;
    const int error = OpenNamedBlock(name, 0, false, &block);
    if (error != 0) return error;
    *size = block.object_size;
    CloseNamedBlock(&block);
    return 0;
}

}  // namespace platform
