/*
 * Builds the configuration key table entirely at compile time from the entries in confkeys.def.
 * Entries for second names start with placeholder values, complete() copies the real ones from the
 * key's first name, and a compile-time check confirms that none was left over.
 */
#include "foundation/confkeys.h"

#include <iterator>

namespace {

// Second names repeat their key's type, importance and secrecy; the table below fills them in.
constexpr conf_key_t plain[] = {
#define CONF_KEY(section, name, enumerator, number, type, importance, secret) \
  {CONF_SECTION_##section, name, enumerator, type, importance, secret},
#define CONF_KEY_ALIAS(section, name, enumerator) \
  {CONF_SECTION_##section, name, enumerator, CONF_TYPE_ADDRESS, CONF_OPTIONAL, -1},
#include "foundation/confkeys.def"
#undef CONF_KEY
#undef CONF_KEY_ALIAS
};

constexpr int kCount = static_cast<int>(std::size(plain));

struct Table {
  conf_key_t keys[kCount];
};

constexpr Table complete() {
  Table t{};
  for (int i = 0; i < kCount; i++) {
    t.keys[i] = plain[i];
    // A secret of -1 marks a second name; anything else is already complete.
    if (plain[i].secret >= 0) continue;
    // Searches backwards only, so a second name listed ahead of its first keeps -1 and the
    // assertion below stops the build.
    for (int j = i - 1; j >= 0; j--) {
      if (plain[j].key == plain[i].key && plain[j].secret >= 0) {
        t.keys[i].type = plain[j].type;
        t.keys[i].importance = plain[j].importance;
        t.keys[i].secret = plain[j].secret;
        break;
      }
    }
  }
  return t;
}

constexpr Table table = complete();

constexpr bool aliases_resolved() {
  for (const conf_key_t &k : table.keys) {
    if (k.secret < 0) return false;
  }
  return true;
}
static_assert(aliases_resolved(), "every second name follows its key's first name");

}  // namespace

extern "C" {

const conf_key_t *const conf_keys = table.keys;
const int conf_keys_count = kCount;

}  // extern "C"
