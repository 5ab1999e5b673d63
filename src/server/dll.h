/* Driver libraries and DLL connectors as the connector core calls them: loading and releasing a
 * library, the driver slots and session loop of a DLL connector, and binding a driver given as a
 * script for a WUXA server.
 *
 * TODO(stand-in): the DLL connector and the library loader are not built yet. No library opens
 * (dll_open logs why at ERROR), the slots stay empty, the loop returns at once and no script
 * binds. */
#ifndef KYT_SERVER_DLL_H
#define KYT_SERVER_DLL_H

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct connectorthread_s;

/* The loaded library (one use count per handle), or NULL after an ERROR line. */
void *dll_open(const char *file);
/* Drops one use of a library (NULL is ignored); the last unloads it. */
void dll_close(void *handle);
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
