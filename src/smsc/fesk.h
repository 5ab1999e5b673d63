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

/* TODO(stand-in): the fork helper that starts external programs for FESK connectors, started by
 * the server while it has no threads yet (0, or -1 when it cannot start) and stopped at shutdown.
 * Nothing is started yet. */
int feskhelper_init(void);
void feskhelper_stop(void);

#ifdef __cplusplus
}
#endif

#endif
