/* DromvelQeb: whole, fresh reads of the robot block "DromvelSharedMemoryFile"
 * and the camera block "QEBClientSharedMemoryFile", beside the DromvelMem and
 * QebMem libraries and without changing what they read.
 *
 * A copy made here never mixes two samples or two pictures: the producers
 * mark each copy into a block, and a read that met a copy under way is made
 * again. A wait sleeps until a producer's copy wakes it. Each handle also
 * tells whether a live producer publishes into its block, and every sample
 * carries the session of the producer that made it: a new session each time
 * a producer (re)starts on the block, so frame ids that start again at 1 are
 * never mistaken for old ones.
 *
 * Handles: any number per process; one handle may be used from several
 * threads at once, except that closing it must wait until no other call on
 * it runs. Nothing here prints.
 *
 * Reads and waits write their output only as scratch until they return
 * DQ_OK: on any other result its content is unspecified, so keep the
 * session and frame id to wait after in variables of your own. */
#ifndef DROMVEL_QEB_H
#define DROMVEL_QEB_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(DROMVEL_QEB_BUILDING)
#define DQ_API __declspec(dllexport)
#else
#define DQ_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define DQ_API __attribute__((visibility("default")))
#else
#define DQ_API
#endif

#define DQ_VERSION_MAJOR 1
#define DQ_VERSION_MINOR 2
#define DQ_VERSION_PATCH 0

/* Room for the longest picture the camera block can hold. */
#define DQ_JPEG_CAPACITY 100004

/* Results. */
#define DQ_OK 1               /* a whole sample or picture was copied */
#define DQ_NONE 0             /* nothing whole to give: nothing published yet, a producer
                                 died in the middle of a copy, or the wait timed out */
#define DQ_NO_BLOCK (-1)      /* no such block: no producer or consumer holds it */
#define DQ_WRONG_BLOCK (-2)   /* an object of another size or owner under the block's name
                                 (a foreign object) */
#define DQ_BAD_ARGUMENT (-3)  /* a null handle or output, or a negative time-out */
#define DQ_SYSTEM_ERROR (-4)  /* the system refused, for example out of descriptors */
#define DQ_NOT_ALLOWED (-5)   /* the block is there, but this user may not open it (its
                                 producer shares it with no group of this user's) */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dq_robot dq_robot;
typedef struct dq_camera dq_camera;

/* What every sample and picture carries. */
typedef struct dq_stamp {
    uint64_t session;   /* the producer's session; never 0 for a sample */
    int32_t frame_id;   /* 1 for the session's first sample, then +1; after
                           2147483647 comes -2147483648 */
    int32_t stamp_sec;  /* wall-clock time of the sample: seconds since 1970 (UTC) */
    int32_t stamp_usec; /* and microseconds */
    int32_t reserved;   /* 0 */
    double elapsed;     /* seconds from the producer's reference time to the stamp */
} dq_stamp;

/* A whole robot sample: the 13 fields by their block names. */
typedef struct dq_robot_sample {
    dq_stamp stamp;
    int32_t batVoltage;
    int32_t speedFrontLeft;
    int32_t speedRearLeft;
    int32_t speedFrontRight;
    int32_t speedRearRight;
    int32_t irLeft;
    int32_t irRight;
    int32_t irLeft2;
    int32_t irRight2;
    int32_t odometryLeft;
    int32_t odometryRight;
    int32_t leftSpeed;
    int32_t rightSpeed;
    int32_t reserved; /* 0 */
} dq_robot_sample;

/* A whole camera picture: length bytes of JPEG at the start of jpeg. */
typedef struct dq_picture {
    dq_stamp stamp;
    int32_t length;
    unsigned char jpeg[DQ_JPEG_CAPACITY];
} dq_picture;

/* DQ_VERSION_MAJOR * 10000 + DQ_VERSION_MINOR * 100 + DQ_VERSION_PATCH of
 * the library loaded. */
