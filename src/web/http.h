/* The HTTP drivers as the connector core calls them: the driver slots of HTTP connectors, the
 * session loop of outgoing HTTP and the server of one accepted HTTP connection (also for the MMS
 * protocols), and the HTTP transport that DLL drivers without their own use.
 *
 * TODO(stand-in): the HTTP drivers are not built yet. The set-up fills no slot, loops and servers
 * return at once, and the transport sets nothing up and moves nothing (-1). */
#ifndef KYT_WEB_HTTP_H
#define KYT_WEB_HTTP_H

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct connectorchild_s;
struct connectorthread_s;
struct dll_encoder_arg_s;

/* Dialects of HTTP (connector_t.subprotocol), named by the PROTOCOL words HTTP-<dialect>; 0 is
 * HTTP itself. */
#define SUBPROTOCOL_MOBILEWAY 1
#define SUBPROTOCOL_SWAPCOM 2
#define SUBPROTOCOL_DYNAMIC 6
#define SUBPROTOCOL_SYNIVERSE_HLR 7
#define SUBPROTOCOL_TYNTEC_HLR 8
#define SUBPROTOCOL_JSON 9

/* Fills the driver slots of an HTTP connector; at every configuration pass. */
void http_func_setup(struct connector_s *c);
void http_serve(struct connectorthread_s *ct);
void http_server(struct connectorthread_s *ct);
int httptransport_init(struct connectorchild_s *cc);
int httptransport_free(struct connectorchild_s *cc);
int httptransport_write(struct connectorchild_s *cc, struct dll_encoder_arg_s *arg);
int httptransport_read(struct connectorchild_s *cc, struct dll_encoder_arg_s *arg);

#ifdef __cplusplus
}
#endif

#endif
