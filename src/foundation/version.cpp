#include "foundation/version.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Build identifier and date: the compiler's date turned from "Mmm dd yyyy" into yyyymmdd.
constexpr char kBuildId[] = "1";

std::string build_date() {
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char *d = __DATE__;
  int month = static_cast<int>((strstr(months, std::string(d, 3).c_str()) - months) / 3) + 1;
  char out[32];  // room for any int the compiler cannot rule out
  snprintf(out, sizeof out, "%.4s%02d%02d", d + 7, month,
           (d[4] == ' ' ? 0 : d[4] - '0') * 10 + (d[5] - '0'));
  return out;
}

}  // namespace

extern "C" {

const char *version_getos(void) { return "Linux 64-bit, x86"; }

char *version_get(char *buffer, size_t size, const char *release) {
  if (!buffer || size == 0) return buffer;
  snprintf(buffer, size, "%s.%s/%s", release ? release : "", kBuildId, build_date().c_str());
  return buffer;
}

void version_info2(const char *product, const char *release) {
  char version[256];
  version_get(version, sizeof version, release);
  std::string banner =
      std::string(product ? product : "") + " " + version + " (" + version_getos() + ")";
  std::string row(banner.size(), '-');
  printf("%s\n%s\n%s\n", row.c_str(), banner.c_str(), row.c_str());
}

void version_info(void) { version_info2("KORVALIS", KYT_RELEASE); }

}  // extern "C"
