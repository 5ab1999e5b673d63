/* The connector core's calls into plug-ins: one call walks the connector's plug-in chain (its
 * PLUGIN list, in configured order) for one function and combines the answers.
 *
 * The chain: a plug-in that does not implement the function is passed over; each plug-in called
 * sees its argument text from the connector's list and the route and route data the plug-ins
 * before it chose; the first non-zero result ends the chain and is its result. A route chosen by
 * an earlier plug-in stays chosen until a later one names its own.
 *
 * Threads: any thread; a call may block the calling thread until the plug-in answers. The chain is
 * read from the configuration the calling thread sees (connector_conf). */
#ifndef KYT_CONNECTOR_CONNECTORPLUGIN_H
#define KYT_CONNECTOR_CONNECTORPLUGIN_H

#include <kyt/qetype.h>

#ifdef __cplusplus
extern "C" {
#endif

struct connectorchild_s;
struct pluginresponse_s;
struct pluginusage_s;

/* Calls the chain of the instance's connector for `function` (PLUGIN_*) on the entry (may be
 * NULL). 0 for a NULL instance or a connector without plug-ins, else the first non-zero result.
 * With `response` (may be NULL) *response gets the last plug-in's answer, carrying the chosen
 * route (the caller's, freed with pluginresponse_free; NULL when no plug-in answered); without it
 * the answer is freed here. A non-zero result with `response` writes a RECEIVE event with the
 * result as code and the plug-in's name as reason. */
int connector_plugin(struct connectorchild_s *cc, int function, QE *qe,
                     struct pluginresponse_s **response);
/* The same for one plug-in of a routing-list line. */
int connector_call_single_plugin(struct connectorchild_s *cc, struct pluginusage_s *usage,
                                 int function, QE *qe, struct pluginresponse_s **response);
/* The route plug-ins' choice: an owned connector or group name (ovk_free), or NULL. *err (may be
 * NULL) gets the error code of a plug-in that failed the call, else 0. */
char *connector_plugin_route(struct connectorchild_s *cc, QE *qe, int *err);
/* The before_send plug-ins: 0 to send. A plug-in's error code replaces its result, its error
 * message then going to `errtext` (emptied first; may be NULL). */
int connector_plugin_before_send(struct connectorchild_s *cc, QE *qe, vbuf_t *errtext);
/* before_send for loops that send without splitting: a non-zero result ends the entry as a
 * plug-in failure of the before-send operation (retried or terminated; the entry is then the
 * callee's) and is returned. */
int connector_plugin_before_send2(struct connectorchild_s *cc, QE *qe);
/* Tells the after_send (3) or after_dlr (4) plug-ins the entry's outcome `status` and `text`
 * (NULL: none). Results are ignored. */
void connector_plugin_result(struct connectorchild_s *cc, int function, QE *qe, int status,
                             const char *text);
/* Hands a delivery report's details to the before_dlr plug-ins, which may fill in its network
 * fields. Results are ignored. */
void connector_plugin_dlr(struct connectorchild_s *cc, int function, dlrinfo_t *dlr);

#ifdef __cplusplus
}
#endif

#endif
