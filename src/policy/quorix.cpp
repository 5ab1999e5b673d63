// The cluster credit link: peers, the worker's pass, the receive and the counters.
#include <dirent.h>
#include <errno.h>
#include <math.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "foundation/log.h"
#include "foundation/ssl.h"
#include "foundation/xtime.h"
#include "message/dorv.h"
#include "policy/quorix-int.h"

namespace {

// Keeps the counters of a cluster's nodes in step, sending through one nng push socket per peer
// and receiving on a single pull socket. A worker thread visits the peers once per pass, and
// peer_update picks the frame to send from a peer's state and flags. The receive callback
// authenticates a frame, then walks its fields, leaving flags, states and counters for the next
// pass to act on. Both work under the link's state_lock; pn_lock and a peer's own lock are taken
// inside it. zq_shutdown stops the worker, then the connections, before freeing anything.
std::atomic<int> g_pass_ms{1000};
std::atomic<int> g_silence_ms{5000};
std::atomic<int> g_regreet_ms{5000};
std::atomic<int> g_regreet_max_ms{60000};

// The link dorv_genquorixinfo reports; guarded so a report never meets a link being freed.
std::mutex g_report_lock;
// The first link created while none is registered; further links are not reported. zq_shutdown
// clears it before it starts tearing that link down.
quorix_t *g_report_link = nullptr;

constexpr int64_t kOfferWindowUs = 300LL * 1000000;  // how far a signed offer's time may stray

// Seconds and nanoseconds become one count of microseconds: 5 s and 2500000 ns give 5002500. The
// system clock is needed because the time in a key offer is compared with another host's.
int64_t now_us() {
  struct timespec ts;
  xgetsystime2(&ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Holds an nng mutex for a scope. These mutexes are not recursive, so a function that requires a
// lock to be held must not take it again.
struct Lock {
  explicit Lock(nng_mtx *m) : m_(m) { nng_mtx_lock(m_); }
  ~Lock() { nng_mtx_unlock(m_); }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;
  nng_mtx *m_;
};

// Takes the peer's own lock, which nests inside the link's state_lock. Calling it with the peer's
// lock already held would block forever.
void set_state(zq_peer_t *peer, int state) {
  Lock l(peer->state_lock);
  peer->state = state;
}

int get_state(zq_peer_t *peer) {
  Lock l(peer->state_lock);
  return peer->state;
}

// Field reader over one frame or one field's data; bounded by the data.
struct FieldReader {
  std::string_view data;
  size_t pos = 0;
  const char *func;
  // 1 a field was read, 0 the end, -1 malformed (logged).
  int next(int *field, std::string_view *value, size_t *start = nullptr) {
    // Only a position exactly at the end is a clean finish; one to seven bytes left over are a
    // broken header and give -1 below.
    if (pos == data.size()) return 0;
    if (data.size() - pos < 8) {
      xlog(XLOG_DEBUG, "%s: remaining data is too short\n", func);
      return -1;
    }
    uint32_t f, len;
    memcpy(&f, data.data() + pos, 4);
    memcpy(&len, data.data() + pos + 4, 4);
    // `pos` is at most the size and 8 bytes are known to be left, so the subtraction cannot wrap;
    // a length near 4 GB is therefore compared, not added. With 20 bytes left a field may hold 12.
    if (static_cast<uint64_t>(len) > data.size() - pos - 8) {
      xlog(XLOG_DEBUG, "%s: remaining field data is too short\n", func);
      return -1;
    }
    // Where the field's header begins, which scan_frame needs to know how many bytes the MAC
    // covers.
    if (start) *start = pos;
    *field = static_cast<int>(f);
    *value = data.substr(pos + 8, len);
    pos += 8 + static_cast<size_t>(len);
    return 1;
  }
};

// The text of a `me`, `peer` or `credit` field up to its zero byte, and what follows; false when
// the zero byte is missing or the text is empty or too long.
bool split_name(std::string_view data, std::string_view *name, std::string_view *rest) {
  // Looks at 256 bytes at most, so the longest name accepted is 255 bytes with its zero byte at
  // index 255.
  const size_t zero = data.substr(0, ZQ_MAX_NAME + 1).find('\0');
  if (zero == std::string_view::npos || zero == 0) return false;
  *name = data.substr(0, zero);
  *rest = data.substr(zero + 1);
  return true;
}

// The raw addresses a host stands for (numeric only: no lookup while the link's locks are held).
std::vector<std::string> host_addresses(const std::string &url, bool lookup) {
  std::vector<std::string> out;
  std::string_view hp(url);
  if (hp.substr(0, 6) == "tcp://") hp.remove_prefix(6);
  std::string host(hp.substr(0, hp.rfind(':')));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  struct addrinfo hints = {}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = lookup ? 0 : AI_NUMERICHOST;
  // A host that cannot be resolved, or a name when only numeric addresses are allowed, gives an
  // empty list; from_host then matches nothing for that peer.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (struct addrinfo *a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto *sin = reinterpret_cast<const struct sockaddr_in *>(a->ai_addr);
      out.emplace_back(reinterpret_cast<const char *>(&sin->sin_addr), 4);
    } else if (a->ai_family == AF_INET6) {
      const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(a->ai_addr);
      out.emplace_back(reinterpret_cast<const char *>(&sin6->sin6_addr), 16);
    }
  }
  freeaddrinfo(res);
  return out;
}

// An unknown remote address or another address family never matches.
bool from_host(const zq_peer_t *peer, const nng_sockaddr *remote) {
  if (!remote) return false;
  std::string addr;
  if (remote->s_family == NNG_AF_INET) {
    addr.assign(reinterpret_cast<const char *>(&remote->s_in.sa_addr), 4);
  } else if (remote->s_family == NNG_AF_INET6) {
    addr.assign(reinterpret_cast<const char *>(remote->s_in6.sa_addr), 16);
    // An IPv4 connection on an IPv6 socket shows up as ::ffff:a.b.c.d. Dropping the 12-byte prefix
    // leaves the 4 raw bytes that host_addresses stores for an IPv4 host.
    static const char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
    if (memcmp(addr.data(), mapped, 12) == 0) addr = addr.substr(12);
  } else {
    return false;
  }
  for (const std::string &a : peer->host_addrs)
    if (a == addr) return true;
  return false;
}

// URLs are compared as exact text: the same host written as a name and as a number makes two
// peers.
zq_peer_t *peer_find(quorix_t *zq, std::string_view url) {
  for (auto &p : zq->peers)
    if (p->url_info.url == url) return p.get();
  return nullptr;
}

void clear_peers_sent(quorix_t *zq) {
  for (auto &p : zq->peers) p->url_info.flags &= ~ZQ_PF_PEERS_SENT;
}

// The digest must be renewed with the key: it is how the two sides name the key, in our frames as
// the sender's digest and in the peer's confirmation as the recipient's.
void new_out_key(zq_peer_t *peer) {
  ssl_random_bytes(peer->url_info.aes_key_bytes_out, 16);
  zq_sha256(peer->url_info.aes_key_bytes_out, 16, peer->url_info.aes_digest_out);
}

// A new peer dialling `url` without blocking, or NULL (logged with the failing step).
std::unique_ptr<zq_peer_t> peer_new(quorix_t *zq, const std::string &url) {
  auto peer = std::make_unique<zq_peer_t>();
  peer->zq = zq;
  peer->url_info.url = url;
  int rv = nng_push0_open(&peer->socket);
  if (rv != 0) {
    xlog(XLOG_ERROR, "%s: func %s returned %d\n", "zq_peer_new", "nng_push0_open", rv);
    return nullptr;
  }
  // Redials start after 100 ms and back off to 1 s at most, so a peer that comes up late is
  // reached without the worker doing anything.
  nng_socket_set_ms(peer->socket, NNG_OPT_RECONNMINT, 100);
  nng_socket_set_ms(peer->socket, NNG_OPT_RECONNMAXT, 1000);
  if ((rv = nng_mtx_alloc(&peer->state_lock)) != 0) {
    xlog(XLOG_ERROR, "%s: func %s returned %d\n", "zq_peer_new", "nng_mtx_alloc state_lock", rv);
    nng_close(peer->socket);
    return nullptr;
  }
  // With NNG_FLAG_NONBLOCK the dial goes on in the background, so a peer that is down is not an
  // error here; a URL that nng cannot use still is.
  if ((rv = nng_dial(peer->socket, url.c_str(), nullptr, NNG_FLAG_NONBLOCK)) != 0) {
    xlog(XLOG_ERROR, "%s: func %s returned %d\n", "zq_peer_new", "nng_dial", rv);
    nng_close(peer->socket);
    nng_mtx_free(peer->state_lock);
    return nullptr;
  }
  new_out_key(peer.get());
  peer->regreet_ms = zq->regreet_ms;
  return peer;
}

// Closes the socket and frees the lock only; the record itself belongs to the link's list.
void peer_free(zq_peer_t *peer) {
  nng_close(peer->socket);
  if (peer->state_lock) nng_mtx_free(peer->state_lock);
}

// Decides in peer_update between encrypted and clear frames. It needs the peer's public key;
// whether an AES key has been agreed yet is tracked by separate flags.
bool encrypting(const zq_peer_t *peer) {
  return (peer->url_info.flags & ZQ_PF_TRUSTED) && peer->url_info.rsa_key_out;
}

/* ---- Writing frames ---- */

std::string info_field_data(const zq_peer_info_t &info, bool with_key, bool own) {
  // Layout: the URL, a zero byte, 4 bytes of node id, then optional nested fields.
  // update_from_field reads the same order, so the two must change together.
  std::string d = info.url;
  d.push_back('\0');
  zq_put_u32(d, info.nodeid);
  if (!with_key) return d;
  // For this node's own record the trusted flag is set only when its private key was loaded. For
  // another peer without a known key nothing is said, since the marker for having no key is
  // written about oneself only.
  const bool has_key = (info.flags & ZQ_PF_TRUSTED) && !info.rsa_key_public_pem.empty();
  if (has_key)
    zq_put_field(d, ZQ_FIELD_RSA_KEY, info.rsa_key_public_pem);
  else if (own)
    zq_put_field(d, ZQ_FIELD_I_HAVE_NO_RSA_KEY, std::string_view("\0", 1));
  return d;
}

void add_me(quorix_t *zq, std::string &msg, bool with_key) {
  zq_put_field(msg, ZQ_FIELD_ME, info_field_data(zq->url_info, with_key, true));
}

bool has_field(std::string_view msg, int field) {
  FieldReader r{msg, 0, "has_field"};
  int f;
  std::string_view v;
  while (r.next(&f, &v) == 1)
    if (f == field) return true;
  return false;
}

// zq_peer_add_peers: the other active peers, once until the list changes.
void add_peers(quorix_t *zq, zq_peer_t *peer, std::string &msg) {
  if (peer->url_info.flags & ZQ_PF_PEERS_SENT) return;
  for (auto &p : zq->peers) {
    if (p.get() == peer) continue;
    const int s = get_state(p.get());
    // Both states are reached only after something has been accepted from that peer, so peers that
    // never answered are not passed on to others.
    if (s != ZQ_PEER_STATE_GREET_BACK && s != ZQ_PEER_STATE_ACTIVE) continue;
    zq_put_field(msg, ZQ_FIELD_PEER, info_field_data(p->url_info, true, false));
  }
  peer->url_info.flags |= ZQ_PF_PEERS_SENT;
}

// Must come last, after the op byte is in place: the MAC covers the bytes that are in the frame at
// this moment, and the receiver refuses a frame with anything behind it.
void add_mac(std::string &frame, const uint8_t key[16]) {
  uint8_t mac[32];
  zq_mac(key, frame, mac);
  zq_put_field(frame, ZQ_FIELD_MAC, std::string_view(reinterpret_cast<char *>(mac), 32));
}

// The signed key offer: `aes_key` and its `signature`. False when encrypting or signing failed.
bool add_offer(quorix_t *zq, zq_peer_t *peer, std::string &msg) {
  std::string enc;
  // The AES key travels encrypted to the peer's public key, and the signature covers that
  // encrypted form, so the receiver can check the offer before it decrypts anything.
  if (zq_rsa_encrypt(peer->url_info.rsa_key_out.get(), peer->url_info.aes_key_bytes_out, 16,
                     &enc) != 0)
    return false;
  if (!zq->url_info.rsa_key_in) return false;
  const int64_t t = now_us();
  std::string sig;
  if (zq_sign(zq->url_info.rsa_key_in.get(),
              zq_signed_text(zq->url_info.url, peer->url_info.url, t, enc), &sig) != 0)
    return false;
  zq_put_field(msg, ZQ_FIELD_AES_KEY, enc);
  // The field starts with the same `t` that was signed; offer_ok reads it back to rebuild the
  // signed text, so a second reading of the clock would break the signature.
  std::string s(reinterpret_cast<const char *>(&t), 8);
  s += sig;
  zq_put_field(msg, ZQ_FIELD_SIGNATURE, s);
  return true;
}

// zq_peer_sendmsg: hands a frame to the peer's socket without blocking.
int peer_sendmsg(zq_peer_t *peer, const std::string &frame, int new_state) {
  quorix_t *zq = peer->zq;
  // Set even when the send fails, so pings are paced by attempts and not by successes.
  peer->last_sent = now_us();
  nng_msg *m = nullptr;
  int rv = nng_msg_alloc(&m, 0);
  if (rv == 0) rv = nng_msg_append(m, frame.data(), frame.size());
  if (rv == 0) rv = nng_sendmsg(peer->socket, m, NNG_FLAG_NONBLOCK);
  xlog(XLOG_QUORIX | XLOG_DEBUG2, "%s: sending %ld bytes of data to %s returned %d\n",
       "zq_peer_sendmsg", static_cast<long>(frame.size()), peer->url_info.url.c_str(), rv);
  // nng takes the message over only when the send succeeds; after a failure it is still ours to
  // free. The state and the counts stay as they were, so the next pass decides afresh.
  if (rv != 0) {
    if (m) nng_msg_free(m);
    return rv;
  }
  zq->stats.messages_sent++;
  zq->stats.bytes_sent += frame.size();
  set_state(peer, new_state);
  return 0;
}

void add_credit(zq_peer_t *peer, quorix_t *zq, int64_t now, std::string &msg);

/* zq_peer_ping: false when no ping is due; pauses a peer silent for too long. */
bool peer_ping(quorix_t *zq, zq_peer_t *peer, int64_t now) {
  // A peer never heard from has `last_received` 0 and is not paused for silence; regreet looks
  // after it. With the default of 5000 ms, the pause comes once more than 5 s have passed since
  // its last accepted `me` field.
  if (peer->last_received && now - peer->last_received > int64_t{zq->silence_ms} * 1000) {
    xlog(XLOG_QUORIX | XLOG_INFO,
         "%s: No data from node %d at %s for %ld seconds, will pause outgoing traffic to it.\n",
         "zq_peer_ping", static_cast<int>(peer->url_info.nodeid), peer->url_info.url.c_str(),
         static_cast<long>((now - peer->last_received) / 1000000));
    set_state(peer, ZQ_PEER_STATE_KELPIN);
    return false;
  }
  // A ping is due after nine tenths of a pass, 900 ms for a pass of 1000 ms. Asking for the full
  // pass would skip a turn whenever the worker woke slightly early.
  const int64_t pass = int64_t{zq->pass_ms} * 1000;
  return now - peer->last_sent >= pass - pass / 10;
}

bool waiting_state(int s) {
  return s == ZQ_PEER_STATE_KELPIN || s == ZQ_PEER_STATE_CONTACTED || s == ZQ_PEER_STATE_TERMINATED;
}

/* A peer that waits for the other side (paused, greeted without answer, or refused) is greeted
 * again after a pause that doubles up to its longest; a refused one with a fresh key. */
bool regreet(quorix_t *zq, zq_peer_t *peer, int64_t now) {
  const int s = get_state(peer);
  // Any other state means the peer is in contact or about to be greeted, so the pause falls back
  // to its first length.
  if (!waiting_state(s)) {
    peer->regreet_at = 0;
    peer->regreet_ms = zq->regreet_ms;
    return false;
  }
  // The first pass in a waiting state only sets the time; the greeting itself follows in a later
  // pass.
  if (peer->regreet_at == 0) {
    peer->regreet_at = now + peer->regreet_ms * 1000;
    return false;
  }
  if (now < peer->regreet_at) return false;
  xlog(XLOG_QUORIX | XLOG_INFO, "%s: greeting %s peer at %s again\n", "zq_peer_update",
       zq_peer_state_name(s), peer->url_info.url.c_str());
  // With the defaults the pauses run 5, 10, 20, 40 and then 60 s for as long as nothing is
  // accepted from the peer.
  peer->regreet_ms = std::min<int64_t>(peer->regreet_ms * 2, zq->regreet_max_ms);
  peer->regreet_at = now + peer->regreet_ms * 1000;
  if (s == ZQ_PEER_STATE_TERMINATED) new_out_key(peer);
  // With the key flags cleared, an encrypting peer gets a new key offer in this same pass; without
  // that, the old exchange would be taken as still valid.
  peer->url_info.flags &= ~(ZQ_PF_KEY_SENT | ZQ_PF_KEY_CONFIRMED | ZQ_PF_KEY_FAILED);
  set_state(peer, ZQ_PEER_STATE_PROSPECT);
  return true;
}

/* zq_peer_update: one worker pass for one peer. REQUIRES: state_lock held. */
void peer_update(quorix_t *zq, zq_peer_t *peer) {
  const int64_t now = now_us();
  // Runs before the state is read, because it may turn a waiting peer into PROSPECT. The flag it
  // returns also skips the silence check below: the peer's last traffic is still old, and the
  // check would pause it again before the greeting went out.
  const bool greeting_again = regreet(zq, peer, now);
  const int state = get_state(peer);
  if (state == ZQ_PEER_STATE_TERMINATED) return;
  // A silent peer is paused before any key work too: unanswered key messages would otherwise be
  // sent to it every pass, and it would never be paused.
  if (!greeting_again && state != ZQ_PEER_STATE_KELPIN && state != ZQ_PEER_STATE_TORVE &&
      !peer_ping(zq, peer, now) && get_state(peer) == ZQ_PEER_STATE_KELPIN)
    return;
  zq_peer_info_t &pi = peer->url_info;
  const bool enc = encrypting(peer);
  if (pi.rsa_key_out && (pi.flags & ZQ_PF_NO_RSA_KEY))
    xlog(XLOG_QUORIX | XLOG_DEBUG2,
         "%s: we have a public key for peer at %s, but they do not have any key themselves.\n",
         "zq_peer_update", pi.url.c_str());
  std::string m;
  int op = 0;
  int new_state = state;
  if (enc) {
    // Flag changes are gathered here and applied only if the frame is sent, so a failed send
    // leaves the confirmation or request due for the next pass.
    int set = 0, clear = 0;
    // A peer that used a key we do not know lost ours too: offer it again with the request.
    if (pi.flags & ZQ_PF_ASK_NEW_KEY) pi.flags &= ~(ZQ_PF_KEY_SENT | ZQ_PF_KEY_CONFIRMED);
    // An offer goes out once and then waits for its confirmation. If encrypting or signing fails,
    // the `me` field is still sent but the flag is not set, so the offer is tried again.
    if (!(pi.flags & ZQ_PF_KEY_CONFIRMED) && !(pi.flags & ZQ_PF_KEY_SENT)) {
      xlog(XLOG_QUORIX | XLOG_DEBUG2, "%s: have key, but not confirmed\n", "zq_peer_update");
      op = 1;
      add_me(zq, m, true);
      if (add_offer(zq, peer, m)) set |= ZQ_PF_KEY_SENT;
      new_state = ZQ_PEER_STATE_CONTACTED;
    }
    if (pi.flags & ZQ_PF_CONFIRM_KEY) {
      xlog(XLOG_QUORIX | XLOG_DEBUG2, "%s: confirming the aes key\n", "zq_peer_update");
      // Replaces op 1 when an offer is in the same frame. The offer's fields stay in front of the
      // digests: the receiver works in order and must have stored the new key before it meets that
      // key's digest.
      op = 2;
      if (!has_field(m, ZQ_FIELD_ME)) add_me(zq, m, false);
      zq_put_field(m, ZQ_FIELD_SENDER_AES_DIGEST,
                   std::string_view(reinterpret_cast<char *>(pi.aes_digest_out), 32));
      zq_put_field(m, ZQ_FIELD_RECIPIENT_AES_DIGEST,
                   std::string_view(reinterpret_cast<char *>(pi.aes_digest_in), 32));
      new_state = ZQ_PEER_STATE_ACTIVE;
      clear |= ZQ_PF_CONFIRM_KEY;
    }
    if (pi.flags & ZQ_PF_ASK_NEW_KEY) {
      xlog(XLOG_QUORIX | XLOG_DEBUG2, "%s: asking for a new AES key\n", "zq_peer_update");
      if (!has_field(m, ZQ_FIELD_ME)) add_me(zq, m, false);
      zq_put_field(m, ZQ_FIELD_REQUEST_NEW_AES_KEY, {});
      clear |= ZQ_PF_ASK_NEW_KEY;
    }
    if (!m.empty()) {
      m.insert(m.begin(), static_cast<char>(op));
      // Uses the key the peer gave us for its traffic, which shows that we could decrypt its
      // offer. The peer finds it by the recipient digest and checks with its outgoing key.
      if (op == 2) add_mac(m, pi.aes_key_bytes_in);
      if (peer_sendmsg(peer, m, new_state) == 0) pi.flags = (pi.flags | set) & ~clear;
      return;
    }
    // A paused peer may still be sent key messages, but nothing beyond them.
    if (state == ZQ_PEER_STATE_KELPIN || state == ZQ_PEER_STATE_TORVE) return;
  }
  std::string outer;
  if (enc) {
    // Encrypted traffic is held to one frame per pass here, before any work goes into building it.
    // In the clear, only the ACTIVE state waits for a ping to be due, so greetings leave at once.
    if (!peer_ping(zq, peer, now)) return;
    add_me(zq, outer, false);
    zq_put_field(outer, ZQ_FIELD_SENDER_AES_DIGEST,
                 std::string_view(reinterpret_cast<char *>(pi.aes_digest_out), 32));
    op = 3;
  }
  if (pi.flags & ZQ_PF_KEY_FAILED) {
    // Whatever was built, the answer is "invalid key", in clear.
    std::string f(1, '\4');
    add_me(zq, f, false);
    peer_sendmsg(peer, f, ZQ_PEER_STATE_TERMINATED);
    return;
  }
  switch (state) {
    case ZQ_PEER_STATE_GREET_BACK:
      add_me(zq, m, true);
      add_peers(zq, peer, m);
      new_state = ZQ_PEER_STATE_ACTIVE;
      break;
    case ZQ_PEER_STATE_ACTIVE:
      if (!enc && !peer_ping(zq, peer, now)) return;
      // A peer known to have no key of its own is not sent ours over and over in clear pings.
      add_me(zq, m, !(pi.flags & ZQ_PF_NO_RSA_KEY) || enc);
      add_peers(zq, peer, m);
      add_credit(peer, zq, now, m);
      break;
    case ZQ_PEER_STATE_PROSPECT:
      add_me(zq, m, true);
      add_peers(zq, peer, m);
      new_state = ZQ_PEER_STATE_CONTACTED;
      break;
    default:
      break;
  }
  if (m.empty()) return;
  if (op == 3) {
    const uint32_t p = static_cast<uint32_t>(m.size());
    xlog(XLOG_QUORIX | XLOG_DEBUG2, "%s: msg to encrypt has length %d\n", "zq_peer_update",
         static_cast<int>(p));
    // Leaves room for a 4-byte length and the message, rounded up to a multiple of 16 that is
    // always longer than both: 100 bytes need 104 and get 112. The stored length tells the
    // receiver where the message ends and the zero filling starts.
    std::string block((static_cast<size_t>(p) + 20) / 16 * 16, '\0');
    memcpy(block.data(), &p, 4);
    memcpy(block.data() + 4, m.data(), m.size());
    uint8_t iv[16];
    // A fresh vector for each frame, so that equal messages under one key do not encrypt to equal
    // text.
    ssl_random_bytes(iv, 16);
    std::string cipher;
    if (zq_aes_cbc(1, pi.aes_key_bytes_out, iv, block, &cipher) != 0) return;
    zq_put_field(outer, ZQ_FIELD_AES_INIT_VECTOR,
                 std::string_view(reinterpret_cast<char *>(iv), 16));
    zq_put_field(outer, ZQ_FIELD_ENCRYPTED_DATA, cipher);
    // The op byte goes in before the MAC so that the MAC covers it as well.
    outer.insert(outer.begin(), '\3');
    add_mac(outer, pi.aes_key_bytes_out);
    peer_sendmsg(peer, outer, new_state);
    return;
  }
  m.insert(m.begin(), '\0');
  peer_sendmsg(peer, m, new_state);
}

/* ---- Counters ---- */

zq_pn_flag_t &flag_for(zq_pn_entry_t &e, uint32_t nodeid) {
  // Finds or makes the record of what one peer knows about this entry. The reference is good only
  // until another flag is added to the same entry, since the vector may move its items.
  for (auto &f : e.flags)
    if (f.nodeid == nodeid) return f;
  e.flags.push_back({nodeid, 0, 0});
  return e.flags.back();
}

// A new entry starts at p 0, n 0. Adding one may move the others, so a reference must not be kept
// across a second call for the same counter.
zq_pn_entry_t &entry_for(zq_pn_t &pn, uint32_t nodeid) {
  for (auto &e : pn.entries)
    if (e.nodeid == nodeid) return e;
  pn.entries.push_back({nodeid, {}, 0, 0});
  return pn.entries.back();
}

// Counters are owned through pointers, so their addresses, and the name that records and callbacks
// point to, stay put while the list grows. Nothing here removes a counter.
zq_pn_t &pn_for(quorix_t *zq, std::string_view name) {
  auto it = zq->pn_index.find(name);
  if (it != zq->pn_index.end()) return *it->second;
  zq->pns.push_back(std::make_unique<zq_pn_t>());
  zq_pn_t *pn = zq->pns.back().get();
  pn->name.assign(name);
  zq->pn_index.emplace(pn->name, pn);
  return *pn;
}

void append_record_text(std::string &text, uint32_t nodeid, double p, double n) {
  if (log_get_xloglevel() < XLOG_INFO) return;  // the text is only for the INFO line
  char buf[128];
  snprintf(buf, sizeof buf, "%u:{ p:%.4f, n:%.4f }, ", nodeid, p, n);
  text += buf;
}

/* zq_peer_add_credit. REQUIRES: state_lock held; takes pn_lock. */
void add_credit(zq_peer_t *peer, quorix_t *zq, int64_t now, std::string &msg) {
  const uint32_t to = peer->url_info.nodeid;
  // Until a peer has told its node id there is no number to keep its flags under, so counters wait
  // for its first accepted `me`.
  if (to == 0 || !(peer->url_info.flags & ZQ_PF_TRUSTED)) return;
  const time_t sec = static_cast<time_t>(now / 1000000);
  Lock l(zq->pn_lock);
  std::string data, text;
  for (auto &pn : zq->pns) {
    data.assign(pn->name);
    data.push_back('\0');
    const size_t head = data.size();
    text.clear();
    for (auto &e : pn->entries) {
      zq_pn_flag_t &f = flag_for(e, to);
      const bool force = f.flags & 2;
      xlog(XLOG_QUORIX | XLOG_DEBUG2, "%s: pn entry nodeid %d confirmed? %s force? %s\n",
           "zq_peer_add_credit", static_cast<int>(e.nodeid), (f.flags & 1) ? "yes" : "no",
           force ? "yes" : "no");
      // An unconfirmed value is repeated at most once per second, however many passes fall into
      // it: sent in second 100, it goes again in 101 at the earliest. A forced one goes out
      // regardless.
      if (!force && ((f.flags & 1) || f.sent_at == sec)) continue;
      // One record is 24 bytes: node id, flags, `p` and `n`. Flag 1 marks an answer to something
      // received, which keeps the other side from answering it in turn.
      zq_put_u32(data, e.nodeid);
      zq_put_u32(data, force ? 1 : 0);
      data.append(reinterpret_cast<const char *>(&e.p), 8);
      data.append(reinterpret_cast<const char *>(&e.n), 8);
      xlog(XLOG_QUORIX | XLOG_DEBUG2, "%s: will send nodeid %d p %.4f n %.4f to nodeid %d\n",
           "zq_peer_add_credit", static_cast<int>(e.nodeid), e.p, e.n, static_cast<int>(to));
      f.sent_at = sec;
      f.flags &= ~2;
      append_record_text(text, e.nodeid, e.p, e.n);
    }
    // Nothing beyond the name was added, so this peer needs no news of the counter.
    if (data.size() == head) continue;
    zq_put_field(msg, ZQ_FIELD_CREDIT, data);
    zq->stats.credit_fields_sent++;
    while (!text.empty() && (text.back() == ' ' || text.back() == ',')) text.pop_back();
    xlog(XLOG_QUORIX | XLOG_INFO, "%s: Send credits to node %d: %s:{ %s }\n", "zq_peer_add_credit",
         static_cast<int>(to), pn->name.c_str(), text.c_str());
  }
}

/* zq_handle_field_credit. REQUIRES: state_lock held; takes pn_lock. */
void handle_field_credit(quorix_t *zq, zq_peer_t *sender, std::string_view data) {
  std::string_view name, rest;
  if (!split_name(data, &name, &rest)) {
    xlog(XLOG_QUORIX | XLOG_DEBUG, "%s: credit field without a bounded name ignored\n",
         "zq_handle_field_credit");
    zq->stats.refused++;
    return;
  }
  zq->stats.credit_fields_received++;
  const uint32_t from = sender->url_info.nodeid;
  Lock l(zq->pn_lock);
  // The counter is made even when none of its records is accepted below. Taking pn_lock here,
  // inside state_lock, is the order used throughout; the reverse order could deadlock.
  zq_pn_t &pn = pn_for(zq, name);
  std::string text;
  int refused = 0;
  // `off` grows only while a whole record was left, so the subtraction cannot wrap. Of 50 bytes
  // two records are read and the last 2 ignored.
  for (size_t off = 0; rest.size() - off >= 24; off += 24) {
    zq_counter_value_t r;
    uint32_t flags;
    memcpy(&r.nodeid, rest.data() + off, 4);
    memcpy(&flags, rest.data() + off + 4, 4);
    memcpy(&r.p, rest.data() + off + 8, 8);
    memcpy(&r.n, rest.data() + off + 16, 8);
    r.flags = static_cast<int>(flags);
    r.name = pn.name.c_str();
    // Values only ever grow in a merge, so an infinite one could never be replaced again, and NaN
    // compares false with everything. Such records are counted and skipped; the others in the
    // field still count.
    if (r.nodeid < 1 || r.nodeid > 8999 || !isfinite(r.p) || !isfinite(r.n) || r.p < 0 || r.n < 0) {
      refused++;
      continue;
    }
    xlog(XLOG_QUORIX | XLOG_DEBUG2, "%s: got key `%s' nodeid %d p %.4f n %.4f\n",
         "zq_handle_field_credit", r.name, static_cast<int>(r.nodeid), r.p, r.n);
    zq_pn_entry_t &e = entry_for(pn, r.nodeid);
    // If we hold p 3 and a peer sends p 5 with an equal `n`, `bits` is 1: we take 5, the other
    // peers no longer have the latest value, and this peer gets a forced record back as its
    // confirmation.
    const int bits = zq_pn_entry_merge_values(&e, &r);
    zq_pn_flag_t &f = flag_for(e, from);
    // An ordinary record from a peer already marked as confirmed means that it has not had our
    // answer, so one is forced. A record that is itself an answer gets none; otherwise two nodes
    // with equal values would answer each other forever.
    if (f.flags & 1) {
      if (r.flags & 1) {
        xlog(XLOG_QUORIX | XLOG_DEBUG2, "%s: confirmed + is_confirmation => force stays as %s\n",
             "zq_handle_field_credit", (f.flags & 2) ? "yes" : "no");
      } else {
        xlog(XLOG_QUORIX | XLOG_DEBUG2, "%s: confirmed => force: %s => yes\n",
             "zq_handle_field_credit", (f.flags & 2) ? "yes" : "no");
        f.flags |= 2;
      }
    }
    if (bits & 1) {
      xlog(XLOG_QUORIX | XLOG_DEBUG2, "%s: updated => force: %s => yes\n", "zq_handle_field_credit",
           (f.flags & 2) ? "yes" : "no");
      // The value changed, so what every peer confirmed before is out of date and all of them are
      // due to be sent the new one.
      for (auto &g : e.flags) g.flags &= ~1;
      f.flags |= 2;
    }
    // The peer sent at least what we hold, so it needs no update. With the smaller bit set it
    // still lacks something and keeps being sent our values.
    if (!(bits & 2)) f.flags |= 1;
    append_record_text(text, r.nodeid, r.p, r.n);
    // The text ends in ", ", so the mark goes in two characters before the end. Below the INFO
    // level the text is empty, which the test guards.
    if (!text.empty() && (f.flags & 1)) text.insert(text.size() - 2, " /confirmed");
    if (!text.empty() && (f.flags & 2)) text.insert(text.size() - 2, " /force");
    // Runs with state_lock and pn_lock held, so the callback must not call zq_set_counter or
    // anything else that takes them. The name it gets belongs to the counter; the record itself
    // lives only for this call.
    if ((bits & 1) && zq->counter_cb) zq->counter_cb(zq, &r);
  }
  if (refused)
    xlog(XLOG_WARNING, "%s: refused %d credit records of `%s' from node %d\n",
         "zq_handle_field_credit", refused, pn.name.c_str(), static_cast<int>(from));
  while (!text.empty() && (text.back() == ' ' || text.back() == ',')) text.pop_back();
  xlog(XLOG_QUORIX | XLOG_INFO, "%s: Merge credits from node %d: %s:{ %s }\n",
       "zq_handle_field_credit", static_cast<int>(from), pn.name.c_str(), text.c_str());
}

/* ---- Receiving ---- */

enum Trust { TRUST_NONE, TRUST_OFFER, TRUST_FULL };

// Passed down through the recursion, so the key found in the outer fields is known when the
// encrypted data is opened. The views in it point into the frame, which must outlive the walk.
struct ParseCtx {
  quorix_t *zq;
  zq_peer_t *sender;  // the authenticated sender, NULL none
  Trust trust;
  bool offer_ok;                // the frame's key offer carries a valid, fresh signature
  std::string_view signed_key;  // that offer's `aes_key` data
  uint8_t iv[16];
  zq_peer_t *key_peer;
  int depth;
};

// An answer to our greeting makes the peer ACTIVE. From any other state but ACTIVE it spoke first,
// or came back after a pause, and GREET_BACK makes the next pass answer it.
void advance_state(zq_peer_t *peer) {
  const int s = get_state(peer);
  if (s == ZQ_PEER_STATE_CONTACTED)
    set_state(peer, ZQ_PEER_STATE_ACTIVE);
  else if (s != ZQ_PEER_STATE_ACTIVE)
    set_state(peer, ZQ_PEER_STATE_GREET_BACK);
}

/* zq_peer_update_from_field: node id and key from a `me` or `peer` field's data after the URL.
 * Pinned keys are never replaced, and a key is taken only where `take_key` says. */
bool update_from_field(zq_peer_t *peer, std::string_view rest, bool take_key) {
  bool changed = false;
  zq_peer_info_t &pi = peer->url_info;
  if (rest.size() >= 4) {
    uint32_t id;
    memcpy(&id, rest.data(), 4);
    if (id != pi.nodeid) {
      // An id outside 1 to 8999 is logged and the known one kept, but the rest of the field is
      // still read.
      if (id >= 1 && id <= 8999) {
        pi.nodeid = id;
        changed = true;
        xlog(XLOG_QUORIX | XLOG_DEBUG, "%s: peer at %s has nodeid %d\n",
             "zq_peer_update_from_field", pi.url.c_str(), static_cast<int>(id));
      } else {
        xlog(XLOG_WARNING, "%s: peer at %s claims node id %u, refused\n",
             "zq_peer_update_from_field", pi.url.c_str(), id);
      }
    }
    rest.remove_prefix(4);
  } else {
    rest = {};
  }
  FieldReader r{rest, 0, "zq_peer_update_from_field"};
  int f;
  std::string_view v;
  while (r.next(&f, &v) == 1) {
    // The private text form is kept beside the parsed key because info_field_data passes it on
    // when this peer is introduced to others.
    if (f == ZQ_FIELD_RSA_KEY && take_key && !pi.rsa_key_out) {
      zq_pkey_ptr k;
      if (zq_load_public_key(v, &k) == 0) {
        pi.rsa_key_out = std::move(k);
        pi.rsa_key_public_pem.assign(v);
        pi.flags &= ~ZQ_PF_NO_RSA_KEY;
        changed = true;
      }
    } else if (f == ZQ_FIELD_I_HAVE_NO_RSA_KEY && !pi.rsa_key_out &&
               !(pi.flags & ZQ_PF_NO_RSA_KEY)) {
      xlog(XLOG_QUORIX | XLOG_DEBUG2, "%s: peer at %s has no rsa key\n",
           "zq_peer_update_from_field", pi.url.c_str());
      pi.flags |= ZQ_PF_NO_RSA_KEY;
      changed = true;
    }
  }
  // True tells the caller to let the peer list go out again, so the others learn the new id or
  // key.
  return changed;
}

// A URL that may be dialled: "tcp://", a host and a port; nothing else.
bool dialable(std::string_view url) {
  if (url.substr(0, 6) != "tcp://") return false;
  std::string addr, rsa;
  std::string hp(url.substr(6));
  if (hp.find(',') != std::string::npos) return false;
  return zq_parse_config(hp.c_str(), &addr, &rsa) == 0 && addr == hp;
}

zq_peer_t *digest_match(quorix_t *zq, std::string_view d, bool incoming) {
  // The comparison reads 32 bytes, so data of another length must be turned away first.
  if (d.size() != 32) return nullptr;
  for (auto &p : zq->peers) {
    const uint8_t *mine = incoming ? p->url_info.aes_digest_in : p->url_info.aes_digest_out;
    if (CRYPTO_memcmp(mine, d.data(), 32) == 0) return p.get();
  }
  return nullptr;
}

/* zq_parse_field_with_recursion: the fields of a frame (or of decrypted data) in order; false
 * when processing must end. REQUIRES: state_lock held. */
bool parse_fields(ParseCtx &c, std::string_view data) {
  quorix_t *zq = c.zq;
  FieldReader r{data, 0, "zq_parse_field_with_recursion"};
  int f;
  std::string_view v;
  int rc;
  // Fields take effect in the order they stand: the sender's digest picks the key and the vector
  // is stored before the encrypted data can use them.
  while ((rc = r.next(&f, &v)) == 1) {
    zq_peer_t *s = c.sender;
    switch (f) {
      case ZQ_FIELD_ME: {
        std::string_view url, rest;
        // A `me` that names anyone but the authenticated sender is ignored and does not end the
        // walk.
        if (!s || !split_name(v, &url, &rest) || url != s->url_info.url) break;
        advance_state(s);
        // This is the time peer_ping measures silence from, so a frame without a matching `me`
        // does not keep a peer from being paused.
        s->last_received = now_us();
        if (c.trust == TRUST_FULL && update_from_field(s, rest, false)) {
          clear_peers_sent(zq);
          zq_sha256(s->url_info.aes_key_bytes_in, 16, s->url_info.aes_digest_in);
        }
        break;
      }
      case ZQ_FIELD_PEER: {
        std::string_view url, rest;
        if (!s || c.trust != TRUST_FULL || !(s->url_info.flags & ZQ_PF_TRUSTED)) break;
        if (!split_name(v, &url, &rest) || url == zq->url_info.url) break;
        zq_peer_t *p = peer_find(zq, url);
        // A peer already known may gain an id, or a key where it had none; a key it has is not
        // replaced.
        if (p) {
          p->url_info.flags |= ZQ_PF_TRUSTED;
          if (update_from_field(p, rest, true)) clear_peers_sent(zq);
          break;
        }
        clear_peers_sent(zq);
        if (zq->peers.size() >= ZQ_MAX_PEERS || !dialable(url)) {
          xlog(XLOG_WARNING, "%s: peer at %.*s not added\n", "zq_parse_field_with_recursion",
               static_cast<int>(url.size()), url.data());
          break;
        }
        auto np = peer_new(zq, std::string(url));
        if (!np) break;
        np->url_info.flags |= ZQ_PF_TRUSTED;
        // Numeric addresses only, since a lookup could block while state_lock is held. A peer
        // introduced by host name therefore has no addresses, and clear frames from it are not
        // accepted.
        np->host_addrs = host_addresses(np->url_info.url, false);
        update_from_field(np.get(), rest, true);
        xlog(XLOG_QUORIX | XLOG_INFO, "%s: Peer at %s introduced by %s\n",
             "zq_parse_field_with_recursion", np->url_info.url.c_str(), s->url_info.url.c_str());
        // The list holds pointers, so `s` and `key_peer` stay valid when it grows. The newcomer is
        // greeted by the worker's next visit.
        zq->peers.push_back(std::move(np));
        break;
      }
      case ZQ_FIELD_RSA_KEY:
      case ZQ_FIELD_EMPTY:
      case ZQ_FIELD_SIGNATURE:
      case ZQ_FIELD_MAC:
        break;
      case ZQ_FIELD_AES_KEY: {
        if (!s) {
          xlog(XLOG_QUORIX | XLOG_DEBUG, "%s: got aes key from an unknown peer\n",
               "zq_parse_field_with_recursion");
          break;
        }
        // Only the offer the signature covers, not another `aes_key` beside it.
        if (!c.offer_ok || v.data() != c.signed_key.data() || v.size() != c.signed_key.size())
          break;
        std::string plain;
        if (!zq->url_info.rsa_key_in ||
            zq_rsa_decrypt(zq->url_info.rsa_key_in.get(), v, &plain) != 0) {
          // Ends the walk; the next pass can then tell the peer with an op 4 frame that its key
          // was not usable.
          s->url_info.flags |= ZQ_PF_KEY_FAILED;
          return false;
        }
        if (plain.size() < 16) {
          xlog(XLOG_WARNING, "%s: only got %d with keys, expected %d\n",
               "zq_parse_field_with_recursion", static_cast<int>(plain.size()), 16);
          break;
        }
        memcpy(s->url_info.aes_key_bytes_in, plain.data(), 16);
        zq_sha256(s->url_info.aes_key_bytes_in, 16, s->url_info.aes_digest_in);
        // The confirmation is left to the worker, which sends it as an op 2 frame keyed with the
        // key just stored.
        s->url_info.flags = (s->url_info.flags & ~ZQ_PF_KEY_FAILED) | ZQ_PF_CONFIRM_KEY;
        const uint8_t *d = s->url_info.aes_digest_in;
        xlog(XLOG_QUORIX | XLOG_INFO,
             "%s: Peer at %s will use an AES key with digest %02x%02x%02x%02x... when sending "
             "traffic to us.\n",
             "zq_parse_field_with_recursion", s->url_info.url.c_str(), d[0], d[1], d[2], d[3]);
        break;
      }
      case ZQ_FIELD_REQUEST_NEW_AES_KEY:
        if (!s) break;
        xlog(XLOG_QUORIX | XLOG_DEBUG2, "%s: must send a new AES key\n",
             "zq_parse_field_with_recursion");
        // Clearing both flags is all it takes: the worker sees a key that is neither sent nor
        // confirmed and offers it again.
        s->url_info.flags &= ~(ZQ_PF_KEY_SENT | ZQ_PF_KEY_CONFIRMED);
        break;
      case ZQ_FIELD_SENDER_AES_DIGEST: {
        if (!s || c.trust != TRUST_FULL) break;
        zq_peer_t *p = digest_match(zq, v, true);
        if (v.size() != 32)
          xlog(XLOG_QUORIX | XLOG_DEBUG, "%s: aes digest has invalid length %ld\n",
               "zq_parse_field_with_recursion", static_cast<long>(v.size()));
        // The peer names a key other than the one we hold from it, perhaps after one side
        // restarted. Nothing that follows could be decrypted, so the walk ends and a new key is
        // asked for.
        if (p != s) {
          if (v.size() == 32)
            xlog(XLOG_QUORIX | XLOG_DEBUG, "%s: aes digest did not match any known peer\n",
                 "zq_parse_field_with_recursion");
          s->url_info.flags |= ZQ_PF_ASK_NEW_KEY;
          return false;
        }
        xlog(XLOG_QUORIX | XLOG_DEBUG2, "%s: aes digest matched peer at url %s, incoming key\n",
             "zq_parse_field_with_recursion", p->url_info.url.c_str());
        advance_state(p);
        c.key_peer = p;
        break;
      }
      case ZQ_FIELD_RECIPIENT_AES_DIGEST: {
        if (!s || c.trust != TRUST_FULL) break;
        zq_peer_t *p = digest_match(zq, v, false);
        // The peer confirmed a key that is not our present one, so the present one is offered
        // again.
        if (p != s) {
          s->url_info.flags &= ~(ZQ_PF_KEY_SENT | ZQ_PF_KEY_CONFIRMED);
          return false;
        }
        p->url_info.flags |= ZQ_PF_KEY_CONFIRMED;
        advance_state(p);
        const uint8_t *d = p->url_info.aes_digest_out;
        xlog(XLOG_QUORIX | XLOG_INFO,
             "%s: Peer at %s confirmed our AES key with digest %02x%02x%02x%02x... to be used for "
             "traffic to them.\n",
             "zq_parse_field_with_recursion", p->url_info.url.c_str(), d[0], d[1], d[2], d[3]);
        break;
      }
      case ZQ_FIELD_AES_INIT_VECTOR:
        if (v.size() == 16) memcpy(c.iv, v.data(), 16);
        break;
      case ZQ_FIELD_ENCRYPTED_DATA: {
        if (!s) {
          xlog(XLOG_QUORIX | XLOG_DEBUG, "%s: encrypted data from unknown sender\n",
               "zq_parse_field_with_recursion");
          break;
        }
        // Without a digest matched earlier in the frame there is no key. The depth test keeps
        // decrypted data from holding encrypted data of its own, which limits the recursion to one
        // level.
        if (!c.key_peer || c.depth > 0) {
          xlog(XLOG_QUORIX | XLOG_DEBUG,
               "%s: encrypted data from known sender, but with unknown key\n",
               "zq_parse_field_with_recursion");
          break;
        }
        std::string plain;
        if (zq_aes_cbc(0, c.key_peer->url_info.aes_key_bytes_in, c.iv, v, &plain) != 0 ||
            plain.size() < 4)
          break;
        uint32_t p;
        memcpy(&p, plain.data(), 4);
        // Compared in 64 bits, because a length close to 4 GB plus 4 would wrap in 32. For 112
        // bytes of plain text the message may be 108 long.
        if (static_cast<uint64_t>(p) + 4 > plain.size()) {
          xlog(XLOG_WARNING, "%s: field with length %ld cannot contain %d bytes of plain text\n",
               "zq_parse_field_with_recursion", static_cast<long>(v.size()), static_cast<int>(p));
          break;
        }
        c.depth++;
        // The inner fields pass through the same walk with the same sender and trust. `plain` must
        // live until it returns, as the views point into it.
        const bool go_on = parse_fields(c, std::string_view(plain).substr(4, p));
        c.depth--;
        if (!go_on) return false;
        break;
      }
      case ZQ_FIELD_CREDIT:
        if (s && c.trust == TRUST_FULL) handle_field_credit(zq, s, v);
        break;
      default:
        xlog(XLOG_QUORIX | XLOG_DEBUG, "%s: ignoring field %d (`%s') with length %ld\n",
             "zq_parse_field_with_recursion", f, zq_field_name(f), static_cast<long>(v.size()));
        break;
    }
  }
  // False as well when a field was malformed; the fields before it have already taken effect.
  return rc == 0;
}

// What the top level of a frame names, read before anything is acted on.
struct Scan {
  std::string_view me_url;
  std::string_view aes_key, signature, sender_digest, recipient_digest;
  size_t mac_start = 0;
  std::string_view mac;
  bool has_mac = false;
  bool well_formed = false;  // every field whole, and nothing after the MAC
};

Scan scan_frame(std::string_view fields, size_t base) {
  Scan s;
  FieldReader r{fields, 0, "zq_read_cb"};
  int f;
  std::string_view v;
  size_t start;
  int rc;
  while ((rc = r.next(&f, &v, &start)) == 1) {
    // Returns with `well_formed` still false, so mac_ok refuses the frame.
    if (s.has_mac) return s;  // the MAC closes the frame: nothing may follow it
    std::string_view url, rest;
    switch (f) {
      case ZQ_FIELD_ME:
        // The first usable `me` counts here, while for the key, signature and digests below it is
        // the last one.
        if (s.me_url.empty() && split_name(v, &url, &rest)) s.me_url = url;
        break;
      case ZQ_FIELD_AES_KEY:
        s.aes_key = v;
        break;
      case ZQ_FIELD_SIGNATURE:
        s.signature = v;
        break;
      case ZQ_FIELD_SENDER_AES_DIGEST:
        s.sender_digest = v;
        break;
      case ZQ_FIELD_RECIPIENT_AES_DIGEST:
        s.recipient_digest = v;
        break;
      case ZQ_FIELD_MAC:
        s.mac = v;
        s.has_mac = true;
        // Offsets in `fields` start after the op byte, so `base` 1 is added to get one in the
        // whole frame: a MAC field at 100 starts at 101, and the MAC covers bytes 0 to 100.
        s.mac_start = base + start;
        break;
      default:
        break;
    }
  }
  s.well_formed = rc == 0;
  return s;
}

bool mac_ok(std::string_view frame, const Scan &s, const uint8_t key[16]) {
  // The length is checked before 32 bytes are compared. CRYPTO_memcmp takes the same time wherever
  // the first difference lies.
  if (!s.well_formed || s.mac.size() != 32) return false;
  uint8_t mac[32];
  zq_mac(key, frame.substr(0, s.mac_start), mac);
  return CRYPTO_memcmp(mac, s.mac.data(), 32) == 0;
}

// A signed, fresh key offer from `peer` in this frame; takes its time as the newest.
bool offer_ok(quorix_t *zq, zq_peer_t *peer, const Scan &s) {
  if (s.aes_key.empty() || s.signature.size() <= 8 || !peer->url_info.rsa_key_out) return false;
  int64_t t;
  memcpy(&t, s.signature.data(), 8);
  const int64_t now = now_us();
  // An offer must be newer than the last one taken and within 300 s of our clock either way, so
  // the clocks of two hosts may differ by less than five minutes. The same offer sent twice fails
  // the first test.
  if (t <= peer->last_offer_time || t < now - kOfferWindowUs || t > now + kOfferWindowUs) {
    xlog(XLOG_QUORIX | XLOG_INFO, "%s: stale or replayed key offer from %s refused\n", "zq_read_cb",
         peer->url_info.url.c_str());
    return false;
  }
  // The peer's URL comes first because it is the sender here, the mirror image of add_offer, which
  // puts its own first.
  if (zq_verify(peer->url_info.rsa_key_out.get(),
                zq_signed_text(peer->url_info.url, zq->url_info.url, t, s.aes_key),
                s.signature.substr(8)) != 0) {
    xlog(XLOG_QUORIX | XLOG_INFO, "%s: key offer from %s with a bad signature refused\n",
         "zq_read_cb", peer->url_info.url.c_str());
    return false;
  }
  // Stored only once the signature holds; otherwise a made-up time in the future would shut out
  // the peer's real offers.
  peer->last_offer_time = t;
  return true;
}

/* The frame's authenticated sender and how far it is trusted. REQUIRES: state_lock held. */
Trust authenticate(quorix_t *zq, int op, std::string_view frame, const Scan &s,
                   const nng_sockaddr *remote, zq_peer_t **sender, bool *offer) {
  *sender = nullptr;
  *offer = false;
  zq_peer_t *me = s.me_url.empty() ? nullptr : peer_find(zq, s.me_url);
  switch (op) {
    case 0:
      // Clear frames count only for a peer whose key we do not have, and only from one of its
      // host's addresses. Once a key is known, op 0 from that peer is refused.
      if (me && !me->url_info.rsa_key_out && from_host(me, remote)) {
        *sender = me;
        return TRUST_FULL;
      }
      return TRUST_NONE;
    case 1:
      // An offer proves who signed it but gives a lower trust, under which node ids, introduced
      // peers, digests and credits are not taken.
      if (me && offer_ok(zq, me, s)) {
        *sender = me;
        *offer = true;
        return TRUST_OFFER;
      }
      return TRUST_NONE;
    case 2: {
      // The recipient's digest names the key we gave out, so the peer is found by the key and not
      // by the URL it claims.
      zq_peer_t *p = digest_match(zq, s.recipient_digest, false);
      if (!p || !mac_ok(frame, s, p->url_info.aes_key_bytes_out)) return TRUST_NONE;
      // A `me` naming another known peer contradicts the key, and the frame is refused. A URL that
      // is not known is let through here and ignored later, when parse_fields compares it with the
      // sender's.
      if (me && me != p) return TRUST_NONE;
      *sender = p;
      *offer = !s.aes_key.empty() && offer_ok(zq, p, s);
      return TRUST_FULL;
    }
    case 3: {
      // The sender's digest names the key we received from that peer, and the same key checks the
      // MAC.
      zq_peer_t *p = digest_match(zq, s.sender_digest, true);
      if (!p || !mac_ok(frame, s, p->url_info.aes_key_bytes_in)) return TRUST_NONE;
      if (me && me != p) return TRUST_NONE;
      *sender = p;
      return TRUST_FULL;
    }
    default:
      return TRUST_NONE;
  }
}

/* One received frame. REQUIRES: state_lock held. */
void handle_locked(quorix_t *zq, std::string_view frame, const nng_sockaddr *remote) {
  // An empty frame gets op -1, is counted as received and then dropped without being counted as
  // refused.
  const int op = frame.empty() ? -1 : static_cast<uint8_t>(frame[0]);
  xlog(XLOG_QUORIX | XLOG_DEBUG2, "%s: got %ld bytes with protocol op %d\n", "zq_read_cb",
       static_cast<long>(frame.size()), op);
  zq->stats.frames_received++;
  if (frame.empty()) return;
  if (op > 4) {
    xlog(XLOG_WARNING, "%s: got unsupported protocol op %d\n", "zq_read_cb", op);
    zq->stats.refused++;
    return;
  }
  const std::string_view fields = frame.substr(1);
  // Only reads: nothing is changed until authenticate has named a sender from what the scan found.
  const Scan s = scan_frame(fields, 1);
  if (op == 4) {
    zq_peer_t *p = s.me_url.empty() ? nullptr : peer_find(zq, s.me_url);
    // Nobody who cannot read our key can prove who they are: the refusal counts from the peer's
    // own host only, and the peer is greeted again with a fresh key after a pause.
    if (p && !from_host(p, remote)) p = nullptr;
    xlog(XLOG_WARNING, "%s: got 'invalid key' from sender at %p with url `%s'\n", "zq_read_cb",
         static_cast<void *>(p), p ? p->url_info.url.c_str() : "unknown");
    if (p) set_state(p, ZQ_PEER_STATE_TERMINATED);
    return;
  }
  ParseCtx c = {};
  c.zq = zq;
  c.trust = authenticate(zq, op, frame, s, remote, &c.sender, &c.offer_ok);
  c.signed_key = s.aes_key;
  if (c.trust == TRUST_NONE) {
    zq->stats.refused++;
    xlog(XLOG_QUORIX | XLOG_DEBUG, "%s: op %d frame (%ld bytes) from `%.*s' not authenticated\n",
         "zq_read_cb", op, static_cast<long>(frame.size()),
         static_cast<int>(std::min<size_t>(s.me_url.size(), ZQ_MAX_NAME)), s.me_url.data());
    return;
  }
  // A trust above TRUST_NONE always comes with a sender. Having heard from it, the next greeting
  // pause starts at its shortest again.
  c.sender->regreet_at = 0;
  c.sender->regreet_ms = zq->regreet_ms;
  parse_fields(c, fields);
}

void zq_read_cb(void *arg) {
  quorix_t *zq = static_cast<quorix_t *>(arg);
  const int rv = nng_aio_result(zq->read_aio);
  // No new receive is started, so this is where the chain of receives ends once the socket is
  // closed or the operation is stopped.
  if (rv != 0) {
    xlog(XLOG_QUORIX | XLOG_DEBUG, "%s: read_aio failed with status %d\n", __func__, rv);
    return;
  }
  nng_msg *msg = nng_aio_get_msg(zq->read_aio);
  if (!msg) {
    xlog(XLOG_QUORIX | XLOG_DEBUG, "%s: got no msg\n", __func__);
    nng_recv_aio(zq->socket, zq->read_aio);
    return;
  }
  // Held for the whole frame, so the worker never sees a peer half updated. One receive is
  // outstanding at a time, which keeps the frames in order.
  Lock l(zq->state_lock);
  if (zq->state == ZQ_STATE_EXIT) {
    // Read on, unread, while the connections end (see drain_connections).
    nng_msg_free(msg);
    nng_recv_aio(zq->socket, zq->read_aio);
    return;
  }
  nng_sockaddr remote;
  const nng_sockaddr *rp = nullptr;
  // Left NULL when the address cannot be had; a clear frame is then not accepted, since from_host
  // needs one.
  if (nng_pipe_get_addr(nng_msg_get_pipe(msg), NNG_OPT_REMADDR, &remote) == 0) rp = &remote;
  handle_locked(
      zq, std::string_view(static_cast<const char *>(nng_msg_body(msg)), nng_msg_len(msg)), rp);
  // Comes after the handling because the string views point into the message's body.
  nng_msg_free(msg);
  nng_recv_aio(zq->socket, zq->read_aio);
}

// The library adds a connection accepted during the socket's close after the close has shut the
// ones it knew of, and then waits for that one too: refusing it here ends the wait.
void zq_pipe_added(nng_pipe pipe, nng_pipe_ev, void *arg) {
  if (static_cast<quorix_t *>(arg)->closing.load()) nng_pipe_close(pipe);
}

// Whether `ss` is the local end of a socket listening at `sa` (any host of its family when `sa`
// names none).
bool is_address(const sockaddr_storage &ss, const nng_sockaddr &sa) {
  // Ports and addresses are in network byte order on both sides, so they are compared without
  // conversion.
  if (ss.ss_family == AF_INET && sa.s_family == NNG_AF_INET) {
    const auto &in = reinterpret_cast<const sockaddr_in &>(ss);
    return in.sin_port == sa.s_in.sa_port &&
           (sa.s_in.sa_addr == htonl(INADDR_ANY) || in.sin_addr.s_addr == sa.s_in.sa_addr);
  }
  if (ss.ss_family == AF_INET6 && sa.s_family == NNG_AF_INET6) {
    const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(ss);
    static const uint8_t any[16] = {};
    return in6.sin6_port == sa.s_in6.sa_port &&
           (memcmp(sa.s_in6.sa_addr, any, 16) == 0 ||
            memcmp(in6.sin6_addr.s6_addr, sa.s_in6.sa_addr, 16) == 0);
  }
  return false;
}

// Closes the read side of the sockets of this process whose local end is `listening`: the
// listening ones first (they then take no more connections; their descriptors go to `listeners`
// when it is empty), then the connections they accepted, open or already ended, which each read
// the end of their stream and close themselves. The count of connections found, -1 when the
// sockets cannot be listed.
int half_close_at(const nng_sockaddr &listening, std::vector<int> *listeners) {
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  // The first call collects the listening descriptors; later calls find the list filled and pass
  // over them, or the count would never reach 0.
  const bool first = listeners->empty();
  int n = 0;
  while (const dirent *e = readdir(dir)) {
    char *end = nullptr;
    const long l = strtol(e->d_name, &end, 10);
    const int fd = static_cast<int>(l);
    // Skips "." and "..", which are not numbers, and the descriptor that this very listing uses.
    if (end == e->d_name || *end || fd == dirfd(dir)) continue;
    sockaddr_storage local = {};
    socklen_t len = sizeof local;
    int type = 0;
    socklen_t tlen = sizeof type;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0 ||
        !is_address(local, listening) || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 ||
        type != SOCK_STREAM)
      continue;
    int listens = 0;
    socklen_t ilen = sizeof listens;
    if (first && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listens, &ilen) == 0 && listens) {
      listeners->push_back(fd);
      shutdown(fd, SHUT_RD);
    } else if (std::find(listeners->begin(), listeners->end(), fd) == listeners->end()) {
      // Repeating this on a connection already half closed does no harm, which lets the caller
      // poll until the count is 0.
      shutdown(fd, SHUT_RD);
      n++;
    }
  }
  closedir(dir);
  return n;
}

