#include "robot_library/dromvel_mem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/block_refusal.h"
#include "common/dromvel_block.h"
#include "platform/named_block.h"

namespace {

// One set per process. A create or attach while the process already holds
// the block uses the mapping it holds: repeating the call never piles up
// descriptors, mappings or holds.
platform::NamedBlock mapping_handle;
DromvelBlock* own_view = nullptr;
DromvelBlock* attached_view = nullptr;

// Creates (may_create) or opens the block and maps it into own_view; on a
// failure prints the step's message with the platform's error code.
int Join(bool may_create, const char* open_error, const char* map_error) {
    if (own_view != nullptr) return 1;  // held: the name still names this block while we hold it
    char SharedMemoryName[sizeof kDromvelBlockName];
    std::memcpy(SharedMemoryName, kDromvelBlockName, sizeof SharedMemoryName);

    mapping_handle = platform::NamedBlock{};
    int error = platform::OpenNamedBlock(SharedMemoryName, kDromvelBlockSize, may_create, &mapping_handle);
    if (error != 0) {
        // A foreign object is refused as access denied, as it always was.
        printf(open_error, error == EPERM ? EACCES : error);
        // The code alone does not tell a user the way out.
        if (error == EACCES || error == EPERM) {
            char why[512];
            printf("%s.\n", DescribeBlockRefusal(error, SharedMemoryName, why, sizeof why));
        }
        fflush(stdout);
        return 0;
    }
    error = platform::MapNamedBlock(&mapping_handle);
    own_view = static_cast<DromvelBlock*>(mapping_handle.view);
    if (error != 0) {
        printf(map_error, error);
        fflush(stdout);
        platform::CloseNamedBlock(&mapping_handle);
        own_view = nullptr;
        return 0;
    }
    return 1;
}

}  // namespace

extern "C" {

int create_shared_memory(void) {
    return Join(true, "ERROR!!! int CreateSharedMemory() - Could not create file mapping object (%d).\n",
                "ERROR!!! int CreateSharedMemory() - Could not map view of file (%d).\n");
}

int init_shared_memory(void) {
    if (!Join(false, "Could not open file mapping object (%d).\n", "Could not map view of file (%d).\n")) return 0;
    attached_view = own_view;
    attached_view->header.connected = 0;
    return 1;
}

int copy_data_to_shared_memory(const void* source, int length) {
    if (own_view == nullptr || source == nullptr || length < 0 || length > kDromvelBlockSize) return 1;
    std::memcpy(own_view, source, static_cast<std::size_t>(length));
    return 1;
}

int stop_shared_memory(void) {
    platform::UnmapNamedBlock(&mapping_handle);
    platform::CloseNamedBlock(&mapping_handle);
    // Forget the view just released so that a later accessor cannot touch
    // released memory.
    attached_view = nullptr;
    own_view = nullptr;
    return 1;
}

bool is_dromvel_connected(void) { return attached_view != nullptr && attached_view->header.connected != 0; }

void reset_dromvel_connected(void) {
    if (attached_view != nullptr) attached_view->header.connected = 0;
}

int get_frame_id(void) {
    if (!is_dromvel_connected()) return -1;
    return attached_view->header.frame_id;
}

int get_frame_sec(double* seconds) {
    if (!is_dromvel_connected()) {
        if (seconds != nullptr) *seconds = 0.0;
        return -1;
    }
    if (seconds != nullptr) *seconds = attached_view->header.elapsed_seconds;
    return 1;
}

void set_dromvel_speed(int left, int right) {
    if (attached_view == nullptr) return;
    attached_view->sample.leftSpeed = left;
    attached_view->sample.rightSpeed = right;
}

#define DROMVEL_FIELD_GETTER(function, field) \
    int function(void) { return attached_view != nullptr ? attached_view->sample.field : 0; }

DROMVEL_FIELD_GETTER(get_dromvel_batVoltage, batVoltage)
DROMVEL_FIELD_GETTER(get_dromvel_speedFrontLeft, speedFrontLeft)
DROMVEL_FIELD_GETTER(get_dromvel_speedRearLeft, speedRearLeft)
DROMVEL_FIELD_GETTER(get_dromvel_speedFrontRight, speedFrontRight)
DROMVEL_FIELD_GETTER(get_dromvel_speedRearRight, speedRearRight)
DROMVEL_FIELD_GETTER(get_dromvel_irLeft, irLeft)
DROMVEL_FIELD_GETTER(get_dromvel_irRight, irRight)
DROMVEL_FIELD_GETTER(get_dromvel_irLeft2, irLeft2)
DROMVEL_FIELD_GETTER(get_dromvel_irRight2, irRight2)
DROMVEL_FIELD_GETTER(get_dromvel_odometryLeft, odometryLeft)
DROMVEL_FIELD_GETTER(get_dromvel_odometryRight, odometryRight)
DROMVEL_FIELD_GETTER(get_dromvel_left_speed, leftSpeed)
DROMVEL_FIELD_GETTER(get_dromvel_right_speed, rightSpeed)

}  // extern "C"
