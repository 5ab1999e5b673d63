// The passes of a connection state machine as its instance logged them ("enter with csm at ...
// in state N (NAME) flags ..."): the states they began in, and checks on their order.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace kyt::test {

// The states the passes of `lines` (the instance's "enter with csm at" lines, oldest first) began
// in; repeats of one state folded unless `fold` is false (one per pass).
inline std::vector<std::string> csm_pass_states(const std::vector<std::string> &lines,
                                                bool fold = true) {
  std::vector<std::string> out;
  for (const std::string &line : lines) {
    const size_t at = line.find(") flags", line.find(" in state "));
    const size_t open = line.rfind('(', at);
    if (at == std::string::npos || open == std::string::npos) continue;
    std::string name = line.substr(open + 1, at - open - 1);
    if (!fold || out.empty() || out.back() != name) out.push_back(std::move(name));
  }
  return out;
}

// Whether `wanted` occurs in `seen` in this order, other states between allowed.
inline bool in_order(const std::vector<std::string> &seen, const std::vector<std::string> &wanted) {
  auto it = seen.begin();
  for (const std::string &w : wanted) {
    it = std::find(it, seen.end(), w);
    if (it == seen.end()) return false;
    ++it;
  }
  return true;
}

// The states joined by blanks, for a failure message.
inline std::string joined(const std::vector<std::string> &states) {
  std::string s;
  for (const std::string &x : states) s += x + " ";
  return s;
}

}  // namespace kyt::test
