// TODO(stand-in): driver libraries and DLL connectors do nothing yet (see dll.h).
#include "server/dll.h"

#include "foundation/log.h"

extern "C" {

void *dll_open(const char *file) {
  xlog(XLOG_ERROR, "%s: Can't open library: %s\n", __func__, file ? file : "(null)");
  return nullptr;
}
void dll_close(void *) {}
void dll_func_setup(struct connector_s *) {}
void dll_serve(struct connectorthread_s *) {}
int dll_wuxa_open(struct connector_s *, const char *, const char *) { return 0; }

}  // extern "C"
