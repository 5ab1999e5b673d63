// A running log manager writing into a private directory, on clocks that the test sets (the wall
// clock is the fake system clock while TIME_OFFSET is 0), in a time zone the test chooses.
#pragma once

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "support/clocks.h"
#include "support/tempdir.h"

namespace kyt::test {

// set_time, advance and now move the system clock; set_monotonic and advance_monotonic the
// monotonic one (summaries, profiling), as FakeClocks says.
class LogFixture : public FakeClocks {
 public:
  // `start` is the system clock's first reading (UTC seconds).
  explicit LogFixture(time_t start = 1709640000, const char *tz = "UTC")
      : FakeClocks(start), tz_(tz) {
    setenv("KYTLOGDIR", dir_.path().c_str(), 1);
    logserver_alloc();
  }
  ~LogFixture() {
    logserver_free();
    unsetenv("KYTLOGDIR");
  }
  LogFixture(const LogFixture &) = delete;
  LogFixture &operator=(const LogFixture &) = delete;

  // Applies settings the way a configuration load does.
  void apply(const foundation_settings_t &s) {
    logserver_initvalues_from(&s);
    log_setlevels_from(&s, 0, 0);
    log_update_rotate_values_from(&s);
  }

  // Applies a configuration that sets the general log level alone.
  void apply_loglevel(int level) {
    foundation_settings_t s;
    foundation_settings_init(&s);
    s.loglevel = level;
    apply(s);
  }

  const std::string &dir() const { return dir_.path(); }
  std::string path(const std::string &name) const { return dir_.file(name); }
  std::string content(const std::string &name) const { return read_file(path(name)); }
  std::vector<std::string> lines(const std::string &name) const {
    std::vector<std::string> out;
    std::ifstream in(path(name));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  ScopedTz tz_;
  TempDir dir_;
};

// Stops the running capture (log_capture) and returns its texts.
inline std::vector<std::string> captured_texts() {
  std::vector<std::string> out;
  pbuf_t *list = log_get_captured();
  for (int i = 0; i < pbuf_size(list); i++) {
    out.emplace_back(static_cast<char *>(pbuf_getat(list, i)));
  }
  pbuf_free(list);
  return out;
}

}  // namespace kyt::test
