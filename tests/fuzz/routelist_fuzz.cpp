// Routing-list files as operators write them (often generated from other systems' data): the
// reader of lines, prefixes, options and keyword escapes, then routing a few entries through what
// was read. A line may be refused, a plug-in line stops the file; whatever was read routes the
// same whether runs of plain prefix lines are looked up in the index or walked line by line.
// Prefix-file lines ("@") are read as destination prefixes, so that inputs name no file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "connector/connectortype.h"
#include "connector/driver.h"
#include "foundation/list.h"
#include "foundation/threadtype.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/routelistpriv.h"
#include "policy/routelisttype.h"

namespace {

struct Init {
  std::string dir;
  Init() {
    dorv_init_options();
    list_register_defaults();
    ovkthread_init();
    connector_init();
    for (const char *name : {"smsc1", "smsc2", "grp"}) {
      connector_t *c = connector_create(name);
      c->type = CONNECTOR_TYPE_OUTGOING;
      connector_set_protocol(c, PROTOCOL_SMPP, 0);
      connector_add(c);
    }
    routelist_init(0);
    // Memory-backed where there is one: every input is a file written and read.
    char shm[] = "/dev/shm/routelist_fuzz.XXXXXX";
    char tmp[] = "/tmp/routelist_fuzz.XXXXXX";
    if (mkdtemp(shm)) {
      dir = shm;
    } else if (mkdtemp(tmp)) {
      dir = tmp;
    }
  }
  ~Init() {
    if (dir.empty()) return;
    std::remove((dir + "/routes.txt").c_str());
    rmdir(dir.c_str());
  }
} init;

// The outgoing connector and the user name the list gives the entry.
std::string route(routelist_t *list, const char *dest, const char *source, const char *keyword) {
  QE *qe = qe_create();
  if (dest) qe_option_add(qe, DORV_KEY_DESTADDR, dest);
  if (source) qe_option_add(qe, DORV_KEY_SOURCEADDR, source);
  if (keyword) qe_option_add(qe, DORV_KEY_KEYWORD, keyword);
  qe_option_add(qe, DORV_KEY_CONNECTOR, "smsc1");
  int err = 0;
  connector_t *out = routelist_route(nullptr, list, qe, &err);
  const char *user = qe_option_get(qe, DORV_KEY_XUSERNAME);
  std::string got =
      std::string(out ? out->name : "-") + "/" + (user ? user : "") + "/" + std::to_string(err);
  qe_free(qe);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (init.dir.empty()) return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  for (size_t i = 0; i < text.size(); i++) {
    const bool line_start = i == 0 || text[i - 1] == '\n';
    if (line_start && text[i] == '@') text[i] = '%';
  }
  const std::string path = init.dir + "/routes.txt";
  FILE *fp = std::fopen(path.c_str(), "w");
  if (!fp) return 0;
  std::fwrite(text.data(), 1, text.size(), fp);
  std::fclose(fp);
  routelist_t *list = routelist_load(nullptr, path.c_str());
  routelist_load(list, path.c_str());
  routelist_loadit(list);
  const char *entries[][3] = {{"4670123", "123", "INFO"},
                              {"46", nullptr, nullptr},
                              {"ABC99", "abc", "k"},
                              {nullptr, "4670", nullptr},
                              {"", "", ""}};
  for (const auto &e : entries) {
    kyt::routelist::set_indexing(false);
    const std::string walked = route(list, e[0], e[1], e[2]);
    kyt::routelist::set_indexing(true);
    if (route(list, e[0], e[1], e[2]) != walked) std::abort();
  }
  return 0;
}
