#include "foundation/ssl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include <kyt/memory.h>
#include "foundation/deadline.h"
#include "foundation/dirs.h"
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/tcp.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"

namespace {

std::atomic<int> handshake_waits{10};
std::atomic<int> handshake_wait_ms{1000};

// Why the thread's last ssl_new failed (ssl_last_error).
thread_local char last_failure[200] = "";

void note_failure(const char *text, const char *detail = nullptr) {
  std::snprintf(last_failure, sizeof last_failure, detail ? "%s: %s" : "%s", text, detail);
}

// The handshake's failure as an operator reads it; before report_error takes the library's
// queue. A certificate the check refused says why, whatever the library queued about it.
void note_handshake_failure(SSL *ssl, int ret, bool timed_out, bool stopped) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return note_failure("TLS verify failed", X509_verify_cert_error_string(verify));
  }
  if (stopped) return note_failure("TLS handshake stopped");
  if (timed_out) return note_failure("TLS handshake timed out");
  if (const unsigned long e = ERR_peek_error()) {
    const char *reason = ERR_reason_error_string(e);
    return note_failure("TLS handshake failed", reason ? reason : "library error");
  }
  if (SSL_get_error(ssl, ret) == SSL_ERROR_SYSCALL && errno > 0) {
    return note_failure("TLS handshake failed", tcp_strerror(errno));
  }
  note_failure("TLS handshake failed", "connection closed by peer");
}

// Guards the CA stores of every context: a reload swaps a store in while sessions of the context
// start in other threads, each taking a reference of its own.
std::mutex ca_stores;

// The socket layer of every session: the library's own, except that it never waits (the I/O
// handle's deadlines hold whatever the descriptor's blocking mode) and never raises SIGPIPE
// (a peer that is gone gives EPIPE).
int socket_write(BIO *bio, const char *in, int n) {
  if (!in || n <= 0) return 0;
  errno = 0;
  const ssize_t w = send(static_cast<int>(BIO_get_fd(bio, nullptr)), in, static_cast<size_t>(n),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
  BIO_clear_retry_flags(bio);
  if (w <= 0 && BIO_sock_should_retry(static_cast<int>(w))) BIO_set_retry_write(bio);
  return static_cast<int>(w);
}

int socket_read(BIO *bio, char *out, int n) {
  if (!out || n <= 0) return 0;
  errno = 0;
  const ssize_t r =
      recv(static_cast<int>(BIO_get_fd(bio, nullptr)), out, static_cast<size_t>(n), MSG_DONTWAIT);
  BIO_clear_retry_flags(bio);
  if (r <= 0) {
    if (BIO_sock_should_retry(static_cast<int>(r))) {
      BIO_set_retry_read(bio);
    } else if (r == 0) {
      BIO_set_flags(bio, BIO_FLAGS_IN_EOF);  // the library tells a truncated session by it
    }
  }
  return static_cast<int>(r);
}

int socket_puts(BIO *bio, const char *text) {
  return socket_write(bio, text, static_cast<int>(std::strlen(text)));
}

const BIO_METHOD *socket_method() {
  static const BIO_METHOD *const method = [] {
    const BIO_METHOD *lib = BIO_s_socket();
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "kyt socket");
    if (!m) return lib;  // no memory for it: the library's own, which may wait and signal
    BIO_meth_set_write(m, socket_write);
    BIO_meth_set_read(m, socket_read);
    BIO_meth_set_puts(m, socket_puts);
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(lib));
    BIO_meth_set_create(m, BIO_meth_get_create(lib));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(lib));
    return static_cast<const BIO_METHOD *>(m);
  }();
  return method;
}

// Attaches the descriptor through the socket layer above; 1 on success, like SSL_set_fd.
int attach_descriptor(SSL *ssl, int fd) {
  BIO *bio = BIO_new(socket_method());
  if (!bio) return 0;
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl, bio, bio);
  return 1;
}

// The kernel's generator is as unpredictable as the library's; it stands in when the library
// cannot deliver, so no caller ever gets a guessable value.
void kernel_random(unsigned char *p, size_t n) {
  while (n > 0) {
    const ssize_t r = getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no source of randomness left: refuse to hand out predictable numbers
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
}

void library_start() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                         OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                     nullptr);
  });
}

