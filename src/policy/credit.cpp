// TODO(stand-in): charging in its most neutral form (see credit.h).
#include "policy/credit.h"

#include <atomic>

#include "foundation/vbuf.h"

namespace {

std::atomic<access_credit_script_t> credit_script{nullptr};
std::atomic<access_chargemore_script_t> chargemore_script{nullptr};

}  // namespace

extern "C" {

void access_set_credit_script(access_credit_script_t script) { credit_script.store(script); }

void access_set_chargemore_script(access_chargemore_script_t script) {
  chargemore_script.store(script);
}

void access_chargemore(struct connectorchild_s *cc, QE *qe) {
  if (access_chargemore_script_t s = chargemore_script.load()) s(cc, qe);
}

int access_checkcredit_for_au(struct connectorchild_s *cc, accessuser_t *au, int pdus,
                              const char *column) {
  access_credit_script_t s = credit_script.load();
  return s ? s(cc, au, pdus, column) : 0;
}

void accessuser_charge_lookup(struct dbprofile_s *, accessuser_t *, int) {}

void access_get_charge_balance(struct connectorchild_s *, vbuf_t *result, const char *,
                               const char *) {
  if (result) vbuf_init(result);
}

void kytuser_get_balance(struct connectorchild_s *, struct dbprofile_s *, vbuf_t *, const char *,
                         const char *) {}

void user_ops_init(struct dynconf3_s *) {}
void user_ops_flush(int) {}
void user_ops_reload(void) {}
void user_ops_shutdown(void) {}

}  // extern "C"
