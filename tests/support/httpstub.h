// The HTTP service the tests of the external services talk to: tests/support/httpstub.py, run by
// Debian's Python on 127.0.0.1, steered by its arguments (see the script), with every request it
// received as Python's own decoders understood it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

namespace kyt::test {

// One request as the stub recorded it.
struct StubRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> args;  // query values, decoded to bytes
  bool has_body = false;
  bool body_ok = false;  // the body parsed as JSON
  // Members by path ("qe.MESSAGE"): "s:" and the bytes of a text (code points up to 0xFF), "u:"
  // and the UTF-8 of one holding more, "i:" and an integer's decimal text, "o:" and other JSON.
  std::map<std::string, std::string> members;
  std::string text(const std::string &member) const {
    auto it = members.find(member);
    return it == members.end() ? std::string("<absent>") : it->second;
  }
};

class HttpStub {
 public:
  // `args` as the script takes them; the stub records into a file of its own.
  explicit HttpStub(const std::vector<std::string> &args = {});
  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every request recorded so far, in arrival order.
  std::vector<StubRequest> requests() const;
  // The requests to one path.
  std::vector<StubRequest> requests(const std::string &path) const;
  // Polls until `n` requests to `path` were recorded (the tests' deadline).
  bool wait_requests(const std::string &path, size_t n) const;

 private:
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  int port_ = -1;
};

}  // namespace kyt::test