// One line per queued library error.
void log_error_stack(int level, const char *caller) {
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    xlog(level, "%s: %s\n", caller, text);
  }
}

// Why a library call on a session failed: through the repeated-message summaries, so that a peer
// failing over and over costs a few lines.
void report_error(const char *caller, SSL *ssl, int ret) {
  const int saved_errno = errno;
  const int kind = SSL_get_error(ssl, ret);
  xlog(XLOG_DEBUG2, "%s: SSL_get_error(%d) returned %d\n", caller, ret, kind);
  if (ret == 0 && kind == SSL_ERROR_ZERO_RETURN) {
    xlog(XLOG_DEBUG2, "%s: rc == SSL_ERROR_ZERO_RETURN, nothing more to report\n", caller);
    return;
  }
  auto summary = [&](const char *error_text) {
    kyt::StackVbuf<384> line(caller);
    line.append(": rc=");
    vbuf_appendint(line.get(), kind);
    line.append(" ret=");
    vbuf_appendint(line.get(), ret);
    if (saved_errno > 0) {
      line.append(" errno=");
      vbuf_appendint(line.get(), saved_errno);
    }
    if (error_text) {
      line.append(" error=");
      line.append(error_text);
    }
    periodic_entry(nullptr, XLOG_GENERAL, line.get());
  };
  bool queued = false;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    queued = true;
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    summary(text);
  }
  if (queued) return;
  if (ret == 0 && kind == SSL_ERROR_SYSCALL) {
    xlog(XLOG_DEBUG2, "%s: ignoring SSL_ERROR_SYSCALL\n", caller);
  } else {
    summary(nullptr);
  }
}

int verify_callback(int ok, X509_STORE_CTX *store) {
  if (!ok) {
    char subject[256] = "";
    X509 *cert = X509_STORE_CTX_get_current_cert(store);
    if (cert) X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    const int err = X509_STORE_CTX_get_error(store);
    xlog(XLOG_DEBUG2, "%s: verify error:num=%d:%s:depth=%d:%s\n", __func__, err,
         X509_verify_cert_error_string(err), X509_STORE_CTX_get_error_depth(store), subject);
  }
  return ok;
}

// Hands the configured pass phrase to the library; with none configured the answer is "no pass
// phrase", never a prompt on a terminal the daemon does not have.
int passphrase_callback(char *buf, int size, int, void *userdata) {
  const char *pass = static_cast<const char *>(userdata);
  if (!pass || size <= 0) return 0;
  const int len = static_cast<int>(strnlen(pass, static_cast<size_t>(size - 1)));
  std::memcpy(buf, pass, static_cast<size_t>(len));
  buf[len] = '\0';
  return len;
}

// The library works out a certificate's extensions on its first use and keeps them; sessions in
// several threads must not race on that first use of a certificate they share. A context's
// certificates (its own, its chain, its CA bundle) are worked out while one thread alone holds
// them.
void settle(X509 *cert) {
  if (cert) X509_check_purpose(cert, -1, 0);
}

void settle(X509_STORE *store) {
  STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); i++) {
    settle(X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)));
  }
}