// The library (1.5) must not close a connection from outside while a frame of it is being read:
// that connection's receive is lost, the pipe is never released, and the socket's close waits for
// it forever. So the connections end first, each from its own receive reading the end of its
// half-closed stream, and the socket closes once their descriptors are gone (a pipe gives its
// descriptor back last). The listening socket is shut first, or the peers' redials would bring
// new connections meanwhile (the library retries its accept until the close). The wait lasts as
// long as reading what is still unread takes, 5 s at most. The receive goes on reading
// (zq_read_cb): a connection whose frames were left unread would not look at its stream again.
void drain_connections(quorix_t *zq) {
  // Must be set before anything is shut, so that zq_pipe_added turns away a connection that
  // arrives from now on.
  zq->closing.store(true);
  nng_sockaddr listening = {};
  // Without the listening address the connections cannot be told from the process's other sockets,
  // so the drain is skipped.
  if (nng_listener_get_addr(zq->listener, NNG_OPT_LOCADDR, &listening) != 0) return;
  std::vector<int> listeners;
  const nng_time until = nng_clock() + 5000;
  int left;
  while ((left = half_close_at(listening, &listeners)) > 0 && nng_clock() < until) nng_msleep(1);
  if (left < 0)
    xlog(XLOG_WARNING, "%s: cannot list this process's sockets: %s\n", "zq_shutdown",
         strerror(errno));
  else if (left > 0)
    xlog(XLOG_WARNING, "%s: %d connections still open after 5 s, closing them\n", "zq_shutdown",
         left);
}

