// Every part of dromvel_qeb.hpp a program meets: compiled, never run.
#include <dromvel_qeb.hpp>

// Exercises open, move construction, move assignment from a temporary, read, wait_newer, wait and
// age; a failed open returns its Status as an int.
int read_both(dromvel_qeb::Picture& picture) {
    dromvel_qeb::RobotBlock::Opened opened = dromvel_qeb::RobotBlock::open();
    if (!opened) return static_cast<int>(opened.status);
    dromvel_qeb::RobotBlock robot(std::move(opened.block));
    dromvel_qeb::CameraBlock camera;
    camera = dromvel_qeb::CameraBlock::open().block;
    dromvel_qeb::RobotSample sample;
    if (robot.read(sample) != dromvel_qeb::Status::ok || !robot.producer_alive()) return 1;
    if (robot.wait_newer(sample.stamp, std::chrono::milliseconds(500), sample) != dromvel_qeb::Status::ok) return 2;
    if (camera.wait(std::chrono::seconds(1), picture) != dromvel_qeb::Status::ok) return 3;
#ifdef DROMVEL_QEB_EXCEPTIONS
    dromvel_qeb::CameraBlock thrown = dromvel_qeb::CameraBlock::open_or_throw();
    if (thrown.session() == 0) return 4;
#endif
    return dromvel_qeb::age(sample.stamp) < 0.0 ? 5 : 0;
}