// A store holding exactly the certificates of the bundle, or none.
X509_STORE *load_store(const char *path) {
  X509_STORE *store = X509_STORE_new();
  if (!store || X509_STORE_load_file(store, path) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  settle(store);
  return store;
}

bool load_ca_bundle(sslinfo_t *info, const std::string &path) {
  xlog(XLOG_DEBUG2, "%s: load root bundle from `%s'\n", __func__, path.c_str());
  struct stat st;
  X509_STORE *store = stat(path.c_str(), &st) == 0 ? load_store(path.c_str()) : nullptr;
  // The context's own store gets the bundle too: it completes the chain this end presents.
  if (!store || SSL_CTX_load_verify_locations(info->sslctx, path.c_str(), nullptr) != 1) {
    X509_STORE_free(store);
    xlog(XLOG_ERROR, "%s: SSL_CTX_load_verify_locations `%s' failed\n", __func__, path.c_str());
    log_error_stack(XLOG_ERROR, __func__);
    return false;
  }
  settle(SSL_CTX_get_cert_store(info->sslctx));
  SSL_CTX_set_verify(info->sslctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     verify_callback);
  info->castore = store;
  info->current = st.st_mtime;
  info->caname = xstrdup(path.c_str());
  return true;
}

// A changed CA bundle is loaded again by the next session that starts, into a fresh store that
// replaces the old one whole: a CA taken out of the bundle is trusted no more. Sessions of one
// context start in many threads: `current` is read and written atomically, the store is swapped
// under ca_stores, and two sessions that start together may both load the file.
void reload_ca_bundle(sslinfo_t *info) {
  if (!info->caname) return;
  struct stat st;
  if (stat(info->caname, &st) != 0) return;
  std::atomic_ref<time_t> current(info->current);
  if (st.st_mtime <= current.load(std::memory_order_relaxed)) return;
  xlog(XLOG_DEBUG, "%s: SSL_CTX_load_verify_locations reloading `%s'\n", __func__, info->caname);
  X509_STORE *store = load_store(info->caname);
  if (!store) {
    xlog(XLOG_ERROR, "%s: SSL_CTX_load_verify_locations `%s' failed\n", __func__, info->caname);
    log_error_stack(XLOG_ERROR, __func__);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(ca_stores);
    std::swap(info->castore, store);
  }
  X509_STORE_free(store);  // sessions that use the old one hold references of their own
  current.store(st.st_mtime, std::memory_order_relaxed);
}

// The context's CA store for a new session, with a reference of its own; none without a bundle.
X509_STORE *session_store(sslinfo_t *info) {
  std::lock_guard<std::mutex> guard(ca_stores);
  if (info->castore) X509_STORE_up_ref(info->castore);
  return info->castore;
}

void ensure_entropy() {
  if (RAND_status() == 1) return;
  for (const char *file : {"/var/adm/wtmpx", "/var/adm/messages"}) {
    RAND_load_file(file, 20000);
    if (RAND_status() == 1) return;
  }
  const pid_t pid = getpid();
  RAND_add(&pid, sizeof pid, 0.0);
  if (RAND_status() == 1) return;
  struct timespec now;
  xgetsystime2(&now);
  RAND_add(&now, sizeof now, 0.0);
  if (RAND_status() == 1) return;
  xlog(XLOG_ERROR, "%s: Entropy is missing...\n", __func__);
}

bool is_numeric_address(const char *host) {
  unsigned char addr[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

// How an outgoing session checks its server.
bool set_server_check(SSL *ssl, const sslinfo_t *info, const char *host) {
  if (info->no_verify) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return true;
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, verify_callback);
  // A chain that checks out proves nothing without a name to hold it against: any certificate
  // of a trusted CA would do.
  if (!host || !*host) {
    xlog(XLOG_ERROR, "%s: no host name to check the server's certificate against\n", __func__);
    return false;
  }
  if (is_numeric_address(host)) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(ssl, host) == 1;
}

enum class Handshake { kDone, kFailed, kNoPeer };

// Runs the handshake on a non-blocking descriptor within one span of time (`waits` slices of
// `wait_ms`), however many segments the peer's messages come in: waits of at most one slice for
// the peer, each followed by one handshake step when the peer sent something (a client speaks
// first, so its first step needs no wait). After a slice that brought nothing, and after a step
// that needs more from the peer, the stop check may end it.
Handshake handshake(SSL *ssl, int fd, bool outgoing, kyt_func_stop_t stopfunc, void *obj) {
  const long wait_ms = handshake_wait_ms.load(std::memory_order_relaxed);
  const long total_ms = handshake_waits.load(std::memory_order_relaxed) * wait_ms;
  deadline_t end;
  deadline_init_usecs(total_ms / 1000, (total_ms % 1000) * 1000, &end);
  bool started = false;
  bool for_writing = false;
  bool timed_out = false, stopped = false;
  int last = -1;
  bool step_now = outgoing;
  for (;;) {
    if (!step_now) {
      struct timeval left;
      if (deadline_remains(&end, &left) < 0) {
        timed_out = true;
        break;
      }
      const long slice_ms =
          std::min(wait_ms, static_cast<long>(left.tv_sec) * 1000 + (left.tv_usec + 999) / 1000);
      const int rc = io_poll(fd, for_writing ? 1 : 0, static_cast<int>(slice_ms / 1000),
                             static_cast<int>(slice_ms % 1000) * 1000);
      if (rc == 0) {
        if (stopfunc && stopfunc(obj)) {
          stopped = true;
          break;
        }
        continue;
      }
    }
    step_now = false;
    started = true;
    ERR_clear_error();
    last = outgoing ? SSL_connect(ssl) : SSL_accept(ssl);
    xlog(XLOG_DEBUG2, outgoing ? "%s: SSL_connect returned %d\n" : "%s: SSL_accept returned %d\n",
         __func__, last);
    if (last == 1) return Handshake::kDone;
    const int kind = SSL_get_error(ssl, last);
    if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
      // A stop often shows as a broken connection: the stop is the cause worth naming.
      stopped = stopfunc && stopfunc(obj);
      break;
    }
    for_writing = kind == SSL_ERROR_WANT_WRITE;
    if (stopfunc && stopfunc(obj)) {
      stopped = true;
      break;
    }
  }
  if (!started) {
    note_failure("TLS handshake: the peer sent nothing");
    return Handshake::kNoPeer;
  }
  note_handshake_failure(ssl, last, timed_out, stopped);
  report_error(__func__, ssl, last);
  return Handshake::kFailed;
}

void set_version_text(SSL *ssl, vbuf_t *version) {
  if (!version) return;
  vbuf_init(version);
  vbuf_append(version, SSL_get_version(ssl));
  const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl);
  if (cipher) {
    vbuf_append(version, ": ");
    vbuf_append(version, SSL_CIPHER_get_name(cipher));
  }
  vbuf_chop(version, '\n');
}

}  // namespace

