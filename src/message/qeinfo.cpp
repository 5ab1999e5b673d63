// qeinfo_t: the status kept per message id after delivery.
#include <kyt/memory.h>

#include <cstring>

#include "message/dorv.h"
#include "message/queuetype.h"

extern "C" {

// The zero startsecs marks the start time as not yet known, which lets qeinfo_update take it from
// an entry.
void qeinfo_init(qeinfo_t *qi) {
  if (!qi) return;
  qi->status = 0;
  qi->startsecs = 0;
  vbuf_init0(&qi->username);
}

qeinfo_t *qeinfo_create(void) {
  auto qi = static_cast<qeinfo_t *>(ovk_malloc(sizeof(qeinfo_t)));
  qeinfo_init(qi);
  return qi;
}

// Releases only the user name, not the struct, so it also suits a qeinfo_t that qeinfo_create did
// not allocate.
void qeinfo_destroy(qeinfo_t *qi) {
  if (qi) vbuf_freeptr(&qi->username);
}

void qeinfo_free(qeinfo_t *qi) {
  qeinfo_destroy(qi);
  ovk_free(qi);
}

// The status is set even without an entry. A nonzero start time is kept, and so is the user when
// the entry has neither user option or only empty ones.
void qeinfo_update(qeinfo_t *qi, int status, const QE *qe) {
  if (!qi) return;
  qi->status = status;
  if (!qe) return;
  if (qi->startsecs == 0) qi->startsecs = qe_option_gettime(qe, DORV_KEY_STARTSECS, 0);
  int len = 0;
  const char *user = qe_option_get2(qe, DORV_KEY_XUSERNAME, &len);
  if (!user || len == 0) user = qe_option_get2(qe, DORV_KEY_USERNAME, &len);
  if (!user || len == 0) return;
  vbuf_init(&qi->username);
  vbuf_append2(&qi->username, user, len);
}

// Length decides before content, so "99" sorts before "100" (2 < 3), where memcmp alone would put
// "100" first. Two empty keys are equal and their pointers are not read.
int qeinfo_compare(const char *a, int alen, const char *b, int blen) {
  if (alen != blen) return alen < blen ? -1 : 1;
  if (alen <= 0) return 0;
  const int c = std::memcmp(a, b, static_cast<size_t>(alen));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // extern "C"
