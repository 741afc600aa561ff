/* The consumer headers included together, the robot library's first: the
 * robot's four shared names are the robot library's. A program that also
 * uses the camera block releases it with dq_release_camera_block. */
#include "robot_library/dromvel_mem.h"
#include "camera_library/plexen.h"
#include "camera_library/qeb_mem.h"
#include "consumer_library/dromvel_qeb.h"

/* 0 when the robot block and then the camera block are made and released. */
int robot_and_camera_round_trip(void) {
    int camera;
    if (create_shared_memory() != 1) return 1;
    camera = create_qebclient_sm();
    if (camera == -1) return 2;
    if (dq_release_camera_block(camera) != 0) return 3;
    if (dq_release_camera_block(camera) != -1) return 4; /* already released */
    stop_shared_memory();
    return 0;
}