DQ_API int dq_version(void);

/* A short English text for a result above. */
DQ_API const char* dq_result_text(int result);

/* Seconds from the stamp to now, by the wall clock. */
DQ_API double dq_stamp_age(const dq_stamp* stamp);

/* Attaches to the robot block. DQ_OK and *robot set, or DQ_NO_BLOCK,
 * DQ_NOT_ALLOWED, DQ_WRONG_BLOCK, DQ_BAD_ARGUMENT, DQ_SYSTEM_ERROR with
 * *robot null. */
DQ_API int dq_robot_open(dq_robot** robot);
/* dq_robot_open for a consumer that may start before the producer: while
 * there is no block, looks again about four times a second (asleep in
 * between) for up to timeout_seconds. Returns at once when the block is
 * there; DQ_NOT_ALLOWED and DQ_WRONG_BLOCK end the wait too (after a second
 * look a moment later, as a producer gives a new block its access just after
 * making it). DQ_NO_BLOCK after the time-out; DQ_BAD_ARGUMENT for a
 * negative or NaN time-out. */
DQ_API int dq_robot_open_wait(dq_robot** robot, double timeout_seconds);
/* Into text (size bytes, at least 1) why an open of the robot block gave
 * result, in words: for DQ_NO_BLOCK, DQ_NOT_ALLOWED and DQ_WRONG_BLOCK with
 * the block's name, its owner (user and group) and the way out; else
 * dq_result_text(result). No line end. DQ_OK, or DQ_BAD_ARGUMENT for a null
 * text or a size below 1. */
DQ_API int dq_robot_open_problem(int result, char* text, int size);
/* Detaches and frees the handle; null is ignored. */
DQ_API void dq_robot_close(dq_robot* robot);
/* Copies the newest whole sample. DQ_OK, or DQ_NONE while the block holds
 * none (nothing published yet, or its producer died in the middle of a copy
 * and no producer has copied since), or when for half a second every look
 * met a copy under way. */
DQ_API int dq_robot_read(dq_robot* robot, dq_robot_sample* sample);
/* Waits until the block holds a whole sample newer than (session, frame_id):
 * one of another session, or of the same session with a later frame id;
 * session 0 waits for the next sample published after the call. Frame ids
 * wrap, so later means (int32_t)((uint32_t)id - (uint32_t)frame_id) > 0.
 * Sleeps until a producer's copy wakes it. DQ_OK with the sample, DQ_NONE on
 * time-out, which it keeps also while copies never stop coming. */
DQ_API int dq_robot_wait(dq_robot* robot, uint64_t session, int32_t frame_id, double timeout_seconds,
                         dq_robot_sample* sample);
/* 1 while a live producer publishes into the block (it holds the block's
 * one-writer claim, which dies with it), else 0. */
DQ_API int dq_robot_producer_alive(dq_robot* robot);
/* The live producer's session, 0 when none runs. */
DQ_API uint64_t dq_robot_producer_session(dq_robot* robot);

/* Where a robot sample came from. After a failed exchange with the robot
 * (a bad checksum, an incomplete answer) DromvelFeeder publishes its newest
 * measured sample again, with a new frame id and stamp: the stamps then say
 * nothing of how old the values are, the origin does. */
#define DQ_ORIGIN_UNKNOWN 0  /* the producer does not tell (an older one) */
#define DQ_ORIGIN_MEASURED 1 /* decoded from a good answer of the robot */
#define DQ_ORIGIN_REPEATED 2 /* the newest measured sample again, after a failed exchange */

typedef struct dq_robot_origin {
    int32_t origin;    /* DQ_ORIGIN_... */
    int32_t reserved;  /* 0 */
    /* The stamp of the newest measured sample of the sample's session (the
     * sample's own when it was measured): its age is how long ago the robot
     * last gave a good answer. All 0 (session 0) when the session has
     * measured none yet, or the origin is unknown. */
    dq_stamp measured;
} dq_robot_origin;

