#include "foundation/log.h"

// TODO(stand-in): the log manager is not built yet. Until logserver_alloc creates it, every
// entry point returns at once, which is also what the manager does before it exists.

extern "C" {

void xlog(int, const char *, ...) {}

void xlog_cb(xlog_callback_t, const void *, const rotate_params_t *, int, const char *, ...) {}

void xlog_cb2(xlog_callback_t, const void *, const char *, int, const char *, ...) {}

void xlog_cb3(xlog_callback_t, const void *, const char *, const rotate_params_t *, int,
              const char *, ...) {}

void logserver_alloc(void) {}

void logserver_free(void) {}

}  // extern "C"
