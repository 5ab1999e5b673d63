// A DNS server for tests: dnsmasq answering from a fixed set of records on 127.0.0.1:53 of the
// test's private loopback network, logging every query so that tests can count them. Reach it
// through the system resolver after KYT_ENTER_DNS_NAMESPACE(), whose resolv.conf names only
// 127.0.0.1: no query can leave the namespace.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/process.h"

namespace kyt::test {

inline constexpr const char *kLocalhostOnly = "127.0.0.1 localhost\n::1 localhost\n";
inline constexpr const char *kLocalResolver =
    "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n";

#define KYT_ENTER_DNS_NAMESPACE() \
  KYT_ENTER_LOOPBACK_NAMESPACE(kyt::test::kLocalhostOnly, kyt::test::kLocalResolver)

class DnsServer {
 public:
  // `records` are dnsmasq options defining records ("--mx-host=a.test,mx.a.test,10",
  // "--host-record=mx.a.test,127.0.0.2,::2", "--cname=alias.test,target.test"); names under
  // "test" that no record defines do not exist. Answers carry the time to live `ttl`. The files
  // go to `dir`.
  DnsServer(const std::string &dir, const std::vector<std::string> &records, int ttl = 600);
  // Returns once nothing takes connections on the port any more, so that a server started next
  // binds it and is the one its readiness probe reaches.
  ~DnsServer();
  // True once the server takes connections (within 2 seconds of starting).
  bool ready() const { return ready_; }
  // Queries of that type ("MX", "A", "AAAA", "CNAME") for that name received so far.
  int queries(const std::string &type, const std::string &name) const;
  std::string log() const;

 private:
  std::string log_path_;
  std::unique_ptr<BackgroundProcess> process_;
  bool ready_ = false;
};

}  // namespace kyt::test
