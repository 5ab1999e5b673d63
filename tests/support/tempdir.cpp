/*
 * Creates uniquely named directories under TMPDIR, which TmpdirIn redirects process-wide, so a
 * TempDir constructed during its lifetime lands inside the given directory.
 */
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kyt::test {

TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; mkdtemp fills in the X's in place.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kyt-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, a failed removal doesn't throw from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TmpdirIn::TmpdirIn(const std::string &dir) {
  const char *was = std::getenv("TMPDIR");
  had_ = was != nullptr;
  // Copied before setenv, which may invalidate getenv's pointer.
  if (had_) saved_ = was;
  setenv("TMPDIR", dir.c_str(), 1);
}

TmpdirIn::~TmpdirIn() {
  if (had_) {
    setenv("TMPDIR", saved_.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that can't be opened yields an empty string.
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace kyt::test
