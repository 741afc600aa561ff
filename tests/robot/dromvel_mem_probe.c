/* A consumer or producer of the robot block in its own process, driven line
 * by line on standard input by the tests. Written in C to keep the consumer
 * header honest for C programs. After each command it prints "#N" (N counts
 * the commands), so the driver knows the answer is complete.
 *
 *   create | attach | stop | reset      result of the library call
 *   read                                connected, frame, seconds, 13 fields
 *   speed L R                           set_dromvel_speed(L, R)
 *   copy F                              copies an image: connected 1, frame F,
 *                                       elapsed F/4 s, field i = F * 100 + i
 *   fork-stop                           a forked child calls stop and exits
 *   attach-fds N                        attach with room for only N more
 *                                       descriptors (then the limit returns)
 */
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "robot_library/dromvel_mem.h"

static void read_block(void) {
    double seconds = -2.0;
    int connected = is_dromvel_connected() ? 1 : 0;
    int frame = get_frame_id();
    int sec_result = get_frame_sec(&seconds);
    printf("connected %d frame %d sec %d %.3f fields %d %d %d %d %d %d %d %d %d %d %d %d %d\n", connected, frame,
           sec_result, seconds, get_dromvel_batVoltage(), get_dromvel_speedFrontLeft(), get_dromvel_speedRearLeft(),
           get_dromvel_speedFrontRight(), get_dromvel_speedRearRight(), get_dromvel_irLeft(), get_dromvel_irRight(),
           get_dromvel_irLeft2(), get_dromvel_irRight2(), get_dromvel_odometryLeft(), get_dromvel_odometryRight(),
           get_dromvel_left_speed(), get_dromvel_right_speed());
}

static void copy_image(int frame) {
    unsigned char image[80];
    double seconds = frame / 4.0;
    int i;
    memset(image, 0, sizeof image);
    image[0] = 1;
    memcpy(image + 4, &frame, 4);
    memcpy(image + 16, &seconds, 8);
    for (i = 0; i < 13; ++i) {
        int value = frame * 100 + i;
        memcpy(image + 24 + 4 * i, &value, 4);
    }
    printf("copy %d\n", copy_data_to_shared_memory(image, (int)sizeof image));
}

static void fork_stop(void) {
    int status = 0;
    pid_t child = fork();
    if (child == 0) {
        stop_shared_memory();
        _exit(0);
    }
    waitpid(child, &status, 0);
    printf("fork-stop %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

static void attach_with_few_descriptors(int room) {
    struct rlimit old;
    struct rlimit few;
    int lowest_free = dup(0);
    close(lowest_free);
    getrlimit(RLIMIT_NOFILE, &old);
    few = old;
    few.rlim_cur = (rlim_t)(lowest_free + room);
    setrlimit(RLIMIT_NOFILE, &few);
    alarm(10); /* an attach that never returns ends the probe */
    printf("attach %d\n", init_shared_memory());
    alarm(0);
    setrlimit(RLIMIT_NOFILE, &old);
}

int main(void) {
    char line[128];
    int count = 0;
    int a = 0;
    int b = 0;
    setvbuf(stdout, NULL, _IOLBF, 0);
    while (fgets(line, sizeof line, stdin) != NULL) {
        if (strncmp(line, "create", 6) == 0) {
            printf("create %d\n", create_shared_memory());
        } else if (sscanf(line, "attach-fds %d", &a) == 1) {
            attach_with_few_descriptors(a);
        } else if (strncmp(line, "attach", 6) == 0) {
            printf("attach %d\n", init_shared_memory());
        } else if (strncmp(line, "stop", 4) == 0) {
            printf("stop %d\n", stop_shared_memory());
        } else if (strncmp(line, "fork-stop", 9) == 0) {
            fork_stop();
        } else if (strncmp(line, "reset", 5) == 0) {
            reset_dromvel_connected();
        } else if (strncmp(line, "read", 4) == 0) {
            read_block();
        } else if (sscanf(line, "speed %d %d", &a, &b) == 2) {
            set_dromvel_speed(a, b);
        } else if (sscanf(line, "copy %d", &a) == 1) {
            copy_image(a);
        } else {
            printf("unknown command\n");
        }
        printf("#%d\n", ++count);
    }
    return 0;
}
