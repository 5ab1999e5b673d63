// Users file lines (accessuser_read_line) into one holder, and the masked form of each line as a
// parse failure shows it. Users files are written by operators, but they are often generated from
// other systems' data. Each input line is one users file line; a line may replace an earlier
// user, collide with its AUTHIP keys or stop at a faulty keyword. The masked form never holds the
// line's password where the password stood.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/vbuf.h"
#include "policy/accessload.h"
#include "policy/accesstype.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  accessuserholder_t *auh = accessuserholder_create();
  size_t start = 0;
  for (int lines = 0; start < input.size() && lines < 64; lines++) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    // The reader hands lines on as C strings: they end at a NUL.
    const std::string_view raw = input.substr(start, end - start);
    const std::string_view line = raw.substr(0, raw.find('\0'));
    start = end + 1;
    kyt::Vbuf text(line);
    accessuser_read_line(nullptr, auh, std::string(line).c_str());
    kyt::Vbuf masked;
    accessuser_mask_line(text.get(), masked.get());
    // The first two blank-separated fields: the masked form puts "***" in the second's place.
    const size_t name_end = line.find_first_of(" \t", line.find_first_not_of(" \t"));
    if (name_end != std::string_view::npos &&
        line.find_first_not_of(" \t", name_end) != std::string_view::npos) {
      const size_t pw = line.find_first_not_of(" \t", name_end);
      if (masked.view().substr(pw, 3) != "***") std::abort();
    }
  }
  accessuserholder_free(auh);
  return 0;
}
