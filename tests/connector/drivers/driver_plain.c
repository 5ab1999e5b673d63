/* A driver without transport entries whose flags are the number its configuration text holds. It
 * counts its set-ups and shutdowns and keeps a copy of the last configuration text, for tests. */
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include <kyt/dlldriver.h>

/* The last holder of an old configuration shuts it down, in whichever thread lets it go. */
static _Atomic int setups;
static _Atomic int shutdowns;
static char last_config[256];

int driver_setup(const char *config, struct connector_s *connector) {
  (void)connector;
  setups++;
  last_config[0] = '\0';
  if (config) strncat(last_config, config, sizeof last_config - 1);
  return config ? atoi(config) : 0;
}

void driver_shutdown(struct connector_s *connector) {
  (void)connector;
  shutdowns++;
}

int driver_encodelogin(struct connectorchild_s *cc, struct dll_encoder_arg_s *arg) {
  (void)cc;
  (void)arg;
  return 0;
}

int driver_encodemessage(struct connectorchild_s *cc, struct dll_encoder_arg_s *arg) {
  (void)cc;
  (void)arg;
  return 0;
}

int test_setups(void) { return setups; }
int test_shutdowns(void) { return shutdowns; }
const char *test_config(void) { return last_config; }