// Holds exit_lock for its whole life, which is what zq_shutdown waits on. state_lock is let go
// only while waiting on `wake`, and in that time frames are received and peers added.
void zq_worker(void *arg) {
  quorix_t *zq = static_cast<quorix_t *>(arg);
  Lock exit(zq->exit_lock);
  Lock l(zq->state_lock);
  while (zq->state != ZQ_STATE_EXIT) {
    for (auto &p : zq->peers) peer_update(zq, p.get());
    const nng_time until = nng_clock() + static_cast<nng_time>(zq->pass_ms);
    // Goes back to waiting if woken without the state having changed; only reaching `until` or the
    // exit state ends the pause.
    while (zq->state != ZQ_STATE_EXIT && nng_cv_until(zq->wake, until) == 0) {
    }
  }
}

// The caller must have stopped the worker and the receive. It also serves a link that zq_init
// built only partly, hence the tests for NULL.
void free_link(quorix_t *zq) {
  for (auto &p : zq->peers) peer_free(p.get());
  zq->peers.clear();
  if (zq->state_lock) nng_mtx_free(zq->state_lock);
  if (zq->exit_lock) nng_mtx_free(zq->exit_lock);
  if (zq->pn_lock) nng_mtx_free(zq->pn_lock);
  if (zq->wake) nng_cv_free(zq->wake);
  delete zq;
}

}  // namespace

