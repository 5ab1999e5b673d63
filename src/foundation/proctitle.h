/* The process title of helper processes: the title is written over the memory that holds the
 * program's arguments and the environment strings after them, so that process listings show it
 * alone. */
#ifndef KYT_FOUNDATION_PROCTITLE_H
#define KYT_FOUNDATION_PROCTITLE_H

#include "foundation/log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Remembers the title area; first thing in main, while the process is single-threaded. The
 * environment (environ, with whatever was set since start) is first copied to the heap (environ
 * then points at the copies), since the title overwrites the strings it was read from. */
void init_set_proc_title(char **argv, char **envp);
/* Writes the formatted title (at most 8192 characters, cut to the area) and ends the argument
 * vector after its first entry. */
void set_proc_title(const char *format, ...) XLOG_PRINTF(1, 2);
void set_proc_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
