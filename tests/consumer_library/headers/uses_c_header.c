/* Every part of dromvel_qeb.h a C or C++ program meets, in the oldest
 * language each header promises: compiled, never run. */
#include <dromvel_qeb.h>

int read_both(dq_robot* robot, dq_camera* camera, dq_picture* picture) {
    dq_robot_view view;
    dq_robot_sample sample;
    int result;
    if (dq_robot_get_view(robot, DQ_ROBOT_VIEW_LAYOUT, &view) != DQ_OK) return DQ_BAD_ARGUMENT;
    result = dq_robot_read_view(&view, &sample);
    if (result != DQ_OK) return result;
    result = dq_robot_wait(robot, sample.stamp.session, sample.stamp.frame_id, 0.5, &sample);
    if (result != DQ_OK) return result;
    return dq_camera_wait(camera, picture->stamp.session, picture->stamp.frame_id, 0.5, picture);
}
