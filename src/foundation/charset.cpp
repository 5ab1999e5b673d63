#include "foundation/charset.h"

#include <strings.h>

#include <cstdlib>

namespace {

struct Name {
  const char *name;
  int code;
};

constexpr Name accepted[] = {
    {"IA5", CHARSET_GSM},           {"GSM7", CHARSET_GSM},      {"GSM-7", CHARSET_GSM},
    {"8BIT", CHARSET_8BIT},         {"LATIN1", CHARSET_LATIN1}, {"LATIN-1", CHARSET_LATIN1},
    {"ISO-8859-1", CHARSET_LATIN1}, {"UCS2", CHARSET_UCS2},     {"UCS-2", CHARSET_UCS2},
    {"UTF8", CHARSET_UTF8},         {"UTF-8", CHARSET_UTF8},
};

}  // namespace

extern "C" {

const char *charset_name(int code) {
  switch (code) {
    case CHARSET_UNKNOWN:
      return "UNKNOWN";
    case CHARSET_GSM:
      return "GSM-7";
    case CHARSET_8BIT:
      return "8BIT";
    case CHARSET_LATIN1:
      return "ISO-8859-1";
    case CHARSET_UCS2:
      return "UCS2";
    case CHARSET_NUMERIC:
      return "NUMERIC";
    case CHARSET_UTF8:
      return "UTF8";
    default:
      return "Unknown";
  }
}

int charcode_parse(const char *name) {
  if (!name) return -1;
  char *end;
  const long number = std::strtol(name, &end, 0);  // the empty text is the number 0
  if (*end == '\0') return static_cast<int>(number);
  for (const Name &n : accepted) {
    if (strcasecmp(name, n.name) == 0) return n.code;
  }
  return -1;
}

}  // extern "C"
