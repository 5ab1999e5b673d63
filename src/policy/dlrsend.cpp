// TODO(stand-in): building delivery reports, expiry and trimming are not built yet (their own
// module replaces this file): a matched record is kept or ended by the report's status without a
// report entry, nothing expires and nothing is trimmed.
#include "policy/dlrtype.h"

extern "C" {

void dlr_send(struct connectorchild_s *, QE *, int, int, const char *) {}

int dlr_send2(struct connectorchild_s *, dlr_t *dlr, const char *, const char *, dlrinfo_t *info,
              void *) {
  if (!dlr) return 0;
  dlr_keepifneeded(dlr, info ? info->status : 0);
  return 1;
}

QE *dlr_createqe(struct connector_s *, dlr_t *, int) { return nullptr; }
void dlr_addroute(QE *, dlr_t *) {}
void dlr_keep_or_remove(QE *, dlr_t *dlr, int status) { dlr_keepifneeded(dlr, status); }
void dlr_post_response(struct connectorchild_s *, QE *, int) {}
void dlr_checkexpire(void) {}
void dlr_expire_lists(void) {}
void dlr_expire(dlr_t *dlr) { dlr_release(dlr); }
void dlr_trim(void) {}

}  // extern "C"
