/* The same headers in the other order: the core's declarations come first
 * and name the four shared functions; the robot library's are left out. */
#include "camera_library/plexen.h"
#include "robot_library/dromvel_mem.h"
#include "camera_library/qeb_mem.h"
#include "consumer_library/dromvel_qeb.h"

#include <stdio.h>

int robot_and_camera_round_trip(void);

int main(void) {
    const int result = robot_and_camera_round_trip();
    printf("round trip %d, robot block %s\n", result, is_dromvel_connected() ? "connected" : "released");
    return result;
}
