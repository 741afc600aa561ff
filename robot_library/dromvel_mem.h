/* DromvelMem: access to the Dromvel robot's shared block
 * "DromvelSharedMemoryFile" (80 bytes: header, newest robot sample, the two
 * commanded wheel speeds). Usable from C and C++.
 *
 * Producer: create_shared_memory once, copy_data_to_shared_memory with the
 * whole 80-byte image per sample, stop_shared_memory at the end.
 * Consumer: init_shared_memory once, any accessor as often as wanted,
 * stop_shared_memory when done.
 *
 * Calls out of order are safe and touch no memory:
 *  - without an attached block (no successful init_shared_memory, or after
 *    stop_shared_memory) the field getters return 0, is_dromvel_connected
 *    false, get_frame_id -1, get_frame_sec -1 (storing 0.0 when its pointer
 *    is not null); reset_dromvel_connected and set_dromvel_speed do nothing;
 *  - copy_data_to_shared_memory without a mapped block, with a null source
 *    or with a length outside 0..80 copies nothing; it still returns 1.
 * stop_shared_memory forgets both views, so a later accessor gets these
 * neutral results instead of reading released memory.
 *
 * Nothing is locked: a reader may see fields of two successive samples.
 * For whole samples, waits and the producer's liveness, use dromvel_qeb.h.
 */
#ifndef DROMVEL_MEM_H
#define DROMVEL_MEM_H

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

#if defined(__GNUC__)
#define DROMVEL_MEM_API __attribute__((visibility("default")))
#else
#define DROMVEL_MEM_API
#endif

/* The shared-memory core (plexen.h) exports other functions under the
 * next four names. In a source file that includes both headers only the
 * first one included declares them. */
#if !defined(CAMERA_LIBRARY_PLEXEN_H)
/* 1 = block created (or an existing one opened) and mapped, 0 = failure
 * (a message was printed). */
DROMVEL_MEM_API int create_shared_memory(void);
/* 1 = attached to an existing block, 0 = failure (a message was printed).
 * Clears the block's connected flag for every process. */
DROMVEL_MEM_API int init_shared_memory(void);
/* Copies length bytes (0..80) to the start of the block. Always 1. */
DROMVEL_MEM_API int copy_data_to_shared_memory(const void* source, int length);
/* Releases this process's view and hold of the block. Always 1. */
DROMVEL_MEM_API int stop_shared_memory(void);
#endif


DROMVEL_MEM_API bool is_dromvel_connected(void);
DROMVEL_MEM_API void reset_dromvel_connected(void);
/* The frame id, or -1 when the block is not connected. */
DROMVEL_MEM_API int get_frame_id(void);
/* 1 and the elapsed seconds in *seconds when connected, else -1 and 0.0. */
DROMVEL_MEM_API int get_frame_sec(double* seconds);
/* Writes the two commanded speeds into the block (only there). */
DROMVEL_MEM_API void set_dromvel_speed(int left, int right);

DROMVEL_MEM_API int get_dromvel_batVoltage(void);
DROMVEL_MEM_API int get_dromvel_speedFrontLeft(void);
DROMVEL_MEM_API int get_dromvel_speedRearLeft(void);
DROMVEL_MEM_API int get_dromvel_speedFrontRight(void);
DROMVEL_MEM_API int get_dromvel_speedRearRight(void);
DROMVEL_MEM_API int get_dromvel_irLeft(void);
DROMVEL_MEM_API int get_dromvel_irRight(void);
DROMVEL_MEM_API int get_dromvel_irLeft2(void);
DROMVEL_MEM_API int get_dromvel_irRight2(void);
DROMVEL_MEM_API int get_dromvel_odometryLeft(void);
DROMVEL_MEM_API int get_dromvel_odometryRight(void);
DROMVEL_MEM_API int get_dromvel_left_speed(void);
DROMVEL_MEM_API int get_dromvel_right_speed(void);

#ifdef __cplusplus
}
#endif

#endif /* DROMVEL_MEM_H */
