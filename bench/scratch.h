// Where the benchmarks that write files put them: the temporary directory ($TMPDIR, else /tmp),
// which must not be a tmpfs for their figures to measure a disk.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/vfs.h>

#include <cstdlib>
#include <string>

namespace kyt::bench {

inline std::string temp_base() {
  const char *base = getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

// Says in the header of the output, under `key`, whether the files go to a disk or to a tmpfs
// (then `on_tmpfs` says what that means for the figures). Returns 0, for a static initialiser.
inline int say_where(const char *key, const char *on_tmpfs) {
  struct statfs fsinfo;
  if (statfs(temp_base().c_str(), &fsinfo) == 0) {
    benchmark::AddCustomContext(key,
                                fsinfo.f_type == 0x01021994 ? on_tmpfs : "disk " + temp_base());
  }
  return 0;
}

}  // namespace kyt::bench