extern "C" {

// Values of 0 or less leave a setting as it was. A link copies the settings when it is created, so
// a running one is not affected.
void zq_set_timing(int pass_ms, int silence_ms, int regreet_ms, int regreet_max_ms) {
  if (pass_ms > 0) g_pass_ms.store(pass_ms);
  if (silence_ms > 0) g_silence_ms.store(silence_ms);
  if (regreet_ms > 0) g_regreet_ms.store(regreet_ms);
  if (regreet_max_ms > 0) g_regreet_max_ms.store(regreet_max_ms);
}

quorix_t *zq_init(const char *me, uint32_t nodeid, const char *listen) {
  if (!me || !*me || nodeid == 0) return nullptr;
  std::string addr, rsa;
  if (zq_parse_config(me, &addr, &rsa) != 0) {
    xlog(XLOG_ERROR, "%s: cannot use QUORIX_ME `%s'\n", __func__, me);
    return nullptr;
  }
  xlog(XLOG_DEBUG, "%s: using config `%s'\n", __func__, me);
  auto *zq = new quorix_t();
  zq->pass_ms = g_pass_ms.load();
  zq->silence_ms = g_silence_ms.load();
  zq->regreet_ms = g_regreet_ms.load();
  zq->regreet_max_ms = g_regreet_max_ms.load();
  zq->url_info.url = "tcp://" + addr;
  zq->url_info.nodeid = nodeid;
  // If the key cannot be loaded the link still starts, without the trusted flag, and announces
  // that it has no key.
  if (!rsa.empty() && zq_load_private_key(rsa.c_str(), &zq->url_info.rsa_key_in,
                                          &zq->url_info.rsa_key_public_pem) == 0) {
    zq->url_info.flags |= ZQ_PF_TRUSTED;
    zq->rsa_file = rsa;
  }
  std::string listen_url = "tcp://";
  if (listen && *listen) {
    std::string laddr, lrsa;
    listen_url += zq_parse_config(listen, &laddr, &lrsa) == 0 ? laddr : std::string(listen);
  } else {
    listen_url += addr;
  }
  const char *step = nullptr;
  int rv;
  // The steps run in order and stop at the first failure, whose name goes to the log. The worker's
  // thread comes last because it uses the locks and the condition at once.
  if ((rv = nng_pull0_open(&zq->socket)) != 0) {
    step = "nng_pull0_open";
  } else if (nng_socket_set_size(zq->socket, NNG_OPT_RECVMAXSZ, ZQ_MAX_MESSAGE),
             (rv = nng_aio_alloc(&zq->read_aio, zq_read_cb, zq)) != 0) {
    step = "nng_aio_alloc read_aio";
  } else if ((rv = nng_pipe_notify(zq->socket, NNG_PIPE_EV_ADD_PRE, zq_pipe_added, zq)) != 0) {
    step = "nng_pipe_notify";
  } else if ((rv = nng_listen(zq->socket, listen_url.c_str(), &zq->listener, 0)) != 0) {
    step = "nng_listen";
  } else if ((rv = nng_mtx_alloc(&zq->state_lock)) != 0) {
    step = "nng_mtx_alloc state_lock";
  } else if ((rv = nng_mtx_alloc(&zq->exit_lock)) != 0) {
    step = "nng_mtx_alloc exit_lock";
  } else if ((rv = nng_mtx_alloc(&zq->pn_lock)) != 0) {
    step = "nng_mtx_alloc pn_lock";
  } else if ((rv = nng_cv_alloc(&zq->wake, zq->state_lock)) != 0) {
    step = "nng_cv_alloc wake";
  } else if ((rv = nng_thread_create(&zq->loop_thread, zq_worker, zq)) != 0) {
    step = "nng_thread_create";
  }
  // The worker cannot be running here, since creating it is the last step, and no receive has been
  // started, so all can be freed directly.
  if (step) {
    xlog(XLOG_ERROR, "%s: func %s returned %d\n", __func__, step, rv);
    zq->closing.store(true);
    if (zq->read_aio) nng_aio_free(zq->read_aio);
    nng_close(zq->socket);
    free_link(zq);
    return nullptr;
  }
  // Starts the chain of receives. It waits until here because the callback takes state_lock, which
  // is created after the socket begins to listen.
  nng_recv_aio(zq->socket, zq->read_aio);
  if (zq->rsa_file.empty())
    xlog(XLOG_QUORIX | XLOG_INFO, "%s: Listening on %s\n", __func__, listen_url.c_str());
  else
    xlog(XLOG_QUORIX | XLOG_INFO, "%s: Listening on %s, using private RSA key from %s\n", __func__,
         listen_url.c_str(), zq->rsa_file.c_str());
  std::lock_guard<std::mutex> g(g_report_lock);
  if (!g_report_link) g_report_link = zq;
  return zq;
}

int zq_contact(quorix_t *zq, const char *value) {
  if (!zq) return -1;
  std::string addr, rsa;
  if (zq_parse_config(value, &addr, &rsa) != 0) return -1;
  const std::string url = "tcp://" + addr;
  // The lookup and the reading of the key file come before the lock is taken: either may be slow,
  // and the worker and the receive would stand still meanwhile.
  std::vector<std::string> hosts = host_addresses(url, true);
  zq_pkey_ptr key;
  std::string pem;
  if (!rsa.empty()) {
    std::string text;
    if (FILE *f = fopen(rsa.c_str(), "re")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 65536) text.append(buf, n);
      fclose(f);
      if (zq_load_public_key(text, &key) == 0) pem = text;
    } else {
      xlog(XLOG_WARNING, "%s: cannot open file `%s'\n", "zq_set_rsa_key", rsa.c_str());
    }
  }
  Lock l(zq->state_lock);
  // This node's own URL is refused as well, so it cannot become its own peer. The list is tested
  // under the lock because an introduced peer may have been added meanwhile.
  if (peer_find(zq, url) || url == zq->url_info.url || zq->peers.size() >= ZQ_MAX_PEERS) {
    xlog(XLOG_WARNING, "%s: peer at %s not added\n", __func__, url.c_str());
    return -1;
  }
  auto peer = peer_new(zq, url);
  if (!peer) return -1;
  peer->configured = true;
  peer->host_addrs = std::move(hosts);
  peer->url_info.flags |= ZQ_PF_TRUSTED;
  if (key) {
    peer->url_info.rsa_key_out = std::move(key);
    peer->url_info.rsa_key_public_pem = pem;
    xlog(XLOG_QUORIX | XLOG_INFO, "%s: Contacting peer at %s, using public RSA key from %s\n",
         __func__, url.c_str(), rsa.c_str());
  } else {
    xlog(XLOG_QUORIX | XLOG_INFO, "%s: Contacting peer at %s\n", __func__, url.c_str());
  }
  // Nothing is sent here; the new peer is in state PROSPECT and the worker greets it when it next
  // comes round.
  zq->peers.push_back(std::move(peer));
  return 0;
}