extern "C" {

sslinfo_t *ssl_init(const char *keyfile, const char *password, const char *cafile, int min_proto,
                    int no_verify) {
  xlog(XLOG_DEBUG, "%s: enter for keyfile `%s' and min proto %d\n", __func__,
       keyfile ? keyfile : "", min_proto);
  library_start();
  SSL_CTX *ctx = SSL_CTX_new(TLS_method());
  if (!ctx) {
    xlog(XLOG_DEBUG, "%s: SSL CTX failed\n", __func__);
    log_error_stack(XLOG_DEBUG, __func__);
    return nullptr;
  }
  auto info = static_cast<sslinfo_t *>(ovk_calloc(1, sizeof(sslinfo_t)));
  info->sslctx = ctx;
  info->min_proto = min_proto;
  info->no_verify = no_verify ? 1 : 0;
  SSL_CTX_set_default_passwd_cb(ctx, passphrase_callback);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  const char *caller = __func__;
  auto fail = [&]() -> sslinfo_t * {
    log_error_stack(XLOG_ERROR, caller);
    sslinfo_free(info);
    return nullptr;
  };
  if (keyfile && *keyfile) {
    const std::string path = kyt::installation_path(keyfile);
    if (SSL_CTX_use_certificate_chain_file(ctx, path.c_str()) != 1) {
      xlog(XLOG_ERROR, "%s: Read cert failed %s\n", __func__, path.c_str());
      return fail();
    }
    // The pass phrase is needed only while the key is read: the context keeps no copy.
    std::string pass = password ? password : "";
    if (password) SSL_CTX_set_default_passwd_cb_userdata(ctx, pass.data());
    const int loaded = SSL_CTX_use_PrivateKey_file(ctx, path.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    OPENSSL_cleanse(pass.data(), pass.size());
    if (loaded != 1) {
      xlog(XLOG_ERROR,
           "%s: Could not read the private key from file `%s'. Is the `RSA PRIVATE KEY' section "
           "missing?\n",
           __func__, path.c_str());
      return fail();
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
      xlog(XLOG_ERROR, "%s: Private key in file `%s' is invalid.\n", __func__, path.c_str());
      return fail();
    }
    settle(SSL_CTX_get0_certificate(ctx));
    STACK_OF(X509) *chain = nullptr;
    SSL_CTX_get0_chain_certs(ctx, &chain);
    for (int i = 0; i < sk_X509_num(chain); i++) settle(sk_X509_value(chain, i));
  }
  // A CA bundle is loaded with or without a key file: a client without a certificate of its own
  // still checks its servers against the bundle it was given.
  if (cafile && *cafile) {
    if (!load_ca_bundle(info, kyt::installation_path(cafile))) {
      sslinfo_free(info);
      return nullptr;
    }
  } else if (!info->no_verify && SSL_CTX_set_default_verify_paths(ctx) != 1) {
    xlog(XLOG_WARNING, "%s: the system's CA store could not be loaded\n", __func__);
    log_error_stack(XLOG_WARNING, __func__);
  }
  return info;
}

void sslinfo_free(sslinfo_t *sslinfo) {
  if (!sslinfo) return;
  X509_STORE_free(sslinfo->castore);
  ovk_free(sslinfo->caname);
  SSL_CTX_free(sslinfo->sslctx);
  ovk_free(sslinfo);
}

SSL *ssl_new(sslinfo_t *sslinfo, int fd, int is_outgoing, const char *host, vbuf_t *version,
             kyt_func_stop_t stopfunc, void *obj) {
  xlog(XLOG_DEBUG, "%s: enter sslinfo at %p fd %d for host `%s'\n", __func__,
       static_cast<void *>(sslinfo), fd, host ? host : "");
  if (!sslinfo || !sslinfo->sslctx) {
    xlog(XLOG_DEBUG, "%s: null ctx gives null ssl\n", __func__);
    note_failure("no TLS context");
    return nullptr;
  }
  library_start();
  ensure_entropy();
  reload_ca_bundle(sslinfo);
  ERR_clear_error();
  SSL *ssl = SSL_new(sslinfo->sslctx);
  if (!ssl) {
    note_failure("TLS session not created");
    log_error_stack(XLOG_ERROR, __func__);
    return nullptr;
  }
  const char *caller = __func__;
  auto fail = [&](const char *why = "TLS session not set up") -> SSL * {
    note_failure(why);
    log_error_stack(XLOG_DEBUG, caller);
    SSL_free(ssl);
    return nullptr;
  };
  if (X509_STORE *store = session_store(sslinfo)) SSL_set0_verify_cert_store(ssl, store);
  if (sslinfo->min_proto) SSL_set_min_proto_version(ssl, sslinfo->min_proto);
  // A write reports what went, record by record, so that one cut short by its deadline says how
  // much of it the peer has.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const int set = attach_descriptor(ssl, fd);
  xlog(XLOG_DEBUG2, "%s: SSL_set_fd returned %d\n", __func__, set);
  if (set != 1) return fail();
  if (is_outgoing) {
    if (host && *host) {
      const long rc = SSL_set_tlsext_host_name(ssl, host);
      if (rc != 1) {
        xlog(XLOG_DEBUG, "%s: SSL_set_tlsext_host_name with host `%s' returned %d\n", __func__,
             host, static_cast<int>(rc));
        return fail();
      }
    }
    if (!set_server_check(ssl, sslinfo, host)) {
      return fail(host && *host
                      ? "TLS verify failed: the host name was not accepted"
                      : "TLS verify failed: no host name to check the certificate against");
    }
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)) {
    return fail();
  }
  const Handshake result = handshake(ssl, fd, is_outgoing, stopfunc, obj);
  // The connector expects an outgoing socket as it handed it over (blocking).
  if (is_outgoing) fcntl(fd, F_SETFL, flags);
  if (result != Handshake::kDone) {
    SSL_free(ssl);
    return nullptr;
  }
  set_version_text(ssl, version);
  return ssl;
}

const char *ssl_last_error(void) { return last_failure; }

int ssl_read(SSL *ssl, void *buf, int size) {
  if (!ssl) {
    errno = EBADF;
    return 0;
  }
  ERR_clear_error();
  const int r = SSL_read(ssl, buf, size);
  if (r > 0) return r;
  const int kind = SSL_get_error(ssl, r);
  if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
    errno = EAGAIN;
    return -1;
  }
  // The peer closed the session, or it broke: either way nothing more will come.
  report_error(__func__, ssl, r);
  errno = kind == SSL_ERROR_ZERO_RETURN ? 0 : ECONNRESET;
  return 0;
}

