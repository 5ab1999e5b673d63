// A private temporary directory for one test, removed with everything in it afterwards.
#pragma once

#include <string>

namespace kyt::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// TMPDIR names `dir` while the object lives, and what it named before afterwards. For a child
// process that makes its fixture's directories and may end without removing them (a killed child,
// a death test run in a new process): with `dir` removed by the parent, none is left behind.
class TmpdirIn {
 public:
  explicit TmpdirIn(const std::string &dir);
  ~TmpdirIn();
  TmpdirIn(const TmpdirIn &) = delete;
  TmpdirIn &operator=(const TmpdirIn &) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

// Whole-file helpers for fixtures.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);

}  // namespace kyt::test
