/* Driver libraries and DLL connectors as the connector core calls them: loading and releasing a
 * library, the driver slots and session loop of a DLL connector, and binding a driver given as a
 * script for a WUXA server. The module dll2 holds them; the tools link a null twin.
 *
 * Libraries are loaded with every symbol bound at once and made global to later libraries. Each
 * handle carries a use count of its own: dll_open gives one use (the same library opened again
 * gives the same handle with one more), dll_hold adds one for a caller that must keep the library
 * while it runs code of it, and dll_close drops one; the library is unloaded when its last use is
 * dropped, never while a use is held. Every function is safe from any thread.
 *
 * TODO(stand-in): the DLL connector is not built yet. The slots stay empty, the loop returns at
 * once and no script binds (dll_wuxa_open gives 0). */
#ifndef KYT_PLUGIN_DLL_H
#define KYT_PLUGIN_DLL_H

#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct connectorthread_s;

/* Loads the library `name` (global symbols when `global` is non-zero) and counts one use: its
 * handle, or NULL with the loader's text kept for dll_error (DEBUG2 line). NULL name: NULL. */
void *dll_open2(const char *name, int global);
/* dll_open2 with global symbols; a failure is logged at ERROR. */
void *dll_open(const char *file);
/* Adds one use to a loaded library: 0, or -1 when the handle is not loaded (NULL included). */
int dll_hold(void *handle);
/* Drops one use of a library (NULL and unknown handles are ignored); the last unloads it. */
void dll_close(void *handle);
/* The uses a handle has (0 when not loaded), for checks and tests. */
int dll_uses(void *handle);
/* The loader's text of the calling thread's last failed dll_open2, "" when none. Valid until the
 * thread's next call into this module. */
const char *dll_error(void);
/* 1 when code from `file` may have been put there by someone else, and is not loaded: the file
 * or the directory it lies in (after following symbolic links) can be written by its group or by
 * others, or belongs to a user other than root and the server's own; also when either cannot be
 * examined (a missing file included). 0 for a file only root or the server's user may change.
 * dll_file_refused appends the reason to `why` (may be NULL), a text to follow the file's name. */
int dll_file_writable_by_others(const char *file);
int dll_file_refused(const char *file, vbuf_t *why);

/* Fills the driver slots of a DLL connector; once, when it is created. */
void dll_func_setup(struct connector_s *c);
/* The session loop of a DLL connector. */
void dll_serve(struct connectorthread_s *ct);
/* Binds a script driver through a WUXA server: 1 on success. */
int dll_wuxa_open(struct connector_s *c, const char *script, const char *config);

#ifdef __cplusplus
}
#endif

#endif