// The caller's pointer is cleared first, so a second call does nothing. Other threads must have
// stopped using the link, since it is freed at the end.
void zq_shutdown(quorix_t **zqp) {
  if (!zqp || !*zqp) return;
  quorix_t *zq = *zqp;
  *zqp = nullptr;
  {
    // A report in progress holds this lock until it is done, so from here on none can still be
    // reading the link.
    std::lock_guard<std::mutex> g(g_report_lock);
    if (g_report_link == zq) g_report_link = nullptr;
  }
  // The state changes under the lock the worker waits with; otherwise the wake could fall between
  // its test and its wait, and be lost.
  nng_mtx_lock(zq->state_lock);
  zq->state = ZQ_STATE_EXIT;
  nng_cv_wake(zq->wake);
  nng_mtx_unlock(zq->state_lock);
  // Taking exit_lock waits for the worker to finish its pass. No frame goes out to any peer after
  // the thread is destroyed.
  nng_mtx_lock(zq->exit_lock);
  nng_mtx_unlock(zq->exit_lock);
  nng_thread_destroy(zq->loop_thread);
  // The receive is still running and must be, because the connections end only while their data is
  // being read.
  drain_connections(zq);
  // The receive ends before anything it touches is freed: stop waits for a running callback.
  nng_close(zq->socket);
  nng_aio_stop(zq->read_aio);
  nng_aio_free(zq->read_aio);
  free_link(zq);
}

