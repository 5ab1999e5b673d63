// Store files as independent tools see them: Tokyo Cabinet hash and B+ tree files through tchmgr
// and tcbmgr, LevelDB databases through Python's plyvel (Debian's interpreter). Records are
// key -> value byte strings. A test spool directory with a log manager capturing WARNING and
// worse, for the store tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "message/backend.h"
#include "server/kytd.h"
#include "support/hextext.h"
#include "support/logfixture.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace kyt::test {

// In a child that run_test_child started with the role "<spool directory> <report file>": points
// the spool at that directory, writes what `run` (given the directory) reports and gives true,
// after which the test returns. False in the test's own process.
template <class Run>
bool report_as_spool_child(Run run) {
  const char *role = test_child_role();
  if (!role) return false;
  std::istringstream in(role);
  std::string dir, report_file;
  in >> dir >> report_file;
  ovk_free(spooldir);
  spooldir = xstrdup(dir.c_str());
  write_file(report_file, run(dir));
  return true;
}

// The name of a store back-end in parameterised tests' names.
inline std::string backend_name(backend_t b) {
  return b == BACKEND_TC ? "TokyoCabinet" : "LevelDB";
}
// INSTANTIATE_TEST_SUITE_P's name generator for suites over the two back-ends.
struct BackendName {
  template <typename Info>
  std::string operator()(const Info &info) const {
    return backend_name(info.param);
  }
};

using Records = std::map<std::string, std::string>;

// A tool's standard output, or the reason it failed.
inline std::string tool_output(const std::vector<std::string> &argv, const std::string &in = "") {
  const ProcessResult r = run_process(argv, in);
  return r.status == 0 ? r.out : "exit " + std::to_string(r.status) + ": " + r.err;
}

inline std::string from_hex(const std::string &hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) continue;  // the tools separate bytes by blanks
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high << 4 | v);
      high = -1;
    }
  }
  return out;
}

// The non-empty lines of a text.
inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    if (eol > pos) out.push_back(text.substr(pos, eol - pos));
    pos = eol + 1;
  }
  return out;
}

// Lines of "key TAB value" in hexadecimal, as tchmgr/tcbmgr list -pv -px print them.
inline Records parse_hex_lines(const std::string &text) {
  Records out;
  for (const std::string &line : lines_of(text)) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos)
      out[from_hex(line.substr(0, tab))] = from_hex(line.substr(tab + 1));
  }
  return out;
}

// Every record of a hash file, read by tchmgr without taking the file's lock (the store may hold
// it open meanwhile).
inline Records tc_records(const std::string &path) {
  return parse_hex_lines(tool_output({"tchmgr", "list", "-nl", "-pv", "-px", path}));
}

// Writes records into a hash file made by tchmgr (64-bit buckets, as the stores make them).
inline void tc_put(const std::string &path, const Records &records) {
  if (!std::filesystem::exists(path)) tool_output({"tchmgr", "create", "-tl", path});
  for (const auto &[key, value] : records) {
    const ProcessResult r =
        run_process({"tchmgr", "put", "-sx", path, hex_lower(key), hex_lower(value)});
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// Runs a plyvel script with `db` opened on `dir` (created when missing) and closed afterwards.
inline std::string plyvel(const std::string &dir, const std::string &script) {
  return tool_output({kDebianPython, "-c",
                      "import plyvel, sys\n"
                      "db = plyvel.DB(sys.argv[1], create_if_missing=True)\n" +
                          script + "db.close()\n",
                      dir});
}

// Every record of a LevelDB database.
inline Records ldb_records(const std::string &dir) {
  Records out;
  const std::string text = plyvel(dir, "for k, v in db:\n    print(k.hex() + '\\t' + v.hex())\n");
  return parse_hex_lines(text);
}

inline void ldb_put(const std::string &dir, const Records &records) {
  std::string script;
  for (const auto &[key, value] : records) {
    script += "db.put(bytes.fromhex('" + hex_lower(key) + "'), bytes.fromhex('" + hex_lower(value) +
              "'))\n";
  }
  EXPECT_EQ(plyvel(dir, script), "");
}

// A spool directory of its own for each test, a log manager capturing WARNING and worse.
class SpoolTest : public ::testing::Test {
 protected:
  LogFixture log;
  TempDir spool;

  void SetUp() override {
    spooldir = xstrdup(spool.path().c_str());
    log_capture();
  }
  void TearDown() override {
    captured_texts();
    ovk_free(spooldir);
    spooldir = nullptr;
  }
  std::string path(const std::string &name) const { return spool.file(name); }
  std::string ldb_dir(const std::string &name) const { return spool.file("leveldb/" + name); }
  // The names directly in the spool directory.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(spool.path())) {
      out.insert(e.path().filename());
    }
    return out;
  }
  // The lines logged at WARNING or worse since the last call.
  static std::vector<std::string> logged() {
    std::vector<std::string> out = captured_texts();
    log_capture();
    return out;
  }
  // Whether one of `lines` contains `text`.
  static bool has_line(const std::vector<std::string> &lines, const std::string &text) {
    for (const std::string &l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

}  // namespace kyt::test
