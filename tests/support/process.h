// Runs an independent program (a peer or a decoder) with the given input and collects what it
// prints. No shell is involved: arguments are passed as they are.
#pragma once

#include <string>
#include <vector>

namespace kyt::test {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when the program could not run or was killed
  std::string out;
  std::string err;
};

ProcessResult run_process(const std::vector<std::string> &argv, const std::string &input = "");

// Debian's own interpreter: the python3-* packages are importable only by it.
inline const char *kDebianPython = "/usr/bin/python3";

}  // namespace kyt::test