// Values are merged, not assigned: one smaller than the stored value changes nothing. Names longer
// than 255 bytes are dropped, as a receiver's split_name would refuse them.
void zq_set_counter(quorix_t *zq, const zq_counter_value_t *value) {
  if (!zq || !value || !value->name || !*value->name) return;
  if (strlen(value->name) > ZQ_MAX_NAME) return;
  Lock l(zq->state_lock);
  Lock pl(zq->pn_lock);
  zq_pn_entry_t &e = entry_for(pn_for(zq, value->name), value->nodeid);
  if (zq_pn_entry_merge_values(&e, value) & 1)
    xlog(XLOG_QUORIX | XLOG_DEBUG2, "%s: name %s nodeid %d p %.4f n %.4f\n", __func__, value->name,
         static_cast<int>(value->nodeid), value->p, value->n);
  // Done even when nothing grew, so the entry is sent to each peer again until that peer confirms
  // it.
  for (auto &f : e.flags) f.flags &= ~1;
}

// Changed under state_lock, which the receive holds while calling it, so the old callback is not
// running once this returns.
void zq_set_counter_cb(quorix_t *zq, zq_counter_cb_t cb) {
  if (!zq) return;
  Lock l(zq->state_lock);
  zq->counter_cb = cb;
}

// Counts this node too: with three peers of which two are ACTIVE the result is 3, and without a
// link it is 0.
int zq_cluster_size(quorix_t *zq) {
  if (!zq) return 0;
  Lock l(zq->state_lock);
  int n = 1;
  for (auto &p : zq->peers)
    if (get_state(p.get()) == ZQ_PEER_STATE_ACTIVE) n++;
  return n;
}

