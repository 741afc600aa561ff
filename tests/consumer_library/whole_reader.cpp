// whole_reader: a consumer process for the stress runs. For SECONDS it waits
// for every new picture and robot sample through the consumer library and
// checks each: a picture must equal, byte for byte, the camera simulator's
// picture of its sequence stamp; a sample must be one whole answer of the
// robot simulator. Prints "pictures N samples M" and ends with status 0, or
// 2 at the first damaged copy, 3 when a block gave nothing.
//
//   whole_reader SECONDS PICTURES_DIR [camera|robot|both]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "consumer_library/dromvel_qeb.h"
#include "tools/camera_simulator/simulator_pictures.h"
#include "tools/soak_consumer/simulator_expectations.h"

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    const int seconds = std::atoi(argv[1]);
    const auto pictures = camera_sim::LoadPictures(argv[2]);
    const std::string which = argc > 3 ? argv[3] : "both";
    const bool use_camera = which != "robot";
    const bool use_robot = which != "camera";

    dq_camera* camera = nullptr;
    dq_robot* robot = nullptr;
    if ((use_camera && dq_camera_open(&camera) != DQ_OK) || (use_robot && dq_robot_open(&robot) != DQ_OK)) {
        std::printf("whole_reader: cannot attach\n");
        return 1;
    }
    auto* picture = new dq_picture();
    dq_robot_sample sample{};
    long picture_count = 0;
    long sample_count = 0;
    const time_t end = time(nullptr) + seconds;
    while (time(nullptr) < end) {
        if (use_camera && dq_camera_wait(camera, picture->stamp.session, picture->stamp.frame_id, 0.2, picture) == DQ_OK) {
            unsigned long seq = 0;
            std::string why;
            if (!soak::PictureIsIntact(pictures, picture->jpeg, picture->length, &seq, &why)) {
                std::printf("whole_reader: picture %d damaged: %s\n", picture->stamp.frame_id, why.c_str());
                return 2;
            }
            ++picture_count;
        }
        if (use_robot && dq_robot_wait(robot, sample.stamp.session, sample.stamp.frame_id, 0.2, &sample) == DQ_OK) {
            soak::RobotFields fields{};
            std::memcpy(fields.values, &sample.batVoltage, sizeof fields.values);
            if (!soak::IsSimulatorSample(fields)) {
                std::printf("whole_reader: sample %d damaged\n", sample.stamp.frame_id);
                return 2;
            }
            ++sample_count;
        }
    }
    std::printf("pictures %ld samples %ld\n", picture_count, sample_count);
    dq_camera_close(camera);
    dq_robot_close(robot);
    delete picture;
    return (use_camera && picture_count == 0) || (use_robot && sample_count == 0) ? 3 : 0;
}
