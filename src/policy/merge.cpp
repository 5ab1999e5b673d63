// TODO(stand-in): no part is merged yet (see merge.h).
#include "policy/merge.h"

extern "C" {

int merge_in_add(struct connectorthread_s *, QE *, vbuf_t *) { return 0; }
int merge_in_init(void) { return 0; }
void merge_in_shutdown(void) {}
void merge_in_cleanup(void) {}

}  // extern "C"
