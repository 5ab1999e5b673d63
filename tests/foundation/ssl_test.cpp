#include "foundation/ssl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "foundation/io.h"
#include "foundation/tcp.h"
#include "foundation/vbuf.h"
#include "support/hextext.h"
#include "support/logfixture.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/timing.h"
#include "support/tlscert.h"

namespace {

using kyt::test::BackgroundProcess;
using kyt::test::LoopbackListener;
using kyt::test::shared_test_pki;
using kyt::test::TestPki;

// The fingerprint as the openssl tool prints it, without colons.
std::string openssl_sha1_fingerprint(const std::string &cert) {
  const auto r =
      kyt::test::run_process({"openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha1"});
  std::string fp;
  for (size_t i = r.out.find('=') + 1; i < r.out.size(); i++) {
    if (r.out[i] != ':' && r.out[i] != '\n') fp += r.out[i];
  }
  return fp;
}

struct Context {
  explicit Context(sslinfo_t *p) : info(p) {}
  ~Context() { sslinfo_free(info); }
  Context(const Context &) = delete;
  Context &operator=(const Context &) = delete;
  sslinfo_t *info;
};

// An openssl s_client connecting to our listener; extra arguments select its certificate and
// protocol.
std::unique_ptr<BackgroundProcess> s_client(const kyt::test::TempDir &dir,
                                            const std::string &address,
                                            std::vector<std::string> extra) {
  std::vector<std::string> argv = {"openssl", "s_client", "-connect", address, "-quiet"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<BackgroundProcess>(argv, dir.file("s_client.out"));
}

std::unique_ptr<BackgroundProcess> s_client(const kyt::test::TempDir &dir,
                                            const LoopbackListener &l,
                                            std::vector<std::string> extra) {
  return s_client(dir, l.address(), std::move(extra));
}

// Accepts the s_client's connection and runs our server handshake on it.
SSL *serve_one(const LoopbackListener &l, sslinfo_t *info, vbuf_t *version = nullptr) {
  const int fd = l.accept_one();
  if (fd < 0) return nullptr;
  SSL *ssl = ssl_new(info, fd, 0, nullptr, version, nullptr, nullptr);
  if (!ssl) close(fd);
  return ssl;
}

void end_session(SSL *ssl) {
  if (!ssl) return;
  const int fd = SSL_get_fd(ssl);
  ssl_destroy(ssl);
  close(fd);
}

// An openssl s_server on a free port of the test's private loopback network, echoing every line
// reversed.
class SServer {
 public:
  SServer(const kyt::test::TempDir &dir, std::vector<std::string> extra) {
    port_ = kyt::test::free_tcp_port();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept",
                                     "127.0.0.1:" + std::to_string(port_), "-rev"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<BackgroundProcess>(argv, dir.file("s_server.out"));
    ready_ = proc_->wait_for_output("ACCEPT");
  }
  bool ready() const { return ready_; }
  std::string output() const { return proc_->output(); }
  // A connection from our side; ssl_new as client on it.
  SSL *connect(sslinfo_t *info, const char *host, vbuf_t *version = nullptr) {
    kyt::Vbuf port;
    vbuf_appendint(port.get(), port_);
    const int fd = tcp_make_connection("127.0.0.1", port.get());
    if (fd < 0) return nullptr;
    SSL *ssl = ssl_new(info, fd, 1, host, version, nullptr, nullptr);
    if (!ssl) close(fd);
    return ssl;
  }

 private:
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<BackgroundProcess> proc_;
};

// One session our client end starts with a context for a host name, and whether it should work.
struct ClientCase {
  const char *what;
  sslinfo_t *info;
  const char *host;
  bool ok;
};

// A CA bundle of the test's own, which it may change.
std::string bundle_file(const kyt::test::TempDir &dir, const std::string &ca) {
  const std::string bundle = dir.file("bundle.pem");
  kyt::test::write_file(bundle, kyt::test::read_file(ca));
  return bundle;
}

const std::vector<std::string> server_cert_args() {
  return {"-cert", shared_test_pki().server_cert, "-key", shared_test_pki().server_key};
}

TEST(Ssl, VersionNamesRandomnessAndDigest) {
  EXPECT_EQ(ssl_version_by_name("TLS1_3"), 0x304);
  EXPECT_EQ(ssl_version_by_name("TLS"), 0x301);
  EXPECT_EQ(ssl_version_by_name("tls1_2"), 0);
  EXPECT_EQ(ssl_version_by_name(nullptr), 0);
  // Not a test of quality: only that successive values differ and the whole word is filled.
  uint64_t seen_or = 0;
  uint64_t last = ssl_random();
  for (int i = 0; i < 64; i++) {
    const uint64_t v = ssl_random();
    EXPECT_NE(v, last);
    seen_or |= v;
    last = v;
  }
  EXPECT_EQ(seen_or, ~uint64_t{0});
  // FIPS 180-2, appendix B.1.
  unsigned char md[32];
  ssl_sha256_digest("abc", 3, md);
  EXPECT_EQ(kyt::test::hex_lower(std::string(reinterpret_cast<char *>(md), 32)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The thread's context again, on nothing.
  ssl_sha256_digest("", 0, md);
  EXPECT_EQ(kyt::test::hex_lower(std::string(reinterpret_cast<char *>(md), 32)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Ssl, ContextsFromKeyFiles) {
  const TestPki &p = shared_test_pki();
  kyt::test::TempDir dir;
  // A relative key file is taken under the installation directory.
  kyt::test::write_file(dir.file("relative.pem"), kyt::test::read_file(p.server));
  setenv("KYTDIR", dir.path().c_str(), 1);
  const std::string mismatched = dir.file("mismatched.pem");
  kyt::test::write_file(mismatched,
                        kyt::test::read_file(p.server_cert) + kyt::test::read_file(p.client_key));
  const std::string no_key = "Could not read the private key from file `";
  struct Case {
    const char *what;
    std::string keyfile;
    const char *password;
    std::string cafile;
    std::string error;  // "": the context is made
  } cases[] = {
      {"no key file: a client context", "", nullptr, "", ""},
      {"certificate and key", p.server, nullptr, "", ""},
      {"relative path", "relative.pem", nullptr, "", ""},
      {"encrypted key, right pass phrase", p.server_locked, TestPki::kPassphrase, "", ""},
      {"encrypted key, wrong pass phrase", p.server_locked, "wrong", "", no_key},
      {"encrypted key, no pass phrase (never a prompt)", p.server_locked, nullptr, "", no_key},
      {"key section missing", p.cert_only, nullptr, "", no_key + p.cert_only},
      {"key of another certificate", mismatched, nullptr, "", no_key + mismatched},
      {"missing key file", dir.file("absent.pem"), nullptr, "", "Read cert failed"},
      {"CA bundle", p.server, nullptr, p.ca, ""},
      {"missing CA bundle", p.server, nullptr, dir.file("absent-ca.pem"),
       "SSL_CTX_load_verify_locations `" + dir.file("absent-ca.pem") + "' failed"},
      {"CA bundle that is no certificate", p.server, nullptr, p.server_key,
       "SSL_CTX_load_verify_locations"},
  };
  kyt::test::LogFixture log;
  for (const Case &c : cases) {
    log_capture();
    Context ctx(ssl_init(c.keyfile.c_str(), c.password, c.cafile.c_str(), 0x303, 0));
    std::string errors;
    for (const std::string &line : kyt::test::captured_texts()) errors += line;
    EXPECT_EQ(ctx.info != nullptr, c.error.empty()) << c.what;
    if (!c.error.empty()) {
      EXPECT_NE(errors.find(c.error), std::string::npos) << c.what << errors;
    }
    // The pass phrase is never logged.
    EXPECT_EQ(errors.find(TestPki::kPassphrase), std::string::npos);
    if (!ctx.info) continue;
    EXPECT_EQ(errors, "") << c.what;
    EXPECT_EQ(ctx.info->min_proto, 0x303);
    EXPECT_EQ(ctx.info->caname != nullptr, !c.cafile.empty()) << c.what;
  }
  unsetenv("KYTDIR");
  EXPECT_EQ(ssl_new(nullptr, 0, 1, "localhost", nullptr, nullptr, nullptr), nullptr);
}

// Our server end against openssl s_client, reading and writing through the I/O handle.
TEST(Ssl, ServerSessionThroughTheHandle) {
  kyt::test::TempDir dir;
  LoopbackListener l;
  Context ctx(ssl_init(shared_test_pki().server.c_str(), nullptr, nullptr, 0, 0));
  ASSERT_NE(ctx.info, nullptr);
  auto client = s_client(dir, l, {});
  const int fd = l.accept_one();
  ASSERT_GE(fd, 0);
  FaxData *FD = fd_create();
  fd_fb_create(FD, fd);
  kyt::Vbuf version;
  ASSERT_EQ(fd_ssl_new(FD, ctx.info, 0, nullptr, version.get(), nullptr, nullptr), 1);
  EXPECT_EQ(version.str().rfind("TLSv1.3: TLS_", 0), 0u) << version.str();
  kyt::Vbuf fingerprint;
  vbuf_append(fingerprint.get(), "untouched");
  EXPECT_EQ(ssl_get_peer_cert(FD->ssl, fingerprint.get()), 0);  // no certificate asked for
  EXPECT_EQ(fingerprint.str(), "untouched");

  EXPECT_EQ(fd_write(FD, "from the server\n", -1), 0);
  EXPECT_TRUE(client->wait_for_output("from the server\n"));
  client->write_input("from the client\n");
  char line[64];
  deadline_t d;
  deadline_init(20, &d);
  EXPECT_EQ(fd_read_line(FD, line, 63, &d), 15);
  EXPECT_STREQ(line, "from the client");
  // The client goes away: the read reports the connection closed.
  client.reset();
  deadline_init(20, &d);
  EXPECT_EQ(fd_read_line(FD, line, 63, &d), -2);
  fd_fb_release(FD);
  fd_free(FD);
}

// With a CA bundle a client must present a certificate the bundle vouches for.
TEST(Ssl, ServerRequiresClientCertificatesWithBundle) {
  const TestPki &p = shared_test_pki();
  kyt::test::TempDir dir;
  LoopbackListener l;
  Context ctx(ssl_init(p.server.c_str(), nullptr, p.ca.c_str(), 0, 0));
  ASSERT_NE(ctx.info, nullptr);
  struct Case {
    const char *what;
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {"no certificate", {}, false},
      {"certificate of another CA",
       {"-cert", p.other_client_cert, "-key", p.other_client_key},
       false},
      {"certificate of the bundle's CA", {"-cert", p.client_cert, "-key", p.client_key}, true},
  };
  for (const Case &c : cases) {
    auto client = s_client(dir, l, c.args);
    SSL *ssl = serve_one(l, ctx.info);
    EXPECT_EQ(ssl != nullptr, c.ok) << c.what;
    if (ssl) {
      kyt::Vbuf fingerprint;
      EXPECT_EQ(ssl_get_peer_cert(ssl, fingerprint.get()), 1);
      EXPECT_EQ(fingerprint.str(), openssl_sha1_fingerprint(p.client_cert));
      EXPECT_EQ(fingerprint.str().size(), 40u);
    }
    end_session(ssl);
  }
}

TEST(Ssl, ChangedCaBundleIsReloadedByTheNextSession) {
  const TestPki &p = shared_test_pki();
  kyt::test::TempDir dir;
  const std::string bundle = bundle_file(dir, p.ca);
  LoopbackListener l;
  Context ctx(ssl_init(p.server.c_str(), nullptr, bundle.c_str(), 0, 0));
  ASSERT_NE(ctx.info, nullptr);
  const time_t loaded = ctx.info->current;
  auto set_mtime = [&](time_t t) {
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, bundle.c_str(), times, 0), 0);
  };
  auto accepted = [&](const std::string &cert, const std::string &key) {
    auto client = s_client(dir, l, {"-cert", cert, "-key", key});
    SSL *ssl = serve_one(l, ctx.info);
    end_session(ssl);
    return ssl != nullptr;
  };
  auto other_client_accepted = [&] { return accepted(p.other_client_cert, p.other_client_key); };
  auto client_accepted = [&] { return accepted(p.client_cert, p.client_key); };
  EXPECT_FALSE(other_client_accepted());
  // New content, but a modification time no later than the one loaded: not read again.
  kyt::test::write_file(bundle, kyt::test::read_file(p.other_ca));
  set_mtime(loaded);
  EXPECT_FALSE(other_client_accepted());
  EXPECT_EQ(ctx.info->current, loaded);
  // A later modification time: the next session loads the file again.
  set_mtime(loaded + 10);
  EXPECT_TRUE(other_client_accepted());
  EXPECT_EQ(ctx.info->current, loaded + 10);
  EXPECT_FALSE(client_accepted());  // the CA taken out of the bundle is trusted no more
  // A bundle that became unloadable keeps what was loaded before.
  kyt::test::write_file(bundle, "not a certificate\n");
  set_mtime(loaded + 20);
  EXPECT_TRUE(other_client_accepted());
  EXPECT_FALSE(client_accepted());
}

TEST(Ssl, MinimumProtocolRefusesOlderPeers) {
  kyt::test::TempDir dir;
  LoopbackListener l;
  Context ctx(ssl_init(shared_test_pki().server.c_str(), nullptr, nullptr,
                       ssl_version_by_name("TLS1_3"), 0));
  ASSERT_NE(ctx.info, nullptr);
  for (const auto &[flag, ok] :
       {std::pair<const char *, bool>{"-tls1_2", false}, {"-tls1_3", true}}) {
    auto client = s_client(dir, l, {flag});
    SSL *ssl = serve_one(l, ctx.info);
    EXPECT_EQ(ssl != nullptr, ok) << flag;
    end_session(ssl);
  }
}

// A peer that connects and never speaks TLS ends the handshake after the configured waits, or
// as soon as the stop check asks, in either direction.
TEST(Ssl, SilentPeerEndsTheHandshake) {
  ssl_set_handshake_wait(5, 100);
  Context server(ssl_init(shared_test_pki().server.c_str(), nullptr, nullptr, 0, 0));
  Context client(ssl_init(nullptr, nullptr, nullptr, 0, 1));
  ASSERT_NE(server.info, nullptr);
  ASSERT_NE(client.info, nullptr);
  std::atomic<int> asked{0};
  // Counts the checks: one after each wait that brought nothing (and after a step that needs the
  // peer), so the count tells how many waits the handshake gave the peer.
  auto stop_at_once = [](void *obj) {
    static_cast<std::atomic<int> *>(obj)->fetch_add(1);
    return 1;
  };
  auto never_stop = [](void *obj) {
    static_cast<std::atomic<int> *>(obj)->fetch_add(1);
    return 0;
  };
  const struct {
    kyt_func_stop_t stop;
    int least, most;  // checks
    const char *why;
  } checks[] = {
      {nullptr, 0, 0, "without a stop check, after the waits"},
      {never_stop, 5, 6, "the peer had every one of the five waits, and no more"},
      {stop_at_once, 1, 1, "the first check ends it"},
  };
  for (const bool outgoing : {false, true}) {
    for (const auto &c : checks) {
      SCOPED_TRACE(std::string(outgoing ? "outgoing: " : "incoming: ") + c.why);
      LoopbackListener l;
      const int theirs = kyt::test::connect_loopback(l.port());
      const int ours = l.accept_one();
      ASSERT_GE(ours, 0);
      asked = 0;
      SSL *ssl = ssl_new(outgoing ? client.info : server.info, outgoing ? theirs : ours,
                         outgoing ? 1 : 0, "localhost", nullptr, c.stop, &asked);
      EXPECT_EQ(ssl, nullptr);
      EXPECT_GE(asked.load(), c.least);
      EXPECT_LE(asked.load(), c.most);
      close(theirs);
      close(ours);
    }
  }
  ssl_set_handshake_wait(10, 1000);
}

// Our client end against openssl s_server: the server is checked against the CA bundle and the
// host name, the name is sent as SNI, and lines go through the I/O handle.
TEST(Ssl, ClientChecksServerAndHostName) {
  KYT_ENTER_LOOPBACK_NAMESPACE("");
  const TestPki &p = shared_test_pki();
  kyt::test::TempDir dir;
  SServer server(dir, server_cert_args());
  ASSERT_TRUE(server.ready()) << server.output();
  Context verified(ssl_init(nullptr, nullptr, p.ca.c_str(), 0, 0));
  Context unverified(ssl_init(nullptr, nullptr, nullptr, 0, 1));
  Context other_ca(ssl_init(nullptr, nullptr, p.other_ca.c_str(), 0, 0));
  const ClientCase cases[] = {
      {"name in the certificate", verified.info, "localhost", true},
      {"address in the certificate", verified.info, "127.0.0.1", true},
      {"name not in the certificate", verified.info, "mail.example.test", false},
      {"address not in the certificate", verified.info, "127.0.0.2", false},
      {"server of another CA", other_ca.info, "localhost", false},
      {"no host name to check the certificate against", verified.info, "", false},
      {"no host name at all", verified.info, nullptr, false},
      {"verification off", unverified.info, "mail.example.test", true},
      {"verification off, no host name", unverified.info, "", true},
  };
  for (const ClientCase &c : cases) {
    SSL *ssl = server.connect(c.info, c.host);
    EXPECT_EQ(ssl != nullptr, c.ok) << c.what;
    if (ssl) {
      kyt::Vbuf fingerprint;
      EXPECT_EQ(ssl_get_peer_cert(ssl, fingerprint.get()), 1);
      EXPECT_EQ(fingerprint.str(), openssl_sha1_fingerprint(p.server_cert));
    }
    end_session(ssl);
  }

  // Through the handle: s_server -rev answers each line reversed.
  FaxData *FD = fd_create();
  SServer rev(dir, server_cert_args());
  ASSERT_TRUE(rev.ready());
  SSL *ssl = rev.connect(verified.info, "localhost");
  ASSERT_NE(ssl, nullptr);
  fd_fb_create(FD, SSL_get_fd(ssl));
  FD->ssl = ssl;
  FD->flags |= FAXDATA_TLS;
  EXPECT_TRUE(fcntl(FD->fd, F_GETFL) >= 0 && !(fcntl(FD->fd, F_GETFL) & O_NONBLOCK));
  EXPECT_EQ(fd_write(FD, "kytd\n", -1), 0);
  char line[64];
  deadline_t d;
  deadline_init(20, &d);
  EXPECT_EQ(fd_read_line(FD, line, 63, &d), 4);
  EXPECT_STREQ(line, "dtyk");
  fd_fb_release(FD);
  fd_free(FD);
}

// Without a CA bundle the server is checked against the system's CA store; the test points the
// library's store at its own CA so as not to depend on the machine's.
TEST(Ssl, ClientChecksAgainstTheSystemStoreByDefault) {
  KYT_ENTER_LOOPBACK_NAMESPACE("");
  const TestPki &p = shared_test_pki();
  kyt::test::TempDir dir;
  SServer server(dir, server_cert_args());
  ASSERT_TRUE(server.ready());
  setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  for (const auto &[store, ok] : {std::pair<std::string, bool>{p.ca, true}, {p.other_ca, false}}) {
    setenv("SSL_CERT_FILE", store.c_str(), 1);
    Context ctx(ssl_init(nullptr, nullptr, nullptr, 0, 0));
    SSL *ssl = server.connect(ctx.info, "localhost");
    EXPECT_EQ(ssl != nullptr, ok) << store;
    end_session(ssl);
  }
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
}

TEST(Ssl, ClientSendsServerNameAndCertificate) {
  KYT_ENTER_LOOPBACK_NAMESPACE("");
  const TestPki &p = shared_test_pki();
  kyt::test::TempDir dir;
  // The server aborts a handshake whose SNI is not "localhost" and asks for a client certificate
  // of its CA.
  std::vector<std::string> args = server_cert_args();
  args.insert(args.end(),
              {"-cert2", p.server_cert, "-key2", p.server_key, "-servername", "localhost",
               "-servername_fatal", "-Verify", "1", "-CAfile", p.ca, "-verify_return_error"});
  SServer server(dir, args);
  ASSERT_TRUE(server.ready()) << server.output();
  Context with_cert(ssl_init(p.client.c_str(), nullptr, nullptr, 0, 1));
  Context without_cert(ssl_init(nullptr, nullptr, nullptr, 0, 1));
  const ClientCase cases[] = {
      {"SNI and certificate", with_cert.info, "localhost", true},
      {"another SNI", with_cert.info, "other.example.test", false},
      {"no client certificate", without_cert.info, "localhost", false},
  };
  // Under TLS 1.3 the client's handshake ends before the server has checked the client's
  // certificate: one exchange shows whether the server took the session.
  auto exchange = [](SSL *ssl) {
    if (ssl_write(ssl, "x\n", 2) != 2) return false;
    char buf[8];
    int r;
    do {
      pollfd pfd = {SSL_get_fd(ssl), POLLIN, 0};
      poll(&pfd, 1, kyt::test::kDeadlineMs);
      r = ssl_read(ssl, buf, sizeof buf);
    } while (r < 0 && errno == EAGAIN);
    return r == 2;
  };
  for (const ClientCase &c : cases) {
    kyt::Vbuf version;
    SSL *ssl = server.connect(c.info, c.host, version.get());
    EXPECT_EQ(ssl && exchange(ssl), c.ok) << c.what;
    if (ssl) {
      EXPECT_EQ(version.str().rfind("TLSv1.3: ", 0), 0u) << version.str();
    }
    end_session(ssl);
  }
}

// One context serves sessions in several threads at once, while its CA bundle changes.
TEST(Ssl, ConcurrentSessionsShareOneContext) {
  const TestPki &p = shared_test_pki();
  kyt::test::TempDir dir;
  const std::string bundle = bundle_file(dir, p.ca);
  Context ctx(ssl_init(p.server.c_str(), nullptr, bundle.c_str(), 0, 0));
  ASSERT_NE(ctx.info, nullptr);
  kyt::test::write_file(bundle, kyt::test::read_file(p.ca) + kyt::test::read_file(p.other_ca));
  const timespec later[2] = {{ctx.info->current + 10, 0}, {ctx.info->current + 10, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, bundle.c_str(), later, 0), 0);
  constexpr int kThreads = 4;
  std::vector<std::unique_ptr<LoopbackListener>> listeners;
  std::vector<std::unique_ptr<kyt::test::TempDir>> dirs;
  std::vector<std::unique_ptr<BackgroundProcess>> clients;
  for (int i = 0; i < kThreads; i++) {
    listeners.push_back(std::make_unique<LoopbackListener>());
    dirs.push_back(std::make_unique<kyt::test::TempDir>());
    const bool other = i % 2;
    clients.push_back(s_client(*dirs.back(), *listeners.back(),
                               {"-cert", other ? p.other_client_cert : p.client_cert, "-key",
                                other ? p.other_client_key : p.client_key}));
  }
  std::atomic<int> sessions{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      kyt::Vbuf fingerprint;
      SSL *ssl = serve_one(*listeners[i], ctx.info);
      if (ssl && ssl_get_peer_cert(ssl, fingerprint.get()) == 1) sessions++;
      end_session(ssl);
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(sessions.load(), kThreads);
}

// Passes what a client sends on to port `to` in pieces of a few bytes with a pause after each,
// and the answers back as they come: a peer whose first flight arrives in many segments.
class SlowRelay {
 public:
  explicit SlowRelay(int to) : to_(to) {
    thread_ = std::thread([this] { run(); });
  }
  ~SlowRelay() {
    stop_ = true;
    thread_.join();
  }
  SlowRelay(const SlowRelay &) = delete;
  SlowRelay &operator=(const SlowRelay &) = delete;
  std::string address() const { return listener_.address(); }

 private:
  static constexpr int kPiece = 8;

  void run() {
    const int in = listener_.accept_one();
    const int out = in < 0 ? -1 : kyt::test::connect_loopback(to_);
    const int one = 1;
    if (out >= 0) setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    while (in >= 0 && out >= 0 && !stop_) {
      pollfd p[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      char buf[4096];
      if (p[0].revents) {
        const ssize_t r = recv(in, buf, sizeof buf, 0);
        if (r <= 0) break;
        for (ssize_t i = 0; i < r; i += kPiece) {
          send(out, buf + i, static_cast<size_t>(std::min<ssize_t>(kPiece, r - i)), MSG_NOSIGNAL);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
      if (p[1].revents) {
        const ssize_t r = recv(out, buf, sizeof buf, 0);
        if (r <= 0) break;
        send(in, buf, static_cast<size_t>(r), MSG_NOSIGNAL);
      }
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }

  LoopbackListener listener_;
  int to_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The handshake's wait is one span of time, however many segments the peer's messages come in.
TEST(Ssl, HandshakeWhosePeerSendsInManySegments) {
  kyt::test::TempDir dir;
  LoopbackListener l;
  Context ctx(ssl_init(shared_test_pki().server.c_str(), nullptr, nullptr, 0, 0));
  ASSERT_NE(ctx.info, nullptr);
  SlowRelay relay(l.port());
  auto client = s_client(dir, relay.address(), {});
  SSL *ssl = serve_one(l, ctx.info);
  EXPECT_NE(ssl, nullptr);
  end_session(ssl);
}

// Reads through a session once `ssl_read` has settled: what came within 300 ms.
int read_settled(SSL *ssl, char *buf, int size) {
  for (;;) {
    pollfd p = {SSL_get_fd(ssl), POLLIN, 0};
    const bool ready = poll(&p, 1, 300) == 1;
    const int r = ssl_read(ssl, buf, size);
    if (r >= 0 || errno != EAGAIN || !ready) return r;
  }
}

// What a read reports, by what the peer did after the handshake: "try again" while nothing came,
// "over" once the session ended, however it ended; through the handle, -1 and -2.
TEST(Ssl, ReadResultsByWhatThePeerDid) {
  const TestPki &p = shared_test_pki();
  SSL_CTX *peer_ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(peer_ctx, p.server.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(peer_ctx, p.server.c_str(), SSL_FILETYPE_PEM), 1);
  Context ours(ssl_init(nullptr, nullptr, nullptr, 0, 1));
  enum class Peer { kNothing, kData, kCloseNotify, kHangUp, kForgedRecord };
  struct Case {
    const char *what;
    Peer peer;
    int result;  // of ssl_read
    int err;     // its errno
    int handle;  // of xbreadt through the handle instead
  } cases[] = {
      {"nothing sent yet", Peer::kNothing, -1, EAGAIN, -1},
      {"data", Peer::kData, 5, -1, 5},
      {"session closed with close_notify", Peer::kCloseNotify, 0, 0, -2},
      {"connection closed without close_notify", Peer::kHangUp, 0, ECONNRESET, -2},
      {"record that does not authenticate", Peer::kForgedRecord, 0, ECONNRESET, -2},
  };
  for (const Case &c : cases) {
    for (const bool via_handle : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (via_handle ? ", through the handle" : ""));
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      std::thread peer([&, fd = sv[1]] {
        SSL *ssl = SSL_new(peer_ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
          if (c.peer == Peer::kData) SSL_write(ssl, "hello", 5);
          if (c.peer == Peer::kCloseNotify) SSL_shutdown(ssl);
          if (c.peer == Peer::kForgedRecord) {
            const char record[] =
                "\x17\x03\x03\x00\x14"
                "0123456789abcdefghij";
            send(fd, record, sizeof record - 1, MSG_NOSIGNAL);
          }
        }
        SSL_free(ssl);
        if (c.peer != Peer::kHangUp) {  // stay until our end closes
          char b;
          while (recv(fd, &b, 1, 0) > 0) {
          }
        }
        close(fd);
      });
      SSL *ssl = ssl_new(ours.info, sv[0], 1, "localhost", nullptr, nullptr, nullptr);
      ASSERT_NE(ssl, nullptr);
      FaxData *FD = fd_create();
      fd_fb_create(FD, sv[0]);
      FD->ssl = ssl;
      FD->flags |= FAXDATA_TLS;
      char buf[64];
      if (via_handle) {
        deadline_t d;
        deadline_init(3, &d);
        EXPECT_EQ(xbreadt(FD, buf, 5, &d), c.handle);
      } else {
        errno = -1;
        EXPECT_EQ(read_settled(ssl, buf, sizeof buf), c.result);
        if (c.err >= 0) {
          EXPECT_EQ(errno, c.err);
        }
      }
      fd_fb_release(FD);
      fd_free(FD);
      peer.join();
    }
  }
  SSL_CTX_free(peer_ctx);
}

}  // namespace
