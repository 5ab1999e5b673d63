// What operators and old installations leave for the SAT pools: an ADDRESSRANGE text
// (satpool_setaddresses) and a legacy SAT spool file (satentry_load). The first byte chooses; the
// rest is the text or the file. Every address added must come from the text; a file is gone
// afterwards or its translation stays in the pool, and every translation is released again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <kyt/memory.h>
#include "foundation/list.h"
#include "message/dorv.h"
#include "policy/sat-db.h"
#include "policy/satpriv.h"

namespace {

struct Init {
  satpool_t *pool;
  std::string dir, file;
  Init() {
    dorv_init_options();
    list_register_defaults();
    // "@" names files from the installation directory: an empty one of our own.
    char made[] = "/tmp/kyt-satpool-fuzz-XXXXXX";
    if (!mkdtemp(made)) std::abort();
    setenv("KYTDIR", made, 1);
    dir = made;
    file = dir + "/sat-entry";
    pool = satpool_create("pool");
    pool->expire = 3600;
    for (const char *a : {"100", "101", "102"}) pbuf_append(pool->addresses, xstrdup(a));
    satpool_register(pool);
  }
  // Each run makes a directory of its own: left behind, /tmp would gain one per run.
  ~Init() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
} init;

// Writes the bytes to `path`.
void write(const std::string &path, const std::string &bytes) {
  FILE *fp = std::fopen(path.c_str(), "w");
  if (!fp) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), fp);
  std::fclose(fp);
}

}  // namespace

// data[0]: 0 a legacy file; 1 an ADDRESSRANGE text; 2 an "@" file of range lines.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  const int mode = data[0] % 3;
  if (mode != 0) {
    // Files outside the directory (a device that never ends, say) are the operator's to choose.
    if (text.find('@') != std::string::npos && text.find('/') != std::string::npos) return 0;
    satpool_t *p = satpool_create("fuzz");
    if (mode == 2) write(init.dir + "/ranges", text);
    const int added = satpool_setaddresses(p, mode == 2 ? "@ranges" : text.c_str());
    if (added != satpool_size(p)) std::abort();
    // An address is one item of the text: not empty, no separator in it.
    for (int i = 0; i < added; i++) {
      const std::string a = static_cast<const char *>(pbuf_getat(p->addresses, i));
      if (a.empty() || a.size() > text.size() || a.find_first_of(" ,\t") != std::string::npos) {
        std::abort();
      }
    }
    satpool_free(p);
    return 0;
  }
  write(init.file, text);
  satentry_load(init.pool, init.file.c_str(), 1000);
  // No store is open: a translation taken keeps its file until it goes.
  sat_db_expire(static_cast<time_t>(INT64_MAX / 2));
  if (access(init.file.c_str(), F_OK) == 0) unlink(init.file.c_str());
  return 0;
}