int ssl_write(SSL *ssl, const void *buf, int size) {
  if (!ssl) {
    errno = EBADF;
    return -1;
  }
  ERR_clear_error();
  errno = 0;
  const int r = SSL_write(ssl, buf, size);
  const int saved_errno = errno;
  if (r == size) return r;
  if (r > 0) {  // the socket took some records, and then had no room
    xlog(XLOG_DEBUG2, "%s: wrote %d of %d\n", __func__, r, size);
    return r;
  }
  const int kind = SSL_get_error(ssl, r);
  if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
    xlog(XLOG_DEBUG2, "%s: SSL_get_error(%d) returned %d\n", __func__, r, kind);
    errno = EAGAIN;
    return -1;
  }
  report_error(__func__, ssl, r);
  const bool real_errno = kind == SSL_ERROR_SYSCALL && saved_errno != 0 && saved_errno != EAGAIN &&
                          saved_errno != EWOULDBLOCK && saved_errno != EINTR;
  errno = real_errno ? saved_errno : EPIPE;
  return -1;
}

int ssl_pending(SSL *ssl) { return ssl ? SSL_pending(ssl) : 0; }

void ssl_destroy(SSL *ssl) { SSL_free(ssl); }

int ssl_get_peer_cert(SSL *ssl, vbuf_t *out) {
  if (!ssl) return 0;
  X509 *cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const int ok = X509_digest(cert, EVP_sha1(), md, &n);
  X509_free(cert);
  if (ok != 1) return 0;
  vbuf_init(out);
  for (unsigned int i = 0; i < n; i++) {
    vbuf_appendbyte(out, "0123456789ABCDEF"[md[i] >> 4]);
    vbuf_appendbyte(out, "0123456789ABCDEF"[md[i] & 15]);
  }
  return 1;
}

