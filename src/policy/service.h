/* External HTTP services: one per SERVICE section, each a base URL (possibly "|"-separated
 * alternatives with round robin and a circuit breaker each) and a pool of libcurl handles, and the
 * remote queue-entry store that keeps queued entries in such a service.
 *
 * A request takes a handle of the service's pool (waiting while INSTANCES are busy; never longer
 * than one request's total time-out per request ahead of it), takes a reference to the current
 * URL, runs over the URL's alternatives and gives both back. A SERVICE section read again replaces
 * the URL through its holder and resizes the pool while requests run.
 *
 * Every request and its result are written to the service's own log ("service." and the name) at
 * FATAL, so that they are always there: user information of the URL shows as "***@", and JSON
 * members whose names contain PASSWORD or AUTHCODE show "***". Only http and https are spoken,
 * server certificates are verified and redirects are not followed.
 *
 * Threads: services_init, services_create_all, service_create_one, services_stop_all and
 * services_cleanup belong to start-up, refresh and shutdown. Everything else is safe from any
 * thread; each handle is used by one thread at a time. curl_global_init runs before any thread
 * (the daemon's main). */
#ifndef KYT_POLICY_SERVICE_H
#define KYT_POLICY_SERVICE_H

#include <curl/curl.h>

#include <kyt/qetype.h>
#include <kyt/vbuftype.h>
#include "foundation/dynconf3.h"
#include "foundation/mutex.h"
#include "foundation/pool.h"
#include "foundation/refcount.h"
#include "foundation/url.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct connectorchild_s;
struct qe_match_s;

/* One SERVICE section. Lives from its creation to services_cleanup. */
typedef struct service_s {
  mutex_t lock;      /* guards the pool's replacement and resizing */
  refcounter_t *url; /* holder of the parsed URL (url_t); replaced by a new section */
  vbuf_t name;       /* the section name; fixed */
  pool_t *instances; /* service_instance_t handles, at most INSTANCES */
} service_t;

/* One client handle of a service's pool, used by one thread at a time. */
typedef struct service_instance_s {
  service_t *service;          /* back-reference */
  CURL *handle;                /* owned; set up once */
  struct curl_slist *headers;  /* owned: "Content-Type: application/json" */
  vbuf_t respbuf;              /* the default response buffer */
  struct connectorchild_s *cc; /* on whose behalf the current request runs; NULL none */
  vbuf_t *current;             /* where the current response goes */
  int too_big;                 /* the current response passed the size cap */
} service_instance_t;

/* The largest response a request takes: a longer one fails the transfer (CURLE_WRITE_ERROR). */
#define SERVICE_MAX_RESPONSE (16 * 1024 * 1024)

/* Creates the service list (program start, before the configuration is applied). */
void services_init(void);
/* Reads every SERVICE section of `conf` (service_create_one): 0. At start and at each refresh. */
int services_create_all(dynconf3_t *conf);
/* Creates the service of a section, or gives an existing one of that name the section's URL and
 * INSTANCES (default 1). NULL, with an ERROR line, for a missing or unusable URL. */
service_t *service_create_one(const char *name, conf_section_t *section);
/* The service of that name, or NULL. Any thread. */
service_t *service_find(const char *name);
/* One request: the URL's alternative followed by `action` and `url_args` (NULL: none); a POST of
 * `postdata` when given, else a GET; the body goes to `respbuf` (NULL: the handle's own buffer,
 * discarded). `cc` (NULL: none) is the instance on whose behalf it runs: its end or its
 * connector's removal aborts the transfer (42). 0, a positive libcurl code (28 when no
 * alternative could be tried), or minus an HTTP status of 400 and above. */
int service_perform(service_t *service, struct connectorchild_s *cc, const char *action,
                    const char *url_args, const char *postdata, vbuf_t *respbuf);
/* 1 when the calling thread's last service_perform reached one of the URL's alternatives, else 0:
 * tells a time-out (28, the request may have been applied) from nothing tried (28, it was not). */
int service_last_tried(void);
/* One try on one alternative `u` with a handle taken already. Same results. */
int service_perform_with_url(service_instance_t *si, url_t *u, struct connectorchild_s *cc,
                             const char *action, const char *url_args, const char *postdata,
                             vbuf_t *respbuf);
/* The transfer to the full request URL `url`. Same results. */
int service_instance_perform(service_instance_t *si, struct connectorchild_s *cc, const char *url,
                             const char *postdata, vbuf_t *respbuf);
/* Shutdown: every pool shrinks to 0 and the handles in use are waited for (callers still waiting
 * for one get 28). */
void services_stop_all(void);
/* Frees every service (program end). */
void services_cleanup(void);
/* For tests: the connect and total time-outs in milliseconds (<= 0: the defaults, 3 s and 10 s). */
void service_set_timeouts(long connect_ms, long total_ms);

/* The remote queue-entry store. */

/* Makes `service` the queue-entry store (back-end 5, BACKEND_SERVICE). */
void qe_db_use_service(service_t *service);
/* Stores the entry for `connector` (NULL: no name) with "/qe/store"; `buf` (NULL: a local one)
 * receives the body. 0, or 14 on any failure. The caller holds what guards the entry. */
int qe_service_save(struct connector_s *connector, QE *qe, vbuf_t *buf);
/* The next entry for the walk's instance ("/qe/next"), marked QE_FLAG_STORED_SERVICE with
 * fetched_for set and owned by the caller; NULL on failure, an empty or unusable reply. */
QE *qe_service_next(struct qe_match_s *match);
/* Tells the store the entry is done ("/qe/remove"). A failed remove is kept and retried (1 s
 * doubling to 60 s, monotonic clock) by later removes and qe_service_cleanup. Always 0. */
int qe_service_remove(QE *qe);
/* The store's count for the connector ("/qe/queuesize"), 0 on failure or a bad reply. */
int qe_service_queuesize(struct connector_s *connector);
/* Frees a fetched entry without touching the store. */
void qe_service_release(QE *qe);
/* Retries the removes that are due: the housekeeping's store clean-up. */
void qe_service_cleanup(void);
/* Removes still waiting for a retry. */
int qe_service_pending_removes(void);

/* The store's codec, shared with fuzzing and benchmarks. */

/* Appends the "/qe/store" body of `qe` for the connector named `connector` (NULL: empty). */
void qe_service_encode(vbuf_t *buf, const char *connector, QE *qe);
/* The entry of a "/qe/next" reply, fetched for `connector` (NULL: none), or NULL for a reply that
 * is not a JSON object, an empty object or one without ID (logged). */
QE *qe_service_decode(const char *reply, int len, const char *connector);
/* A queue-size reply: its decimal count, 0 for anything else. */
int qe_service_parse_queuesize(const char *reply, int len);

#ifdef __cplusplus
}
#endif

#endif
