// Condition lines (conditions_parse) and their matching against entries whose SMPPOPTION values,
// custom options and addresses come from outside. The first input line is the condition line;
// each further line adds to the entry: "T<text>" an SMPPOPTION value, "C<name>=<value>" a custom
// option, "R<bytes>" a custom option's raw text (its length byte included), "D<text>" DESTADDR,
// "M<number>" MSGTYPE. Checked: every parsed condition is whole (a usable key, an expression for
// ~ or a value otherwise), and an = condition on a tag or a custom name holds for an entry that
// carries exactly that value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/filter.h"

namespace {

std::string_view text_of(const dorv_option_t *o) {
  int len = 0;
  const char *t = dorv_option_get2(o, &len);
  return t ? std::string_view(t, static_cast<size_t>(len)) : std::string_view();
}

// An = condition on a tag or custom name, tried on an entry holding exactly its value.
void check_equal_holds(const condition_t *c) {
  if (c->op != CONDITION_OP_EQUAL) return;
  const std::string value(text_of(c->value));
  QE *qe = qe_create();
  if (c->key >= CONDITION_KEY_TLV_FIRST && c->key <= CONDITION_KEY_TLV_LAST) {
    qe_option_add(qe, DORV_KEY_SMPPOPTION, (std::to_string(c->key) + ":" + value).c_str());
  } else if (c->key == DORV_CUSTOM_OPTION && c->custom_name.len < 255) {
    qe_option_add_custom(qe, c->custom_name.ptr, static_cast<int>(c->custom_name.len), value.data(),
                         static_cast<int>(value.size()));
  } else {
    qe_free0(qe);
    return;
  }
  if (!condition_match(c, qe)) std::abort();
  qe_free0(qe);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool table = [] {
    dorv_init_options();
    return true;
  }();
  (void)table;
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  size_t end = input.find('\n');
  if (end == std::string_view::npos) end = input.size();
  // Lines reach the parser as C strings: they end at a NUL.
  std::string line(input.substr(0, end));
  line = line.substr(0, line.find('\0'));
  pbuf_t *conditions = conditions_parse(line.c_str());
  if (!conditions) return 0;
  for (int i = 0; i < pbuf_size(conditions); i++) {
    auto c = static_cast<const condition_t *>(pbuf_getat(conditions, i));
    if (c->key <= 0) std::abort();
    if ((c->op == CONDITION_OP_REGEX) != (c->re != nullptr)) std::abort();
    if ((c->op == CONDITION_OP_REGEX) == (c->value != nullptr)) std::abort();
    check_equal_holds(c);
  }
  QE *qe = qe_create();
  size_t start = end + 1;
  for (int lines = 0; start < input.size() && lines < 32; lines++) {
    end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view l = input.substr(start, end - start);
    start = end + 1;
    if (l.empty()) continue;
    const std::string rest(l.substr(1));
    switch (l[0]) {
      case 'T':
        qe_option_add2(qe, DORV_KEY_SMPPOPTION, rest.data(), static_cast<int>(rest.size()));
        break;
      case 'C': {
        const size_t eq = rest.find('=');
        const std::string name = rest.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : rest.substr(eq + 1);
        qe_option_add_custom(qe, name.data(), static_cast<int>(name.size()), value.data(),
                             static_cast<int>(value.size()));
        break;
      }
      case 'R':
        qe_option_add2(qe, DORV_CUSTOM_OPTION, rest.data(), static_cast<int>(rest.size()));
        break;
      case 'D':
        qe_option_add2(qe, DORV_KEY_DESTADDR, rest.data(), static_cast<int>(rest.size()));
        break;
      case 'M':
        qe_option_add(qe, DORV_KEY_MSGTYPE, rest.c_str());
        break;
      default:
        break;
    }
  }
  const int r = conditions_match(conditions, qe, nullptr);
  if (r != 0 && r != 1) std::abort();
  qe_free0(qe);
  pbuf_free(conditions);
  return 0;
}
