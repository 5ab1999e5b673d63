// Each stored-record layout read back and packed again, as the stores read and write it: the
// value's bytes in, the packed bytes of what was read out, nothing when the reader refuses the
// value. Shared by the codec tests and the fuzz targets (header only: the fuzz targets link no
// test support).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "connector/connectorstate.h"
#include "foundation/vbuf.h"
#include "message/queuetype.h"
#include "message/storage.h"
#include "policy/dlrtype.h"
#include "policy/kwsession.h"
#include "policy/kwstore.h"
#include "policy/satpriv.h"
#include "policy/storage2.h"

namespace kyt::test {

template <typename F>
std::string packed(F pack) {
  kyt::Vbuf b;
  pack(b.get());
  return b.str();
}

inline std::optional<std::string> reread_qe(const char *bytes, int len) {
  if (len < STORAGE_QE_RESERVED) return std::nullopt;  // the store refuses such a value
  QE *qe = qe_create_at(1);
  std::optional<std::string> out;
  if (qe_unpack_options(qe, bytes + STORAGE_QE_RESERVED, len - STORAGE_QE_RESERVED) == 0) {
    out = packed([&](vbuf_t *b) { storage_pack_qe(b, qe); });
  }
  qe_free0(qe);
  return out;
}

inline std::optional<std::string> reread_dlr(const char *bytes, int len) {
  dlr_t *d = dlr_create();
  std::optional<std::string> out;
  if (storage_unpack_dlr(d, bytes, len) == 0)
    out = packed([&](vbuf_t *b) { storage_pack_dlr(b, d); });
  dlr_free(d);
  return out;
}

inline std::optional<std::string> reread_sat(const char *bytes, int len) {
  kyt::Vbuf pool, dest;
  satentry_t *e = storage_unpack_sat(bytes, len, pool.get(), dest.get());
  if (!e) return std::nullopt;
  std::string out = packed([&](vbuf_t *b) { storage_pack_sat(b, e, dest.c_str(), pool.c_str()); });
  satentry_free(e);
  return out;
}

inline std::optional<std::string> reread_kwsession(const char *bytes, int len) {
  kwsession_t *s = storage_unpack_kwsession(bytes, len);
  if (!s) return std::nullopt;
  std::string out = packed([&](vbuf_t *b) { storage_pack_kwsession(b, s); });
  kwsession_destroy(s);
  return out;
}

inline std::optional<std::string> reread_qeinfo(const char *bytes, int len) {
  qeinfo_t qi;
  qeinfo_init(&qi);
  std::optional<std::string> out;
  if (storage_unpack_qeinfo(&qi, bytes, len) == 0) {
    out = packed([&](vbuf_t *b) { storage_pack_qeinfo(b, &qi); });
  }
  qeinfo_destroy(&qi);
  return out;
}

inline std::optional<std::string> reread_connectorstate(const char *bytes, int len) {
  connectorstate_t st{77};
  if (storage_unpack_connectorstate(bytes, len, &st) != 0) return std::nullopt;
  return packed([&](vbuf_t *b) { storage_pack_connectorstate(b, &st); });
}

inline std::optional<std::string> reread_kwstore(const char *bytes, int len) {
  kyt::Vbuf key("4670000000-46701234567");
  pbuf_t *list = storage_unpack_kwstore_entries(bytes, len, key.get());
  if (!list) return std::nullopt;
  std::string out;
  for (int i = 0; i < pbuf_size(list); i++) {
    auto e = static_cast<kwentry_t *>(pbuf_getat(list, i));
    if (kyt::view(e->key) != key.view()) std::abort();  // every entry carries the record key
    out += packed([&](vbuf_t *b) { storage_pack_kwentry(b, e); });
  }
  pbuf_free(list);
  return out;
}

}  // namespace kyt::test
