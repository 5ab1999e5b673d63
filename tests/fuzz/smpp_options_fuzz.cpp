// Vendor TLVs that clients set on their entries: each input line is an SMPPOPTION text
// ("key:hexdigits"), or a CUSTOM_OPTION when it holds "=" ("name=value"). Whatever they hold,
// every TLV taken must carry a vendor tag and a value that fits, the submit_sm carrying them must
// encode, and our decoder must read back exactly those TLVs. A first byte with its low bit set
// puts "0x1401:" before the first line, so that random inputs reach the digit decoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kyt/dorvtype.h>
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "smsc/smpp.h"
#include "smsc/smpp_options.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 300000) return 0;
  std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
  if (data[0] & 1) input.insert(0, "0x1401:");

  char storage[SMPP_BUILD_BUFSIZE];
  smpp_op_t op;
  smpp_op_init(&op, storage, sizeof storage);
  smpparg_t arg = {nullptr, &op};
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    const std::string_view line(input.data() + start, end - start);
    dorv_option_t *o =
        line.find('=') != std::string_view::npos
            ? dorv_option_create_custom_option(line.data(), static_cast<int>(line.size()))
            : dorv_option_create_string(DORV_KEY_SMPPOPTION, line.data(),
                                        static_cast<int>(line.size()));
    if (o) {
      smpp_appendoptional(o, &arg);
      dorv_option_free(o);
    }
    start = end + 1;
  }

  // What was taken: vendor tags, values that fit, each value made of the input's bytes or digits.
  std::vector<std::pair<int, std::string>> taken;
  for (int i = 0; i < op.oh.noptions; i++) {
    const dorv_option_t *o = op.oh.options[i];
    check(o->key >= SMPP_CUSTOM_TAG_MIN && o->key <= SMPP_CUSTOM_TAG_MAX);
    check(o->valuetype == DORV_TYPE_STRING && o->vbuf.len <= 0xFFFF);
    if (o->vbuf.len > 0) taken.emplace_back(o->key, std::string(kyt::view(&o->vbuf)));
  }

  op.header.command_id = SMPP_SUBMIT_SM;
  op.header.trn = 1;
  kyt::Vbuf pdu;
  check(smpp_op_encode(&op, pdu.get(), 34) == 0);
  smpp_op_clear(&op);

  char back_storage[SMPP_READ_BUFSIZE];
  smpp_op_t back;
  smpp_op_init(&back, back_storage, sizeof back_storage);
  smpp_parse_header(reinterpret_cast<const unsigned char *>(pdu.data()), &back.header);
  check(back.header.datalen == pdu.len() - SMPP_HEADER_SIZE);
  vbuf_append2(&back.data, pdu.data() + SMPP_HEADER_SIZE, pdu.len() - SMPP_HEADER_SIZE);
  check(smpp_parse_data(nullptr, &back) == 0);
  std::vector<std::pair<int, std::string>> read;
  for (int i = 0; i < back.oh.noptions; i++) {
    const dorv_option_t *o = back.oh.options[i];
    if (o->key > 0xFFFF) continue;
    read.emplace_back(o->key, std::string(kyt::view(&o->vbuf)));
  }
  check(read == taken);
  smpp_op_clear(&back);
  return 0;
}
