// dq_camera_*: whole pictures of the camera block. The block is made by the
// shared-memory core, so it is attached through the core, once per process
// for all camera handles (the core's identifiers are few, and it is not
// made to be called from several threads at once).
#include <cstring>
#include <mutex>
#include <new>

#include "camera_library/plexen.h"
#include "common/qeb_frame_block.h"
#include "consumer_library/dromvel_qeb.h"
#include "consumer_library/result_codes.h"
#include "consumer_library/sync_reader.h"

struct dq_camera {
    const QebFrameBlock* view;
    dq::SyncView sync;
};

namespace {

// The process's one attachment to the camera block, shared by its handles.
std::mutex core_mutex;
int core_id = -1;
void* core_view = nullptr;
int core_users = 0;

// Attaches (or counts one more user of the attachment). DQ_OK or an error.
int AttachCore(const QebFrameBlock** view) {
    std::lock_guard<std::mutex> lock(core_mutex);
    if (core_users == 0) {
        core_id = init_shared_memory(kQebBlockName, &core_view);
        if (core_id == -1) {
            // The core tells no reason: the object itself does (missing, not
            // ours to open, or foreign), and one the core refused is no block
            // of ours.
            std::size_t size = 0;
            const int error = platform::NamedBlockSize(kQebBlockName, &size);
            return error != 0 ? dq::ResultOfError(error) : DQ_WRONG_BLOCK;
        }
        // A block of another size under the camera's name would fault the
        // first copy that runs past its end. The core maps the whole object,
        // and while it holds the object the name stays on it: the object's
        // size tells what the core's view covers.
        std::size_t size = 0;
        const int error = platform::NamedBlockSize(kQebBlockName, &size);
        if (error != 0 || size < sizeof(QebFrameBlock)) {
            stop_shared_memory(core_id);
            core_id = -1;
            core_view = nullptr;
            return error != 0 ? dq::ResultOfError(error) : DQ_WRONG_BLOCK;
        }
    }
    ++core_users;
    *view = static_cast<const QebFrameBlock*>(core_view);
    return DQ_OK;
}

void DetachCore() {
    std::lock_guard<std::mutex> lock(core_mutex);
    if (core_users == 0 || --core_users > 0) return;
    stop_shared_memory(core_id);
    core_id = -1;
    core_view = nullptr;
}

// The stamps, the length and only the picture's own bytes; false for a
// length that no whole picture has.
inline bool CopyPicture(const QebFrameBlock* image, dq_picture* picture) {
    std::memcpy(&picture->stamp.frame_id, &image->header.frame_id, 12);
    picture->stamp.reserved = 0;
    std::memcpy(&picture->stamp.elapsed, &image->header.elapsed_seconds, sizeof(double));
    int32_t length = 0;
    std::memcpy(&length, &image->frame.length, sizeof length);
    if (length < 0 || length > kJpegAreaSize) return false;
    picture->length = length;
    std::memcpy(picture->jpeg, image->frame.data, static_cast<std::size_t>(length));
    return true;
}

inline int ReadPicture(dq_camera* camera, dq_picture* picture, uint64_t* session, int64_t deadline_ns) {
    return dq::ReadWhole(
        camera->sync, [view = camera->view, picture] { return CopyPicture(view, picture); }, session, deadline_ns);
}

struct WaitContext {
    dq_camera* camera;
    dq_picture* picture;
};

int ReadForWait(void* context, uint64_t* session, int64_t deadline_ns) {
    auto* c = static_cast<WaitContext*>(context);
    return ReadPicture(c->camera, c->picture, session, deadline_ns);
}

int32_t FrameIdForWait(void* context) { return static_cast<WaitContext*>(context)->picture->stamp.frame_id; }

}  // namespace

extern "C" {

int dq_camera_open(dq_camera** camera) {
    if (camera == nullptr) return DQ_BAD_ARGUMENT;
    *camera = nullptr;
    auto* handle = new (std::nothrow) dq_camera;
    if (handle == nullptr) return DQ_SYSTEM_ERROR;
    int result = AttachCore(&handle->view);
    if (result != DQ_OK) {
        delete handle;
        return result;
    }
    const int error = dq::OpenSync(kQebBlockName, &handle->sync);
    if (error != 0) {
        DetachCore();
        delete handle;
        return dq::ResultOfError(error);
    }
    *camera = handle;
    return DQ_OK;
}

int dq_camera_open_wait(dq_camera** camera, double timeout_seconds) {
    return dq::OpenWaiting([](void** handle) { return dq_camera_open(reinterpret_cast<dq_camera**>(handle)); },
                           reinterpret_cast<void**>(camera), timeout_seconds);
}

int dq_camera_open_problem(int result, char* text, int size) {
    return dq::OpenProblem(result, kQebBlockName, text, size);
}

void dq_camera_close(dq_camera* camera) {
    if (camera == nullptr) return;
    dq::CloseSync(&camera->sync);
    DetachCore();
    delete camera;
}

int dq_camera_read(dq_camera* camera, dq_picture* picture) {
    if (camera == nullptr || picture == nullptr) return DQ_BAD_ARGUMENT;
    return ReadPicture(camera, picture, &picture->stamp.session, dq::kReadPatience);
}

int dq_camera_wait(dq_camera* camera, uint64_t session, int32_t frame_id, double timeout_seconds,
                   dq_picture* picture) {
    if (camera == nullptr || picture == nullptr || !(timeout_seconds >= 0.0)) return DQ_BAD_ARGUMENT;
    WaitContext context{camera, picture};
    const dq::Reader reader{ReadForWait, FrameIdForWait, &context};
    return dq::WaitNewer(camera->sync, reader, &picture->stamp.session, session, frame_id, timeout_seconds);
}

int dq_camera_producer_alive(dq_camera* camera) { return camera != nullptr && dq::ProducerAlive(camera->sync) ? 1 : 0; }

uint64_t dq_camera_producer_session(dq_camera* camera) {
    return camera != nullptr ? dq::ProducerSession(camera->sync) : 0;
}

int dq_release_camera_block(int block_id) {
    std::lock_guard<std::mutex> lock(core_mutex);
    if (block_id == core_id) return -1;  // the handles' own attachment ends with them
    return stop_shared_memory(block_id);
}

}  // extern "C"
