// storage_unpack_kwstore_entries: the entry lists of the keyword store.
#include "policy/kwstore.h"
#include "storage_fuzz.h"

std::optional<std::string> storage_fuzz::reread(const char *bytes, int len) {
  kyt::Vbuf key("4670000000-46701234567");
  pbuf_t *list = storage_unpack_kwstore_entries(bytes, len, key.get());
  if (!list) return std::nullopt;
  std::string out;
  for (int i = 0; i < pbuf_size(list); i++) {
    const auto e = static_cast<const kwentry_t *>(pbuf_getat(list, i));
    if (kyt::view(e->key) != key.view()) std::abort();
    out += packed([&](vbuf_t *b) { storage_pack_kwentry(b, e); });
  }
  pbuf_free(list);
  return out;
}
