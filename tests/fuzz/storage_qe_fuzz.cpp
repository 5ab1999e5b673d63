// qe_unpack_options on a stored queue entry's options (after the reserved word), applied to an
// entry through its setters.
#define STORAGE_FUZZ_PASSES 2
#include "message/queuetype.h"
#include "storage_fuzz.h"

std::optional<std::string> storage_fuzz::reread(const char *bytes, int len) {
  if (len < STORAGE_QE_RESERVED) return std::nullopt;
  QE *qe = qe_create_at(1);
  std::optional<std::string> out;
  if (qe_unpack_options(qe, bytes + STORAGE_QE_RESERVED, len - STORAGE_QE_RESERVED) == 0) {
    out = packed([&](vbuf_t *b) { storage_pack_qe(b, qe); });
  }
  qe_free0(qe);
  return out;
}
