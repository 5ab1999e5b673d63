/* A library that is no driver: it lacks driver_setup. */
#include <kyt/dlldriver.h>

int driver_encodelogin(struct connectorchild_s *cc, struct dll_encoder_arg_s *arg) {
  (void)cc;
  (void)arg;
  return 0;
}
