/* Checks around a configuration pass and at accept time: references between connectors after all
 * sections, the retry values of existing instances, and the peer checks an incoming instance runs
 * on every connection it accepts (global IP_DENY and IP_ALLOW, the connector's ACCESS, the TLS
 * handshake of a TLS-only connector). */
#ifndef KYT_CONNECTOR_CONNECTORCHECK_H
#define KYT_CONNECTOR_CONNECTORCHECK_H

#include "connector/connectorview.h"

#ifdef __cplusplus
extern "C" {
#endif

/* After all sections and groups: for every connector, connector_proxy_ok and the targets of
 * FAILOVER, FAILOVER_ALL, DLR_FAILOVER, REDIRECT and COPY_TO. Each failure is logged and sets *rc
 * to -1. Runs in the configuring thread; takes the registry lock and `flaglock` briefly. */
void connectors_check_references(int *rc);
/* The checks of one connector; 1 when all passed. */
int connector_isok(connector_t *c, int *rc);
/* A non-empty `target` must name a connector (removed ones excepted) or a connector group;
 * otherwise WARNING and *rc -1. 1 when it passed. */
int connector_check_reference(connector_t *c, const char *target, const char *option, int *rc);
/* Looks the proxy partners up by name; a found partner that is not outgoing is an ERROR and sets
 * *rc to -1. 1 when all passed. Reads the published configuration and writes nothing into it: its
 * instances resolve the names on first use, under the partner list's lock. */
int connector_proxy_ok(connector_t *c, int *rc);

/* End of a pass, for an existing connector: every instance recomputes its retry values from its
 * last failure (keeping its failed-connection count) and gets a new ERROR_LIMIT filter. Takes
 * `childlock`. */
void connector_resetretry(connector_t *c);
void connector_resetretry_cc(connectorchild_t *cc);

/* Room for the remote IP text an instance keeps: a whole IPv6 address with its scope (a link-local
 * peer's interface name). fd_accept leaves a text that does not fit empty rather than cut. */
#define CC_REMOTEIP_SIZE 64

/* Accepts the connection waiting on the listening descriptor for the instance and checks the
 * peer: 1 when a session may start on the instance (state CONNECTED when the connector has users,
 * else BOUND), 0 otherwise (the instance polls again; a refused peer is closed and logged).
 * REQUIRES: the connector's accepting `lock` held; it is released once the peer passed the
 * address checks, and *unlocked is then set to 1 so that the caller does not release it again.
 * The TLS handshake of a connector with a TLS context and `tls` 0 runs after that, unlocked. Out
 * of descriptors (EMFILE), it pauses one second before returning 0. Takes `userlock` and
 * `threadlock` of the instance. */
int connector_checknet(int fd, connectorchild_t *cc, int *unlocked);
/* Whether the instance's peer (`remoteaddr`) may connect: IP_DENY refuses (and lowers *level to
 * DEBUG), IP_ALLOW admits; otherwise the connector's ACCESS list, when it has one, must cover it,
 * and a non-empty IP_ALLOW that does not cover it refuses. 1 admitted, 0 refused; *level is the
 * level to report a refusal at (left alone otherwise). */
int cc_is_remote_address_ok(connectorchild_t *cc, int *level);
/* Reports a refused connection: the PDU-log connection line (status 10), the connector-log
 * CONNECT event with code 10 and the peer's IP, and "Connection from ... rejected." at `level`. */
void cc_log_no_access(connectorchild_t *cc, int level, const char *remoteip,
                      const char *remoteport);

/* The session loops ask it each pass: when the reader recorded a failure (the view's copy of the
 * instance flags has CC_FLAG_FAILED), runs the failure path with what the reader stored, clears it
 * and returns 1; otherwise 0. Takes `threadlock`. */
int connector_reader_has_failed(connectorthread_t *ct);

#ifdef __cplusplus
}
#endif

#endif
