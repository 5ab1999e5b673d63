/* The entry points of a connector driver library (a connector with PROTOCOL=DLL). The server
 * opens the library at every configuration pass, calls driver_setup once with the connector's
 * LIBRARY_CONFIG text and looks the other entries up by these names; every entry but driver_setup
 * may be missing. The connector, its instances and the call's argument record stay opaque here.
 *
 * driver_setup's result is the driver's flags word (DLL_DRIVER_*). The configuration text is
 * valid during the call only: a driver copies what it keeps. driver_shutdown is called once the
 * binding made by that driver_setup is no longer used by any call or session, which may be after
 * the next pass has called driver_setup again. */
#ifndef KYT_DLLDRIVER_H
#define KYT_DLLDRIVER_H

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;
struct connectorchild_s;
struct dll_encoder_arg_s;

/* Bits of driver_setup's result. */
#define DLL_DRIVER_OWN_TRANSPORT 0x1    /* transport_* are the driver's: no HTTP transport */
#define DLL_DRIVER_NO_CONNECTOR_LOG 0x4 /* write no connector event lines or rows */

int driver_setup(const char *config, struct connector_s *connector);
void driver_shutdown(struct connector_s *connector);
int driver_init(struct connectorchild_s *cc, struct dll_encoder_arg_s *arg);
int driver_free(struct connectorchild_s *cc);
int driver_encodelogin(struct connectorchild_s *cc, struct dll_encoder_arg_s *arg);
int driver_encodemessage(struct connectorchild_s *cc, struct dll_encoder_arg_s *arg);
int driver_encodepoll(struct connectorchild_s *cc, struct dll_encoder_arg_s *arg);
int driver_encodelogout(struct connectorchild_s *cc, struct dll_encoder_arg_s *arg);
int driver_setmessagestatus(struct connectorchild_s *cc, struct dll_encoder_arg_s *arg);
int transport_init(struct connectorchild_s *cc);
int transport_free(struct connectorchild_s *cc);
int transport_write(struct connectorchild_s *cc, struct dll_encoder_arg_s *arg);
int transport_write2(struct connectorchild_s *cc, struct dll_encoder_arg_s *arg);
int transport_read(struct connectorchild_s *cc, struct dll_encoder_arg_s *arg);
int transport_read2(struct connectorchild_s *cc, struct dll_encoder_arg_s *arg);

#ifdef __cplusplus
}
#endif

#endif
