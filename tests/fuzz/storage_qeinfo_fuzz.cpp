// storage_unpack_qeinfo: message status information.
#include "message/queuetype.h"
#include "storage_fuzz.h"

std::optional<std::string> storage_fuzz::reread(const char *bytes, int len) {
  qeinfo_t qi;
  qeinfo_init(&qi);
  std::optional<std::string> out;
  if (storage_unpack_qeinfo(&qi, bytes, len) == 0) {
    out = packed([&](vbuf_t *b) { storage_pack_qeinfo(b, &qi); });
  }
  qeinfo_destroy(&qi);
  return out;
}