/* dq_robot_read and dq_robot_wait that also tell the sample's origin, read
 * in the same whole copy as the sample. origin may not be null. */
DQ_API int dq_robot_read_origin(dq_robot* robot, dq_robot_sample* sample, dq_robot_origin* origin);
DQ_API int dq_robot_wait_origin(dq_robot* robot, uint64_t session, int32_t frame_id, double timeout_seconds,
                                dq_robot_sample* sample, dq_robot_origin* origin);

/* Robot reads without a call. A sample is so small that the call into this
 * library costs about as much as copying it: a loop that reads very often
 * takes a view of its handle once and reads through dq_robot_read_view, which
 * makes the copy in the caller's code (with GCC and Clang; elsewhere it calls
 * dq_robot_read) and gives what dq_robot_read gives. A read that meets a copy
 * under way is passed on to dq_robot_read, which waits for it. */
typedef struct dq_robot_view {
    dq_robot* robot;           /* the handle the view was taken of */
    const unsigned char* block; /* the 80-byte block; null: every read calls dq_robot_read */
    const uint32_t* sequence;  /* odd while a producer copies into the block */
    const uint64_t* session;   /* session of the copy the block holds; 0 for none */
} dq_robot_view;

/* The layout of the block and of its copy marks that this header's reads
 * know. A library whose blocks are laid out otherwise gives a view whose
 * reads all call it. */
#define DQ_ROBOT_VIEW_LAYOUT 1

/* Fills *view for robot (pass DQ_ROBOT_VIEW_LAYOUT); the view serves while
 * the handle is open, from any thread. DQ_OK, or DQ_BAD_ARGUMENT for a null
 * view or handle (the view then answers every read with DQ_BAD_ARGUMENT). */
DQ_API int dq_robot_get_view(dq_robot* robot, int layout, dq_robot_view* view);

/* The same for the camera block. */
DQ_API int dq_camera_open(dq_camera** camera);
DQ_API int dq_camera_open_wait(dq_camera** camera, double timeout_seconds);
DQ_API int dq_camera_open_problem(int result, char* text, int size);
DQ_API void dq_camera_close(dq_camera* camera);
DQ_API int dq_camera_read(dq_camera* camera, dq_picture* picture);
DQ_API int dq_camera_wait(dq_camera* camera, uint64_t session, int32_t frame_id, double timeout_seconds,
                          dq_picture* picture);
DQ_API int dq_camera_producer_alive(dq_camera* camera);
DQ_API uint64_t dq_camera_producer_session(dq_camera* camera);

/* Ends this process's use of the camera block whose identifier QebMem's
 * create_qebclient_sm or attach_qebclient_sm returned: the release that
 * QebMem leaves to the shared-memory core, callable from a program that also
 * links DromvelMem (whose functions of the same names would otherwise be
 * called). 0, or -1 for an identifier the process does not hold. */
DQ_API int dq_release_camera_block(int block_id);

/* The header's own functions: inline where the language has it, else by a
 * compiler's own spelling of it (C89 has none). */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define DQ_INLINE static inline
#elif defined(__GNUC__) || defined(__clang__)
#define DQ_INLINE static __inline__
#elif defined(_MSC_VER)
#define DQ_INLINE static __inline
#else
#define DQ_INLINE static
#endif

/* The copy of a whole sample, shared by dq_robot_read_view and the library:
 * the block's frame id and stamp, then from the elapsed seconds on its order,
 * with the reserved words 0. Five 16-byte moves; the first and the last are
 * loaded one word early (the connected flag, a sensor field) and shifted
 * down, so that a 0 lands in each reserved word. Only where 16-byte vectors
 * have one way in and out of a function whatever the flags (x86-64, SSE2,
 * AArch64): on 32-bit x86 without SSE that way depends on the compiler's
 * flags, and a public header must not; there the same copy goes in plain
 * moves. */
