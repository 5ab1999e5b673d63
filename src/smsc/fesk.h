/* The external-program connector (FESK) as the connector core sees it: the set-up that fills a
 * FESK connector's driver slots, and its session loop run in the instance thread.
 *
 * TODO(stand-in): the FESK driver is not built yet; the set-up fills no slot and the loop returns
 * at once. */
#ifndef KYT_SMSC_FESK_H
#define KYT_SMSC_FESK_H

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct connectorthread_s;

void fesk_func_setup(struct connector_s *c);
void fesk_serve(struct connectorthread_s *ct);

#ifdef __cplusplus
}
#endif

#endif
