// The legacy delivery-report files an old installation leaves: dlrs.dat (records of ten "!" lines
// up to a separator) and the spool file of one record ("name: value" lines). The first byte
// chooses ('d' the dat file, anything else a spool file named by the second byte's choice); the
// rest is the file. Every record kept from a dat file has an id of text of the file; a spool
// file's record has the id its name gives and texts no longer than a line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/list.h"
#include "message/dorv.h"
#include "message/storesettings.h"
#include "policy/dlrcache.h"
#include "policy/dlrtype.h"

namespace {

struct Init {
  Init() {
    dorv_init_options();
    list_register_defaults();
    persistdlrs = 0;
    dlrssize = -1;
  }
} init;

void dat_file(FILE *fp, const std::string &text) {
  int n = 0;
  kyt::dlr::read_dlrs_dat(fp, "dlrs.dat", &n);
  int seen = 0;
  dlr_cache_foreach(
      [](dlr_t *d, void *arg) {
        auto t = static_cast<const std::string *>(arg);
        if (d->id && t->find(d->id) == std::string::npos) std::abort();
      },
      const_cast<std::string *>(&text));
  seen = dlr_list_size(DLR_LIST_EXPIRES);
  if (seen > n) std::abort();
  dlr_cache_clear();
}

void spool_file(FILE *fp, unsigned char name) {
  const char *path = name & 1 ? "/spool/dlr/0/dlr-4711.dat" : "/spool/dlr/0/4711.x.dat";
  dlr_t *d = kyt::dlr::read_spool_file(fp, path, nullptr);
  if (!d || !d->id || std::strcmp(d->id, "4711") != 0) std::abort();
  for (const char *t : {d->keyword, d->keywordin, d->sourceaddr, d->destaddr, d->connectorname,
                        d->route, d->xusername, d->dlraddress, d->dlrpid}) {
    if (t && std::strlen(t) > 255) std::abort();
  }
  dlr_free(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  const std::string text(reinterpret_cast<const char *>(data) + 2, size - 2);
  FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  if (!fp) return 0;
  if (data[0] == 'd') {
    dat_file(fp, text);
  } else {
    spool_file(fp, data[1]);
  }
  std::fclose(fp);
  return 0;
}
