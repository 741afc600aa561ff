/* The four functions of Plexen, the shared-memory core that creates,
 * attaches, copies into and stops named blocks by identifier. Usable from
 * C and C++. Identifiers are small non-negative integers; -1 means none. */
#ifndef CAMERA_LIBRARY_PLEXEN_H
#define CAMERA_LIBRARY_PLEXEN_H

#if defined(__GNUC__)
#define PLEXEN_API __attribute__((visibility("default")))
#else
#define PLEXEN_API
#endif

/* DromvelMem (dromvel_mem.h) exports other functions under the same four
 * names. In a source file that includes both headers only the first one
 * included declares them; such a program releases the camera block with
 * dq_release_camera_block (dromvel_qeb.h). */
#if !defined(DROMVEL_MEM_H)

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the block called name with size payload bytes, zero-filled and
 * reachable by the same name from the owner's other processes, or joins a
 * live block that an earlier create made with the same size. Returns the
 * block's identifier, or -1 (bad arguments, no free identifier, or an object
 * of another size or origin under that name). */
PLEXEN_API int create_shared_memory(const char* name, int size);

/* Attaches to the live block called name. On success stores in *view the
 * address of its first byte, mapped for reading and writing over the whole
 * size its creator gave, and returns its identifier. Returns -1 and leaves
 * *view alone when there is no such block, when the object under the name
 * was not made by create_shared_memory, or while its creator has not
 * finished making it. */
PLEXEN_API int init_shared_memory(const char* name, void** view);

/* Copies size bytes from src into the block from its first byte; a size
 * beyond the block's size is cut to it. Returns the bytes copied, or -1 for
 * an unknown identifier or bad arguments. */
PLEXEN_API int copy_data_to_shared_memory(int id, const void* src, int size);

/* Ends this process's use of the block: unmaps it and frees the identifier.
 * The last process to stop a block removes it. Returns 0, or -1 for an
 * unknown identifier. */
PLEXEN_API int stop_shared_memory(int id);

#ifdef __cplusplus
}
#endif

#endif /* !DROMVEL_MEM_H */

#endif