// Writes this node's address and id and the number of peers, then a group for each peer in list
// order. Keys repeat between groups, so a reader has to rely on their order.
void zq_generate_dorv(quorix_t *zq, dorv_oh_t *oh) {
  if (!zq || !oh) return;
  Lock l(zq->state_lock);
  dorv_option_add(oh, DORV_KEY_ADDRESS, zq->url_info.url.c_str());
  dorv_option_addint(oh, DORV_KEY_ID, static_cast<int>(zq->url_info.nodeid));
  dorv_option_addint(oh, DORV_KEY_INSTANCES, static_cast<int>(zq->peers.size()));
  const int64_t now = now_us();
  for (auto &p : zq->peers) {
    const zq_peer_info_t &pi = p->url_info;
    dorv_option_addint(oh, DORV_KEY_ID, static_cast<int>(pi.nodeid));
    dorv_option_add(oh, DORV_KEY_ADDRESS, pi.url.c_str());
    dorv_option_add(oh, DORV_KEY_STATE, zq_peer_state_name(get_state(p.get())));
    // Whole seconds since the last accepted `me`; left out for a peer that has not been heard
    // from.
    if (p->last_received) dorv_option_addint64(oh, 225, (now - p->last_received) / 1000000);
    const char *mode = "-";
    // "RSA/-" means that the peer's public key is known but it has not confirmed our AES key;
    // "RSA/AES" that it has. The key for the other direction is not shown.
    if (pi.rsa_key_out) mode = (pi.flags & ZQ_PF_KEY_CONFIRMED) ? "RSA/AES" : "RSA/-";
    dorv_option_add(oh, DORV_KEY_MODE, mode);
  }
}

