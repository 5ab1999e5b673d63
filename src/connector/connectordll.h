/* Binding a DLL connector's driver at a configuration pass: the library opened (or a script
 * driver handed to a WUXA server), driver_setup called with the LIBRARY_CONFIG text, the optional
 * entries looked up into the configuration's protodriver_t, and the registered transport (the
 * HTTP client's) installed for drivers without their own. The session dialog that calls the entries
 * is the DLL connector's (plugin/dll.h).
 *
 * The binding belongs to the connector's configuration: a refresh binds the driver again in the
 * new configuration, and the old binding (its driver_shutdown, then the release of its library
 * use) ends with the old configuration, once no thread pins it and no call or session holds it
 * (connector_driver_hold). */
#ifndef KYT_CONNECTOR_CONNECTORDLL_H
#define KYT_CONNECTOR_CONNECTORDLL_H

#include "connector/protodriver.h"
#include "foundation/refcount.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Binds the driver `library` (a shared library, or a script for a WUXA server when the name ends
 * in ".pl") into the configuration the calling thread builds for `c` (connector_conf_begin),
 * passing `config` (may be NULL) to driver_setup. 1 when bound, and when the connector has no
 * instances (nothing is opened then); 0 when the library does not open, lacks driver_setup, or
 * is a script while PERL_SERVER is not set (ERROR lines; the missing driver_setup goes to standard
 * error): the pass refuses the section. A binding the configuration held already is released
 * first. Configuration pass only. */
int connector_openlibrary(connector_t *c, const char *library, const char *config);

/* The transport that driver libraries without their own use: the HTTP client's, which the web
 * drivers provide and kytd_register_hooks (server/hooks.h) registers at start, before any
 * configuration pass. Without one (or with NULL) such a library gets no transport: its calls to
 * move bytes find empty slots. The table must live as long as the process; registering again is
 * harmless. Any thread (an atomic pointer). */
typedef struct connector_library_transport_s {
  dll_function_t init;
  dll_function_t free;
  dll_encoder_t read;  /* transport_read2 */
  dll_encoder_t write; /* transport_write2 */
} connector_library_transport_t;
void connector_set_library_transport(const connector_library_transport_t *transport);

/* Installs the registered transport into the configuration being built when its driver has
 * neither transport_init nor transport_write (DEBUG line); otherwise nothing. */
void connector_protodriver_setdefault(connector_t *c);

/* Holds the connector's current configuration, and with it its driver binding, for a call or a
 * session that runs driver code, whatever refreshes happen meanwhile: *pd (when given) gets its
 * driver table. The caller releases the hold with connector_driver_release (refobj_release),
 * which may run the old binding's driver_shutdown and unload its library. NULL for NULL. Any
 * thread. */
refobj_t *connector_driver_hold(connector_t *c, const protodriver_t **pd);
void connector_driver_release(refobj_t *hold);

#ifdef __cplusplus
}
#endif

#endif
