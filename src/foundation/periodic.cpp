#include "foundation/periodic.h"

// TODO(stand-in): summaries and profiling are not built yet; until they are, occurrences are not
// recorded and timers measure nothing.

extern "C" {

void periodic_entry(struct connectorchild_s *, int, const vbuf_t *) {}

void profiling_init(profiling_t *) {}

void profiling_release(profiling_t *) {}

void profiling_start(profiling_t *) {}

void profiling_complete(profiling_t *, const vbuf_t *) {}

}  // extern "C"
