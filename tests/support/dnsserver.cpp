/*
 * Runs dnsmasq as a child process on loopback port 53 and learns what it was asked by reading its
 * log file back. The constructor starts it and polls with TCP connects until one succeeds; the
 * destructor polls with the same probe until connects fail. No count is held in memory, so
 * queries() depends on the logging options passed at the start.
 */
#include "support/dnsserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/tempdir.h"
#include "support/timing.h"

namespace kyt::test {

namespace {

bool takes_connections() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(53);
  const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

DnsServer::DnsServer(const std::string &dir, const std::vector<std::string> &records, int ttl)
    : log_path_(dir + "/dnsmasq.log") {
  // The machine's own dnsmasq configuration, hosts file and resolvers are shut out, so that
  // answers depend on `records` alone.
  std::vector<std::string> argv = {"dnsmasq",
                                   "--keep-in-foreground",
                                   "--conf-file=/dev/null",
                                   "--no-resolv",
                                   "--no-hosts",
                                   "--no-negcache",
                                   "--listen-address=127.0.0.1",
                                   "--bind-interfaces",
                                   "--port=53",
                                   "--user=root",
                                   "--group=root",
                                   "--pid-file=",
                                   "--local=/test/",
                                   "--local-ttl=" + std::to_string(ttl),
                                   "--log-queries",
                                   "--log-facility=" + log_path_};
  argv.insert(argv.end(), records.begin(), records.end());
  process_ = std::make_unique<BackgroundProcess>(argv, dir + "/dnsmasq.out");
  // The short circuit spares a failed start the whole wait.
  ready_ = process_->started() && eventually(takes_connections);
}

DnsServer::~DnsServer() {
  // The process must go first: while it runs the probe succeeds, and the wait below could only
  // time out.
  process_.reset();
  // The children that served TCP connections end after the server, holding its listening socket
  // until then: a probe would still get through to them, and the next server could not bind.
  eventually([] { return !takes_connections(); });
}

int DnsServer::queries(const std::string &type, const std::string &name) const {
  const std::string text = log();
  // The closing " from" ends the name, so a count for a.test leaves out a.test.example.
  const std::string needle = "query[" + type + "] " + name + " from";
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    count++;
  }
  return count;
}

std::string DnsServer::log() const { return read_file(log_path_); }

}  // namespace kyt::test
