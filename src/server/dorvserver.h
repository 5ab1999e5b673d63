/* The DORV management server as the connector core calls it: one accepted session of a DORV
 * connector, served in its instance thread until it ends.
 *
 * TODO(stand-in): the management server is not built yet; a session ends at once. */
#ifndef KYT_SERVER_DORVSERVER_H
#define KYT_SERVER_DORVSERVER_H

#ifdef __cplusplus
extern "C" {
#endif

struct connectorthread_s;

void dorv_server(struct connectorthread_s *ct);

#ifdef __cplusplus
}
#endif

#endif
