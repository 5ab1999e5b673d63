// Runs an independent program (a peer or a decoder) with the given input and collects what it
// prints. No shell is involved: arguments are passed as they are.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/timing.h"

namespace kyt::test {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when the program could not run or was killed
  std::string out;
  std::string err;
};

ProcessResult run_process(const std::vector<std::string> &argv, const std::string &input = "");

// Debian's own interpreter: the python3-* packages are importable only by it.
inline const char *kDebianPython = "/usr/bin/python3";

// Makes `dir` a tmpfs of `size` (tmpfs's own text, "16k", "64m") in a private mount namespace of
// the calling process, which must be single-threaded (a forked child). "" on success, else why not
// (no root, no namespaces): the caller skips locally and fails under CI=true.
std::string tiny_tmpfs(const std::string &dir, const std::string &size);

// The current test run again in a fresh process of the test program (only this test), for what
// needs a process of its own that starts single-threaded (a private mount namespace) or that may be
// killed at any moment. A fork would not do: a thread of a library (LevelDB's compactions) may
// hold a lock at the fork that the child then waits for forever. The child finds `role` in
// test_child_role(); its standard output and error go to `output_path`. Its temporary
// directories (TMPDIR) lie in one the returned object removes: a killed child leaves none.
class BackgroundProcess;
class TempDir;
std::unique_ptr<BackgroundProcess> start_test_child(const std::string &role,
                                                    const std::string &output_path);
// In a process started by start_test_child: its role; elsewhere NULL.
const char *test_child_role();

// What a child run by run_test_child left: its exit status (-1 when it did not end in time), the
// report it wrote and what it printed.
struct TestChildReport {
  int status = -1;
  std::string report;
  std::string output;
  // The child wrote "SKIP " and why instead of a report (no root, no namespaces).
  bool skipped() const { return report.rfind("SKIP ", 0) == 0; }
};
// Runs the current test again in a fresh process (start_test_child) whose role is `role`, a blank
// and the path of the report file it is to write; waits up to `ms` milliseconds for it to end.
TestChildReport run_test_child(const std::string &role, int ms);

}  // namespace kyt::test

namespace kyt::test {

// A peer program running beside the test (a TLS or DNS server, a TLS client). Standard output and
// error go to one file that output() reads; standard input is a pipe the test writes to. The
// program is ended (SIGTERM, then SIGKILL) and reaped when the object goes.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string> &argv, const std::string &output_path);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess &) = delete;
  BackgroundProcess &operator=(const BackgroundProcess &) = delete;

  bool started() const { return pid_ > 0; }
  std::string output() const;
  // Polls the output for `text` until it appears or the tests' deadline passed (timing.h).
  bool wait_for_output(const std::string &text) const;
  void write_input(const std::string &text);
  void close_input();
  // The exit status once the program ended within `ms` milliseconds, else -1 (it keeps running).
  // A program ended by a signal gives 128 plus the signal's number.
  int wait_exit(int ms);
  // Ends the program with SIGKILL at once and reaps it.
  void kill_now();
  // A directory removed with the object, after the program was reaped.
  void own(std::unique_ptr<TempDir> dir);

 private:
  int pid_ = -1;
  int input_ = -1;
  int status_ = -1;
  std::string output_path_;
  std::unique_ptr<TempDir> owned_;
};

}  // namespace kyt::test
