/*
 * Runs the Python stub as a child process, learns its port from the "PORT " line it prints, and
 * afterwards reads its requests back from the record file. Nothing is cached: each query parses
 * the whole file again, so results grow as the stub writes.
 */
#include "support/httpstub.h"

#include <sstream>

#include "support/timing.h"

namespace kyt::test {

namespace {

std::string unhex(const std::string &hex) {
  std::string out;
  // Two digits make one byte, "4869" giving "Hi"; an odd last digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace

HttpStub::HttpStub(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {kDebianPython,
                                   std::string(KYT_SOURCE_DIR) + "/tests/support/httpstub.py",
                                   "--record", dir_.file("requests")};
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = std::make_unique<BackgroundProcess>(argv, dir_.file("output"));
  // On failure port_ keeps its -1, which started() reports as false.
  if (!process_->started() || !process_->wait_for_output("PORT ")) return;
  const std::string out = process_->output();
  port_ = std::stoi(out.substr(out.find("PORT ") + 5));
}

std::vector<StubRequest> HttpStub::requests() const {
  std::vector<StubRequest> all;
  std::istringstream in(read_file(dir_.file("requests")));
  std::string line;
  StubRequest r;
  bool open = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string tag, a, b;
    words >> tag >> a >> b;
    if (tag == "REQ") {
      // A fresh record, so that no argument or member of the previous request carries over.
      r = StubRequest{};
      r.method = a;
      r.path = b;
      open = true;
    } else if (tag == "ARG") {
      r.args[a] = unhex(b);
    } else if (tag == "BODY") {
      r.has_body = true;
      r.body_ok = a == "ok";
    } else if (tag == "M") {
      const std::string kind = b.substr(0, 2);
      const std::string value = b.substr(2);
      // The kind stays in front of the value: "s:4869" becomes "s:Hi", while other kinds are kept
      // as recorded.
      r.members[a] = kind == "s:" || kind == "u:" ? kind + unhex(value) : b;
    } else if (tag == "END" && open) {
      all.push_back(r);  // only whole records: the stub may be writing the next one
      open = false;
    }
  }
  return all;
}

std::vector<StubRequest> HttpStub::requests(const std::string &path) const {
  std::vector<StubRequest> some;
  for (StubRequest &r : requests()) {
    if (r.path == path) some.push_back(std::move(r));
  }
  return some;
}

bool HttpStub::wait_requests(const std::string &path, size_t n) const {
  return eventually([&] { return requests(path).size() >= n; });
}

}  // namespace kyt::test
