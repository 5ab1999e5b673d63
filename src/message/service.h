/* External HTTP services: the SERVICE sections of the configuration and the remote queue-entry
 * store's operations.
 *
 * TODO(stand-in): the services issue builds the SERVICE sections, the HTTP client pool and the
 * remote store's operations ("/qe/store", "/qe/next", "/qe/remove", "/qe/queuesize"). Until then
 * no service is reachable: a store fails with 14, nothing is fetched, sizes are 0. */
#ifndef KYT_MESSAGE_SERVICE_H
#define KYT_MESSAGE_SERVICE_H

#include <kyt/qetype.h>
#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

// TODO(stand-in): the external services are not built yet; the type stays opaque and service_find
// finds nothing, so a profile's CREDIT_SERVICE names no service until they are.
typedef struct service_s service_t;

struct connector_s;
struct connectorchild_s;
struct dynconf3_s;
struct qe_match_s;

/* TODO(stand-in): until SERVICE sections exist, a test names the services service_find finds
 * (NULL-terminated list, copied; NULL: none). What is found is an opaque handle that nothing may
 * use beyond comparing it. */
void service_set_test_names(const char *const *names);

/* Creates the service list (program start, before the configuration is applied). */
void services_init(void);
/* Reads every SERVICE section (once, at start): 0. */
int services_create_all(struct dynconf3_s *conf);
/* The configured service of that name, or NULL. Any thread. */
service_t *service_find(const char *name);
/* One request to the service's URL followed by "/" and `action`, with `url_args` (NULL: none) as
 * its query; a POST of `postdata` (JSON) when given, else a GET. The body goes to `respbuf` (NULL:
 * discarded). `cc` (NULL: none) is the instance on whose behalf it runs (a request of an ending
 * instance is aborted). 0, a positive libcurl code, or minus an HTTP status of 400 or above. Any
 * thread; takes a handle of the service's pool. */
int service_perform(service_t *service, struct connectorchild_s *cc, const char *action,
                    const char *url_args, const char *postdata, vbuf_t *respbuf);
/* Shutdown: shrinks every service's pool to no handles and waits for those in use. */
void services_stop_all(void);
/* Frees every service (program end). */
void services_cleanup(void);
/* Makes the service the queue-entry store (qe_db_setbackend with BACKEND_SERVICE). */
void qe_db_use_service(service_t *service);

/* Stores the entry for `connector` (NULL: none); `buf` (NULL: a local one) receives the request
 * body. 0, or 14 on any failure. */
int qe_service_save(struct connector_s *connector, QE *qe, vbuf_t *buf);
/* The next entry for the walk's instance (mark 0x400, owned by the caller), or NULL. */
QE *qe_service_next(struct qe_match_s *match);
/* Tells the service the entry is done; always 0. */
int qe_service_remove(QE *qe);
/* The service's queue size for the connector, 0 on failure. */
int qe_service_queuesize(struct connector_s *connector);
/* Frees a fetched entry without touching the service. */
void qe_service_release(QE *qe);

#ifdef __cplusplus
}
#endif

#endif
