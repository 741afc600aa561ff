/* QebMem: access to the camera's shared block "QEBClientSharedMemoryFile"
 * (100032 bytes: the 24-byte block header, then a JPEG length and a
 * 100004-byte JPEG area). Usable from C and C++.
 *
 * The producer calls create_qebclient_sm once and copy_qebclient_data_to_sm
 * per picture. A consumer calls attach_qebclient_sm once and then the
 * accessors. Nothing is locked: a reader may see parts of two successive
 * pictures. For whole pictures, waits and the producer's liveness, use
 * dromvel_qeb.h. attach_qebclient_sm refuses a block shorter than 100032
 * bytes under the camera's name. The library has no release of its own: a
 * program releases the block with the core's stop_shared_memory (plexen.h),
 * or with dq_release_camera_block (dromvel_qeb.h) when it also uses
 * dromvel_mem.h.
 *
 * The accessors read the view that attach_qebclient_sm stored. In a process
 * without one (no successful attach) they touch no memory and give neutral
 * results: is_qebclient_connected false, reset_qebclient_connected nothing,
 * get_jpeg_length 0, get_jpeg_data NULL, copy_jpeg_data nothing,
 * get_qebclient_frame_id -1, get_qebclient_frame_sec -1 with 0.0. */
#ifndef CAMERA_LIBRARY_QEB_MEM_H
#define CAMERA_LIBRARY_QEB_MEM_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(__GNUC__)
#define QEBMEM_API __attribute__((visibility("default")))
#else
#define QEBMEM_API
#endif

/* Sizes of the block and of what copy_jpeg_data writes. */
#define QEB_BLOCK_SIZE 100032
#define QEB_JPEG_AREA_SIZE 100004
#define QEB_JPEG_FRAME_SIZE 100008

#ifdef __cplusplus
extern "C" {
#endif

/* Creates (or joins) the block. Returns its identifier, -1 on failure. */
QEBMEM_API int create_qebclient_sm(void);

/* Attaches to an existing block; leaves the connected flag as it is.
 * Returns its identifier, -1 when there is no block. */
QEBMEM_API int attach_qebclient_sm(void);

/* Copies a whole 100032-byte block image into the block. Returns -1 when
 * this process holds no block (nothing copied), else the identifier. */
QEBMEM_API int copy_qebclient_data_to_sm(const void* image);

/* True when the producer has copied since the flag was last cleared. */
QEBMEM_API bool is_qebclient_connected(void);

/* Clears the connected flag for every consumer. */
QEBMEM_API void reset_qebclient_connected(void);

/* The JPEG length, whatever the connected flag. */
QEBMEM_API int get_jpeg_length(void);

/* The JPEG area inside the shared block: it changes with every picture. */
QEBMEM_API unsigned char* get_jpeg_data(void);

/* Writes the JPEG length and then all 100004 bytes of the JPEG area into
 * frame, which must have QEB_JPEG_FRAME_SIZE writable bytes. */
QEBMEM_API void copy_jpeg_data(void* frame);

/* The frame id, or -1 when the block is not connected. */
QEBMEM_API int get_qebclient_frame_id(void);

/* Connected: stores the elapsed seconds in *seconds and returns 1.
 * Otherwise stores 0.0 and returns -1. */
QEBMEM_API int get_qebclient_frame_sec(double* seconds);

#ifdef __cplusplus
}
#endif

#endif
