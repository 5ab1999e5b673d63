// queues.dat as an operator or an older version leaves it: lines of a key, white space and a
// value, entries separated by empty lines. The file must be gone afterwards whatever it held;
// every entry read ends in the orphan queue (no connectors exist here) and is freed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "connector/connectorqueue.h"
#include "connector/queue.h"
#include "foundation/list.h"
#include "message/dorv.h"
#include "message/queuetype.h"

namespace {

struct Init {
  std::string dir;
  Init() {
    dorv_init_options();
    list_register_defaults();
    char tmpl[] = "/tmp/queues_fuzz.XXXXXX";
    if (mkdtemp(tmpl)) dir = tmpl;
  }
  ~Init() {
    if (!dir.empty()) rmdir(dir.c_str());
  }
} init;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (init.dir.empty()) return 0;
  const std::string path = init.dir + "/queues.dat";
  FILE *fp = std::fopen(path.c_str(), "w");
  if (!fp) return 0;
  if (size > 0) std::fwrite(data, 1, size, fp);
  std::fclose(fp);
  const int n = queues_loadfile(init.dir.c_str(), "queues.dat", nullptr);
  struct stat st;
  if (n != 0 || stat(path.c_str(), &st) == 0) std::abort();
  orphans_flush(0);
  return 0;
}
