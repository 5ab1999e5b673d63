/* A driver that brings its own transport through the second-generation entries only. */
#include <kyt/dlldriver.h>

/* The flag is returned whatever the configuration text says, so a set-up of this library declares
   its own transport. The transport entries below do no I/O: they only have to exist and return 0. */
int driver_setup(const char *config, struct connector_s *connector) {
  (void)config;
  (void)connector;
  return DLL_DRIVER_OWN_TRANSPORT;
}

int transport_init(struct connectorchild_s *cc) {
  (void)cc;
  return 0;
}

int transport_free(struct connectorchild_s *cc) {
  (void)cc;
  return 0;
}

int transport_write2(struct connectorchild_s *cc, struct dll_encoder_arg_s *arg) {
  (void)cc;
  (void)arg;
  return 0;
}

int transport_read2(struct connectorchild_s *cc, struct dll_encoder_arg_s *arg) {
  (void)cc;
  (void)arg;
  return 0;
}

/* Besides the transport, only poll and logout have an encoder here. */
int driver_encodepoll(struct connectorchild_s *cc, struct dll_encoder_arg_s *arg) {
  (void)cc;
  (void)arg;
  return 0;
}

int driver_encodelogout(struct connectorchild_s *cc, struct dll_encoder_arg_s *arg) {
  (void)cc;
  (void)arg;
  return 0;
}
