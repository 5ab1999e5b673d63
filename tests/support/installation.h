// A test's own installation directory: KYTDIR names it, the option table and the configuration
// store are set up for it, and the configuration is read from a server.cfg written into it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/dynconf3.h"
#include "message/dorv.h"
#include "support/tempdir.h"

namespace kyt::test {

inline void open_installation(const std::string &dir) {
  dorv_init_options();
  setenv("KYTDIR", dir.c_str(), 1);
  dynconf3_init();
}
inline void open_installation(const TempDir &kytdir) { open_installation(kytdir.path()); }

// Writes server.cfg holding `text` and reads it into `conf`, discarding the one read before;
// NULL (a failed expectation) when it does not read.
inline dynconf3_t *configure_installation(const std::string &dir, dynconf3_t *&conf,
                                          const std::string &text) {
  if (conf) dynconf3_discard(conf);
  write_file(dir + "/server.cfg", text);
  conf = dynconf3_new();
  EXPECT_NE(conf, nullptr) << text;
  return conf;
}
inline dynconf3_t *configure_installation(const TempDir &kytdir, dynconf3_t *&conf,
                                          const std::string &text) {
  return configure_installation(kytdir.path(), conf, text);
}

// Discards `conf` (NULL: none), the configuration store, KYTDIR and the option table.
inline void close_installation(dynconf3_t *&conf) {
  if (conf) dynconf3_discard(conf);
  conf = nullptr;
  dynconf3_destroy();
  unsetenv("KYTDIR");
  dorv_options_shutdown();
}

}  // namespace kyt::test
