// The parsers of the connectors' text tools, on configured files and values and on message
// texts: mapping files (and applying what loads), mapping values, substitution commands run on a
// subject, and keyword parsing by a model. The first byte picks the parser; where two texts are
// needed, the first NUL separates them.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <kyt/dorvtype.h>
#include "connector/mapping.h"
#include "connector/parsemessage.h"
#include "connector/sublist.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"

namespace {

// One scratch file per process for the mapping-file parser, removed at exit.
struct ScratchFile {
  std::string path;
  ScratchFile() {
    char name[] = "/tmp/kyt-mapping-fuzz-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) std::abort();
    close(fd);
    path = name;
    dorv_init_options();
  }
  ~ScratchFile() { unlink(path.c_str()); }
};

std::pair<std::string, std::string> split(const std::string &s) {
  const size_t nul = s.find('\0');
  if (nul == std::string::npos) return {s, ""};
  return {s.substr(0, nul), s.substr(nul + 1)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static ScratchFile scratch;
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      FILE *f = std::fopen(scratch.path.c_str(), "w");
      if (!f) return 0;
      std::fwrite(rest.data(), 1, rest.size(), f);
      std::fclose(f);
      mapping_t *m = mapping_load(scratch.path.c_str());
      kyt::StackVbuf<256> src(rest), dst;
      mapping_apply(m, MAPPINGTYPE_IN, src.get(), dst.get());
      mapping_apply(m, MAPPINGTYPE_OUT, src.get(), dst.get());
      mapping_free(m);
      break;
    }
    case 1: {
      kyt::StackVbuf<64> buf;
      mapping_parse(rest.c_str(), buf.get());
      break;
    }
    case 2: {
      const auto [cmd, subject] = split(rest);
      sublist_t *list = nullptr;
      sublist_append(&list, cmd.data(), static_cast<int>(cmd.size()));
      sublist_append(&list, cmd.data(), static_cast<int>(cmd.size()));
      kyt::StackVbuf<256> out;
      sublist_exec(list, subject.data(), static_cast<int>(subject.size()), out.get());
      sublist_free(list);
      break;
    }
    case 3: {
      const auto [model, text] = split(rest);
      dorv_oh_t oh;
      dorv_oh_init(&oh, 0);
      parse_message(&oh, model.c_str(), text.data(), static_cast<int>(text.size()),
                    data[0] & 0x80 ? 3 : 140, data[0] & 0x40 ? 1 : 3);
      dorv_oh_destroy(&oh);
      break;
    }
  }
  return 0;
}
