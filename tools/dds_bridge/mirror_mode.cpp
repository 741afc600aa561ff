#include "tools/dds_bridge/mirror_mode.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "camera_library/qeb_mem.h"
#include "common/block_publisher.h"
#include "common/dromvel_block.h"
#include "common/frame_id.h"
#include "common/qeb_frame_block.h"
#include "common/time_value.h"
#include "consumer_library/dromvel_qeb.h"
#include "platform/stoppable_wait.h"
#include "robot_library/dromvel_mem.h"
#include "tools/dds_bridge/ros_topics.h"

namespace dds_bridge {

namespace {

// How long one wait for DDS lasts before the stop latch is looked at again.
constexpr dds_duration_t kWaitTimeout = DDS_MSECS(200);

// The images copied whole into the blocks, as the producers do. Static: the
// camera's is 100 KB.
DromvelBlock robot_image;
QebFrameBlock camera_image;

// One block on this computer written from one topic. The claim, and so a
// live producer in consumers' eyes, lasts while a remote publisher is
// matched; each match starts a session of its own with frame ids from 1.
struct MirroredBlock {
    const char* block_name;
    dds_entity_t reader = 0;
    BlockPublisher publisher;
    bool claimed = false;
    int32_t frame_id = 0;
    TimeValue reference{};  // the session's first stamp
};

MirroredBlock robot_block{kDromvelBlockName};
MirroredBlock camera_block{kQebBlockName};
int camera_block_id = -1;

// Whether the block is free for the mirror: no local producer holds it.
bool ClaimFree(MirroredBlock* block) {
    const int error = block->publisher.Claim(block->block_name);
    if (error == EBUSY) {
        std::printf("*** A local producer already publishes into \"%s\": dds_bridge mirror stops.\n",
                    block->block_name);
        return false;
    }
    if (error != 0) {
        std::printf("*** Cannot claim the block \"%s\" (%s).\n", block->block_name, std::strerror(error));
        return false;
    }
    return true;
}

// Follows the remote publishers: claims on the first match, releases on
// the last one's end. False when a local producer took the block meanwhile.
bool FollowMatch(MirroredBlock* block) {
    dds_subscription_matched_status_t status{};
    if (dds_get_subscription_matched_status(block->reader, &status) < 0) return true;
    const bool matched = status.current_count > 0;
    if (matched && !block->claimed) {
        if (!ClaimFree(block)) return false;
        block->claimed = true;
        block->frame_id = 0;
        std::printf("--> A publisher of \"%s\" is matched: mirroring (session %llu).\n", block->block_name,
                    static_cast<unsigned long long>(block->publisher.session()));
    } else if (!matched && block->claimed) {
        block->publisher.Release();
        block->claimed = false;
        std::printf("--> No publisher of \"%s\" is matched: no live producer here until one is.\n",
                    block->block_name);
    }
    return true;
}

void SetHeader(BlockHeader* header, const std_msgs_msg_dds__Header_& from, MirroredBlock* block) {
    block->frame_id = NextFrameId(block->frame_id);
    header->connected = 1;
    header->frame_id = block->frame_id;
    header->stamp.tv_sec = from.stamp.sec;
    header->stamp.tv_usec = static_cast<int32_t>(from.stamp.nanosec / 1000u);
    if (block->frame_id == 1) block->reference = header->stamp;
    header->elapsed_seconds = SecondsBetween(block->reference, header->stamp);
}

void WriteRobot(const dromvel_qeb_msgs_msg_dds__RobotSample_& m) {
    SetHeader(&robot_image.header, m.header, &robot_block);
    // The robot's own elapsed seconds travel with the sample.
    robot_image.header.elapsed_seconds = m.elapsed;
    DromvelSample& s = robot_image.sample;
    s.batVoltage = m.bat_voltage;
    s.speedFrontLeft = m.speed_front_left;
    s.speedRearLeft = m.speed_rear_left;
    s.speedFrontRight = m.speed_front_right;
    s.speedRearRight = m.speed_rear_right;
    s.irLeft = m.ir_left;
    s.irRight = m.ir_right;
    s.irLeft2 = m.ir_left2;
    s.irRight2 = m.ir_right2;
    s.odometryLeft = m.odometry_left;
    s.odometryRight = m.odometry_right;
    s.leftSpeed = m.left_speed;
    s.rightSpeed = m.right_speed;
    robot_block.publisher.BeginCopy();
    copy_data_to_shared_memory(&robot_image, kDromvelBlockSize);
    robot_block.publisher.EndCopy();
}

void WriteCamera(const sensor_msgs_msg_dds__CompressedImage_& m) {
    if (m.data._length > static_cast<uint32_t>(kJpegAreaSize)) {
        std::printf("*** A picture of %u bytes does not fit the camera block: left out.\n", m.data._length);
        return;
    }
    // A picture carries no elapsed seconds: they count from the session's
    // first picture, the mirror's reference time.
    SetHeader(&camera_image.header, m.header, &camera_block);
    camera_image.frame.length = static_cast<int32_t>(m.data._length);
    std::memcpy(camera_image.frame.data, m.data._buffer, m.data._length);
    camera_block.publisher.BeginCopy();
    copy_qebclient_data_to_sm(&camera_image);
    camera_block.publisher.EndCopy();
}

// Takes what the reader holds, on loan (nothing allocated per sample), and
// writes each valid sample. A sample can come just after a look at the
// match found none: the match is looked at again before it is left out.
// False when a local producer took the block meanwhile.
template <class Message>
bool TakeAll(MirroredBlock* block, void (*write)(const Message&)) {
    void* samples[1] = {nullptr};
    dds_sample_info_t info[1];
    bool free = true;
    for (;;) {
        const dds_return_t n = dds_take(block->reader, samples, info, 1, 1);
        if (n <= 0) break;
        if (info[0].valid_data && !block->claimed) free = FollowMatch(block);
        if (info[0].valid_data && block->claimed) write(*static_cast<const Message*>(samples[0]));
        dds_return_loan(block->reader, samples, n);
        if (!free) return false;
    }
    return true;
}

bool CreateReader(const DdsLink& link, dds_entity_t topic, dds_entity_t waitset, MirroredBlock* block) {
    if (topic == 0) return true;
    block->reader = dds_create_reader(link.participant, topic, link.qos, nullptr);
    if (block->reader < 0) {
        std::fprintf(stderr, "*** dds_bridge: creating a DDS reader failed: %s\n", dds_strretcode(block->reader));
        return false;
    }
    dds_set_status_mask(block->reader, DDS_SUBSCRIPTION_MATCHED_STATUS | DDS_DATA_AVAILABLE_STATUS);
    return dds_waitset_attach(waitset, block->reader, block->reader) == 0;
}

int Mirror(const BridgeOptions& options, const DdsLink& link) {
    // Refused at once while a local producer holds either block; the
    // claims then wait for a remote publisher.
    if (options.robot && !ClaimFree(&robot_block)) return 1;
    if (options.camera && !ClaimFree(&camera_block)) return 1;
    robot_block.publisher.Release();
    camera_block.publisher.Release();
    if (options.robot && create_shared_memory() == 0) return 1;
    if (options.camera) {
        camera_block_id = create_qebclient_sm();
        if (camera_block_id == -1) {
            std::printf("*** Cannot create the block \"%s\".\n", kQebBlockName);
            return 1;
        }
    }

    const dds_entity_t waitset = dds_create_waitset(link.participant);
    if (waitset < 0 || !CreateReader(link, link.robot_topic, waitset, &robot_block) ||
        !CreateReader(link, link.camera_topic, waitset, &camera_block)) {
        return 1;
    }
    std::printf("--> Waiting for publishers of the %s.\n",
                options.robot && options.camera ? "robot and camera topics"
                                                : (options.robot ? "robot topic" : "camera topic"));
    while (!platform::StopLatchRaised()) {
        const dds_return_t woke = dds_waitset_wait(waitset, nullptr, 0, kWaitTimeout);
        if (woke < 0) {
            std::fprintf(stderr, "*** dds_bridge: waiting for DDS failed: %s\n", dds_strretcode(woke));
            return 1;
        }
        uint32_t changed = 0;
        if (robot_block.reader > 0) {
            dds_take_status(robot_block.reader, &changed, DDS_SUBSCRIPTION_MATCHED_STATUS | DDS_DATA_AVAILABLE_STATUS);
            if (!FollowMatch(&robot_block)) return 1;
            if (!TakeAll(&robot_block, WriteRobot)) return 1;
        }
        if (camera_block.reader > 0) {
            dds_take_status(camera_block.reader, &changed, DDS_SUBSCRIPTION_MATCHED_STATUS | DDS_DATA_AVAILABLE_STATUS);
            if (!FollowMatch(&camera_block)) return 1;
            if (!TakeAll(&camera_block, WriteCamera)) return 1;
        }
    }
    return 0;
}

}  // namespace

int RunMirror(const BridgeOptions& options, const DdsLink& link) {
    const int status = Mirror(options, link);
    robot_block.publisher.Release();
    camera_block.publisher.Release();
    if (options.robot) stop_shared_memory();
    if (camera_block_id != -1) dq_release_camera_block(camera_block_id);
    return status;
}

}  // namespace dds_bridge
