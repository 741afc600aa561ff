/* Uses each installed library through its own header, all in one program:
 * prints the consumer library's version and what each library reads from
 * the robot block now. With --sample it needs a whole sample to end with 0. */
#include <dromvel_mem.h>
#include <dromvel_qeb.h>
#include <plexen.h>
#include <qeb_mem.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    const int need_sample = argc > 1 && strcmp(argv[1], "--sample") == 0;
    printf("dromvel_qeb %d.%d.%d\n", dq_version() / 10000, dq_version() / 100 % 100, dq_version() % 100);
    printf("qeb_mem: camera block %s\n", attach_qebclient_sm() == -1 ? "absent" : "present");

    dq_robot* robot = NULL;
    const int opened = dq_robot_open(&robot);
    if (opened != DQ_OK) {
        printf("dromvel_qeb: robot block: %s\n", dq_result_text(opened));
        return need_sample ? 1 : 0;
    }
    dq_robot_sample sample;
    int waited = dq_robot_wait(robot, 0, 0, 3.0, &sample);
    if (waited == DQ_OK) {
        /* and once more without a call, through a view of the handle */
        dq_robot_view view;
        dq_robot_get_view(robot, DQ_ROBOT_VIEW_LAYOUT, &view);
        waited = dq_robot_read_view(&view, &sample);
    }
    if (waited == DQ_OK)
        printf("dromvel_qeb: robot sample frame %d, irLeft %d\n", sample.stamp.frame_id, sample.irLeft);
    else
        printf("dromvel_qeb: robot block: %s\n", dq_result_text(waited));
    dq_robot_close(robot);

    if (init_shared_memory() == 1) {
        printf("dromvel_mem: robot block attached, leftSpeed %d\n", get_dromvel_left_speed());
        stop_shared_memory();
    }
    return waited == DQ_OK || !need_sample ? 0 : 1;
}