#if (defined(__GNUC__) || defined(__clang__)) && \
    (defined(__x86_64__) || defined(__SSE2__) || defined(__aarch64__))
typedef uint32_t dq_internal_lanes __attribute__((vector_size(16)));

DQ_INLINE dq_internal_lanes dq_internal_shift_down(dq_internal_lanes v) {
    const dq_internal_lanes zero = {0, 0, 0, 0};
#if defined(__clang__)
    return __builtin_shufflevector(v, zero, 1, 2, 3, 4);
#else
    const dq_internal_lanes down = {1, 2, 3, 4};
    return __builtin_shuffle(v, zero, down);
#endif
}

DQ_INLINE void dq_internal_copy_robot_sample(const unsigned char* block, dq_robot_sample* sample) {
    unsigned char* out = (unsigned char*)sample;
    dq_internal_lanes head, second, third, fourth, tail;
    __builtin_memcpy(&head, block, 16);        /* connected, frame id, stamp */
    __builtin_memcpy(&second, block + 16, 16); /* elapsed seconds, the first two fields */
    __builtin_memcpy(&third, block + 32, 16);
    __builtin_memcpy(&fourth, block + 48, 16);
    __builtin_memcpy(&tail, block + 60, 16);   /* odometryLeft to rightSpeed */
    head = dq_internal_shift_down(head);
    tail = dq_internal_shift_down(tail);
    __builtin_memcpy(out + 8, &head, 16);      /* frame id to the reserved word */
    __builtin_memcpy(out + 24, &second, 16);
    __builtin_memcpy(out + 40, &third, 16);
    __builtin_memcpy(out + 56, &fourth, 16);
    __builtin_memcpy(out + 72, &tail, 16);     /* odometryRight to the reserved word */
}
#elif defined(__GNUC__) || defined(__clang__)
DQ_INLINE void dq_internal_copy_robot_sample(const unsigned char* block, dq_robot_sample* sample) {
    unsigned char* out = (unsigned char*)sample;
    __builtin_memcpy(out + 8, block + 4, 12);   /* frame id, stamp */
    __builtin_memset(out + 20, 0, 4);           /* the reserved word */
    __builtin_memcpy(out + 24, block + 16, 60); /* elapsed seconds to rightSpeed */
    __builtin_memset(out + 84, 0, 4);           /* the reserved word */
}
#endif

#if defined(__GNUC__) || defined(__clang__)
DQ_INLINE int dq_robot_read_view(const dq_robot_view* view, dq_robot_sample* sample) {
    const unsigned char* block;
    const uint32_t* sequence;
    uint32_t seq;
    uint64_t session;
    if (view == 0) return DQ_BAD_ARGUMENT;
    /* The view's words once, before the fence, so that they stay in registers. */
    block = view->block;
    sequence = view->sequence;
    if (block == 0 || sample == 0) return dq_robot_read(view->robot, sample);
    seq = __atomic_load_n(sequence, __ATOMIC_ACQUIRE);
    if ((seq & 1u) != 0) return dq_robot_read(view->robot, sample);
    session = __atomic_load_n(view->session, __ATOMIC_RELAXED);
    /* Races with the producer's copy by design: kept only when the
     * sequence shows that no copy touched the block meanwhile. */
    dq_internal_copy_robot_sample(block, sample);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (__atomic_load_n(sequence, __ATOMIC_RELAXED) != seq) return dq_robot_read(view->robot, sample);
    if (session == 0) return DQ_NONE; /* nothing published under the copy marks */
    sample->stamp.session = session;
    return DQ_OK;
}
#else
DQ_INLINE int dq_robot_read_view(const dq_robot_view* view, dq_robot_sample* sample) {
    return view != 0 ? dq_robot_read(view->robot, sample) : DQ_BAD_ARGUMENT;
}
#endif

#ifdef __cplusplus
}
#endif

#endif
