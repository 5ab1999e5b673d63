// TODO(stand-in): text shaping (keywords, byte mappings, substitution lists, output charsets) in
// the smallest form the queue-entry services need (see connectortype.h).
#include <cstring>

#include <kyt/memory.h>
#include "connector/connectortype.h"
#include "message/dorv.h"
#include "message/queuetype.h"

extern "C" {

char *connector_getkeyword(const connector_t *, const QE *qe, int *len) {
  int n = 0;
  const char *k = qe_option_get2(qe, DORV_KEY_KEYWORD, &n);
  if (len) *len = k ? n : 0;
  if (!k) return nullptr;
  char *copy = static_cast<char *>(ovk_malloc(static_cast<size_t>(n) + 1));
  std::memcpy(copy, k, static_cast<size_t>(n));
  copy[n] = '\0';
  return copy;
}

void connector_formatmessage_out(connectorchild_t *, QE *qe, int charcode, int *produced,
                                 vbuf_t *out) {
  vbuf_init(out);
  int len = 0;
  const char *text = qe_get_message(qe, &len, nullptr);
  if (text) vbuf_append2(out, text, len);
  if (produced) *produced = charcode;
}

// Nothing builds mappings or substitution lists yet.
void mapping_free(struct mapping_s *) {}
void sublist_free(struct sublist_s *) {}

}  // extern "C"
