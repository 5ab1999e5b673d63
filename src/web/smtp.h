/* The mail drivers as the connector core calls them: the driver slots of SMTP connectors, the
 * session loop of outgoing mail and the server of one accepted mail connection.
 *
 * TODO(stand-in): the mail drivers are not built yet; the set-up fills no slot and the loop and
 * server return at once. */
#ifndef KYT_WEB_SMTP_H
#define KYT_WEB_SMTP_H

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct connectorthread_s;

/* Fills the driver slots of an SMTP connector; once, when it is created. */
void smtp_func_setup(struct connector_s *c);
void smtp_serve(struct connectorthread_s *ct);
void smtp_server(struct connectorthread_s *ct);

#ifdef __cplusplus
}
#endif

#endif
