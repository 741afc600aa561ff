// QebMem: names the camera block and its size and leaves every creation,
// attachment and copy to the shared-memory core.
#include "camera_library/qeb_mem.h"

#include <cstring>

#include "camera_library/plexen.h"
#include "common/qeb_frame_block.h"
#include "platform/named_block.h"

static_assert(QEB_BLOCK_SIZE == kQebFrameBlockSize, "block size as the layout says");
static_assert(QEB_JPEG_AREA_SIZE == kJpegAreaSize, "JPEG area size as the layout says");
static_assert(QEB_JPEG_FRAME_SIZE == sizeof(QebJpegFrame), "frame size as the layout says");

namespace {

int block_id = -1;               // the core's identifier, -1: none
void* attached_view = nullptr;   // set only by a successful attach

QebFrameBlock* View() { return static_cast<QebFrameBlock*>(attached_view); }

}  // namespace

extern "C" {

int create_qebclient_sm(void) {
    block_id = create_shared_memory(kQebBlockName, kQebFrameBlockSize);
    return block_id;
}

int attach_qebclient_sm(void) {
    block_id = init_shared_memory(kQebBlockName, &attached_view);
    // A block of another size under the camera's name would fault the
    // first copy that runs past its end: refuse it here. The core maps the
    // whole object, and while it holds the object the name stays on it.
    std::size_t size = 0;
    if (block_id != -1 && (platform::NamedBlockSize(kQebBlockName, &size) != 0 || size < kQebFrameBlockSize)) {
        stop_shared_memory(block_id);
        attached_view = nullptr;
        block_id = -1;
    }
    return block_id;
}

int copy_qebclient_data_to_sm(const void* image) {
    if (block_id == -1) return -1;
    copy_data_to_shared_memory(block_id, image, kQebFrameBlockSize);
    return block_id;
}

bool is_qebclient_connected(void) { return View() != nullptr && View()->header.connected != 0; }

void reset_qebclient_connected(void) {
    if (View() != nullptr) View()->header.connected = 0;
}

int get_jpeg_length(void) { return View() != nullptr ? View()->frame.length : 0; }

unsigned char* get_jpeg_data(void) { return View() != nullptr ? View()->frame.data : nullptr; }

void copy_jpeg_data(void* frame) {
    if (View() == nullptr || frame == nullptr) return;
    std::memcpy(frame, &View()->frame, sizeof(QebJpegFrame));
}

int get_qebclient_frame_id(void) { return is_qebclient_connected() ? View()->header.frame_id : -1; }

int get_qebclient_frame_sec(double* seconds) {
    const bool connected = is_qebclient_connected();
    if (seconds != nullptr) *seconds = connected ? View()->header.elapsed_seconds : 0.0;
    return connected ? 1 : -1;
}

}  // extern "C"
