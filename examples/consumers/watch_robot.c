/* Prints the robot's samples as DromvelFeeder publishes them, and marks a
 * sample that repeats the last measured one (the robot's answer failed) and
 * a robot that has given no good answer for more than a second (stale).
 *
 *   watch_robot [COUNT]     COUNT samples, then ends (default: until Ctrl-C)
 *
 * Waits for the robot block when no DromvelFeeder has made it yet. Ends with
 * status 1 when the block cannot be opened (not allowed, say) and for
 * arguments it does not understand. */
#include <dromvel_qeb.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char usage[] =
    "usage: watch_robot [COUNT]\n"
    "Prints the robot block's samples as DromvelFeeder publishes them: COUNT of them,\n"
    "or until Ctrl-C when COUNT is 0 or left out.\n";

int main(int argc, char** argv) {
    long count = 0;
    if (argc > 1) {
        char* end = NULL;
        if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
            fputs(usage, stdout);
            return 0;
        }
        if (strcmp(argv[1], "--version") == 0) {
            printf("watch_robot %d.%d.%d\n", DQ_VERSION_MAJOR, DQ_VERSION_MINOR, DQ_VERSION_PATCH);
            return 0;
        }
        count = strtol(argv[1], &end, 10);
        if (argc > 2 || end == argv[1] || *end != '\0' || count < 0) {
            fputs(usage, stderr);
            return 1;
        }
    }
    dq_robot* robot = NULL;
    int result = dq_robot_open(&robot);
    if (result == DQ_NO_BLOCK) {
        printf("waiting for the robot block to appear (start DromvelFeeder)\n");
        fflush(stdout);
        result = dq_robot_open_wait(&robot, 1e6); /* 11 days: as long as it takes */
    }
    if (result != DQ_OK) {
        char why[512];
        dq_robot_open_problem(result, why, sizeof why);
        fprintf(stderr, "robot block: %s\n", why);
        return 1;
    }
    dq_robot_sample s;
    dq_robot_origin origin;
    const double stale_after = 1.0; /* seconds: fifty of the robot's samples */
    uint64_t session = 0; /* 0: the next sample published from now on */
    int32_t frame_id = 0;
    for (long shown = 0; count == 0 || shown < count;) {
        result = dq_robot_wait_origin(robot, session, frame_id, 2.0, &s, &origin);
        if (result == DQ_NONE) {
            printf(dq_robot_producer_alive(robot) ? "no new sample for 2 s\n"
                                                  : "no producer publishes; waiting for one\n");
            fflush(stdout); /* each line as it comes, also into a pipe */
            continue;
        }
        if (result != DQ_OK) {
            fprintf(stderr, "robot block: %s\n", dq_result_text(result));
            break;
        }
        session = s.stamp.session;
        frame_id = s.stamp.frame_id;
        ++shown;
        printf("frame %d (session %llu) %.3f s, age %.3f s: battery %d, ir %d %d %d %d, odometry %d %d, speeds %d %d",
               s.stamp.frame_id, (unsigned long long)s.stamp.session, s.stamp.elapsed, dq_stamp_age(&s.stamp),
               s.batVoltage, s.irLeft, s.irRight, s.irLeft2, s.irRight2, s.odometryLeft, s.odometryRight,
               s.leftSpeed, s.rightSpeed);
        if (origin.origin == DQ_ORIGIN_REPEATED) {
            if (origin.measured.session != 0) {
                printf(", repeated (measured %.3f s ago)", dq_stamp_age(&origin.measured));
            } else {
                printf(", repeated (none measured yet)");
            }
        }
        if (origin.origin != DQ_ORIGIN_UNKNOWN &&
            (origin.measured.session == 0 || dq_stamp_age(&origin.measured) > stale_after)) {
            printf(", STALE");
        }
        printf("\n");
        fflush(stdout);
    }
    dq_robot_close(robot);
    return result == DQ_OK ? 0 : 2;
}
