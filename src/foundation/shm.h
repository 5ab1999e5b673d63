/* The System V shared-memory segment through which a second kytd controls the running one. The
 * server creates it (create flag) at start-up and removes it at shutdown; a controlling process
 * attaches without the flag and detaches. */
#ifndef KYT_FOUNDATION_SHM_H
#define KYT_FOUNDATION_SHM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The key used when 0 is given. */
#define SHM_DEFAULT_KEY 0x98548131

/* Gets the segment of `key` and `size` (mode 0600; with `create` also creating it) and attaches
 * it. NULL when it cannot be had, when it does not exist (silently, without `create`: no server
 * runs), or, with `create`, while some other process is attached to it: of servers starting at
 * once, at most one gets it. Only a call with `create` makes the segment the one shm_destroy
 * removes. Called at start-up, before threads. */
void *shm_create(int key, size_t size, int create);
/* Detaches; always 0 (a failure is logged). */
int shm_detach(void *address);
/* Detaches the server's own attachment and removes the segment it created; 0 when this process
 * created none (a controlling process, or a child forked from the server, never removes the
 * server's segment). */
int shm_destroy(void);

#ifdef __cplusplus
}
#endif

#endif