void ssl_random_bytes(void *buf, int size) {
  if (!buf || size <= 0) return;
  library_start();
  auto p = static_cast<unsigned char *>(buf);
  if (RAND_bytes(p, size) != 1) kernel_random(p, static_cast<size_t>(size));
}

uint64_t ssl_random(void) {
  uint64_t v = 0;
  ssl_random_bytes(&v, sizeof v);
  return v;
}

void ssl_sha256_digest(const void *bytes, int count, unsigned char *out) {
  library_start();
  // Digests sit on per-message paths (throttle keys): the algorithm is fetched once and each
  // thread reuses its context, where a one-shot digest would fetch and allocate every call.
  static EVP_MD *const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct Context {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context local;
  const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  if (!md || !local.ctx || EVP_DigestInit_ex(local.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(local.ctx, bytes, n) != 1 ||
      EVP_DigestFinal_ex(local.ctx, out, nullptr) != 1) {
    EVP_Digest(bytes, n, out, nullptr, EVP_sha256(), nullptr);
  }
}

int ssl_version_by_name(const char *name) {
  if (!name) return 0;
  struct Version {
    const char *name;
    int value;
  };
  static constexpr Version versions[] = {{"SSL3", 0x300},   {"TLS", 0x301},    {"TLS1", 0x301},
                                         {"TLS1_1", 0x302}, {"TLS1_2", 0x303}, {"TLS1_3", 0x304}};
  for (const Version &v : versions) {
    if (std::strcmp(name, v.name) == 0) return v.value;
  }
  return 0;
}

void ssl_set_handshake_wait(int waits, int wait_ms) {
  handshake_waits.store(waits > 0 ? waits : 1, std::memory_order_relaxed);
  handshake_wait_ms.store(wait_ms > 0 ? wait_ms : 1, std::memory_order_relaxed);
}

}  // extern "C"