// With no link registered the pointer is NULL, which zq_generate_dorv accepts, so the report is
// empty and the result still 0.
int dorv_genquorixinfo(dorv_oh_t *oh) {
  std::lock_guard<std::mutex> g(g_report_lock);
  zq_generate_dorv(g_report_link, oh);
  return 0;
}

}  // extern "C"

/* ---- Hooks of the tests, the fuzz target and the benchmarks ---- */

void zq_handle_message(quorix_t *zq, const uint8_t *data, size_t len, const nng_sockaddr *remote) {
  // Takes the same lock and path as the receive callback, authentication included, but leaves
  // `data` with the caller.
  Lock l(zq->state_lock);
  handle_locked(zq, std::string_view(reinterpret_cast<const char *>(data), len), remote);
}

int zq_test_set_keys(quorix_t *zq, const char *url, const uint8_t in[16], const uint8_t out[16]) {
  Lock l(zq->state_lock);
  zq_peer_t *p = peer_find(zq, url);
  if (!p) return -1;
  memcpy(p->url_info.aes_key_bytes_in, in, 16);
  memcpy(p->url_info.aes_key_bytes_out, out, 16);
  zq_sha256(in, 16, p->url_info.aes_digest_in);
  zq_sha256(out, 16, p->url_info.aes_digest_out);
  // Both flags are set so that the worker does not offer a key over these. Frames are encrypted
  // only if the peer's public key is known as well.
  p->url_info.flags |= ZQ_PF_KEY_SENT | ZQ_PF_KEY_CONFIRMED;
  return 0;
}

int zq_test_peer(quorix_t *zq, const char *url, uint32_t *nodeid, int *flags) {
  Lock l(zq->state_lock);
  zq_peer_t *p = peer_find(zq, url);
  if (!p) return -1;
  if (nodeid) *nodeid = p->url_info.nodeid;
  if (flags) *flags = p->url_info.flags;
  return get_state(p);
}

// Looks the counter up without creating it, unlike pn_for; `p` and `n` are written only when 0 is
// returned.
int zq_test_counter(quorix_t *zq, const char *name, uint32_t nodeid, double *p, double *n) {
  Lock l(zq->state_lock);
  Lock pl(zq->pn_lock);
  auto it = zq->pn_index.find(name);
  if (it == zq->pn_index.end()) return -1;
  for (auto &e : it->second->entries)
    if (e.nodeid == nodeid) {
      *p = e.p;
      *n = e.n;
      return 0;
    }
  return -1;
}

// Returns a copy made under the lock, so the counts belong to one moment.
zq_stats_t zq_test_stats(quorix_t *zq) {
  Lock l(zq->state_lock);
  return zq->stats;
}

int zq_test_pass(quorix_t *zq) {
  Lock l(zq->state_lock);
  // The same call the worker makes, so states, flags and send times change as they do in an
  // ordinary pass.
  for (auto &p : zq->peers) peer_update(zq, p.get());
  return 0;
}
