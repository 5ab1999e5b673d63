/* Inside the cluster credit link: its records, the frame codec and the hooks its tests, fuzz
 * target and benchmarks use. Not for other modules: they use quorix.h.
 *
 * Frames: an op byte (0 plain, 1 key offer, 2 key confirmation, 3 encrypted, 4 invalid key), then
 * fields of a 4-byte number, a 4-byte length L and L bytes, integers in native (little-endian)
 * order. Besides the older fields, 12 `signature` (an 8-byte time in microseconds and an
 * RSA-PSS/SHA-256 signature with a 32-byte salt over the sender's URL, a zero byte, the
 * recipient's URL, a zero byte, the time and the `aes_key` data) closes every key offer, and 13
 * `mac` (HMAC-SHA-256 over every byte before the field, keyed with the SHA-256 of the AES key and
 * the text "mac") closes every op 2 and op 3 frame: op 2 keyed from the key it confirms (the
 * recipient's key towards the sender), op 3 from the key it is encrypted with. */
#ifndef KYT_POLICY_QUORIX_INT_H
#define KYT_POLICY_QUORIX_INT_H

#include <nng/nng.h>
#include <nng/supplemental/util/platform.h>
#include <openssl/evp.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "policy/quorix.h"

enum zq_field_t {
  ZQ_FIELD_ME = 0,
  ZQ_FIELD_PEER = 1,
  ZQ_FIELD_RSA_KEY = 2,
  ZQ_FIELD_I_HAVE_NO_RSA_KEY = 3,
  ZQ_FIELD_AES_KEY = 4,
  ZQ_FIELD_REQUEST_NEW_AES_KEY = 5,
  ZQ_FIELD_SENDER_AES_DIGEST = 6,
  ZQ_FIELD_RECIPIENT_AES_DIGEST = 7,
  ZQ_FIELD_AES_INIT_VECTOR = 8,
  ZQ_FIELD_ENCRYPTED_DATA = 9,
  ZQ_FIELD_EMPTY = 10,
  ZQ_FIELD_CREDIT = 11,
  ZQ_FIELD_SIGNATURE = 12,
  ZQ_FIELD_MAC = 13,
};
const char *zq_field_name(int field);

enum zq_peer_state_t {
  ZQ_PEER_STATE_PROSPECT = 0,
  ZQ_PEER_STATE_CONTACTED = 1,
  ZQ_PEER_STATE_GREET_BACK = 2,
  ZQ_PEER_STATE_ACTIVE = 3,
  ZQ_PEER_STATE_KELPIN = 4,
  ZQ_PEER_STATE_TORVE = 5,
  ZQ_PEER_STATE_TERMINATED = 6,
};
const char *zq_peer_state_name(int state);

enum { ZQ_STATE_RUNNING = 0, ZQ_STATE_EXIT = 1 };

// Peer flags.
enum {
  ZQ_PF_TRUSTED = 0x01,
  ZQ_PF_PEERS_SENT = 0x02,
  ZQ_PF_KEY_SENT = 0x08,
  ZQ_PF_KEY_CONFIRMED = 0x10,
  ZQ_PF_CONFIRM_KEY = 0x20,
  ZQ_PF_ASK_NEW_KEY = 0x40,
  ZQ_PF_KEY_FAILED = 0x80,
  ZQ_PF_NO_RSA_KEY = 0x100,
};

constexpr size_t ZQ_MAX_PEERS = 64;
constexpr size_t ZQ_MAX_MESSAGE = 16u << 20;
constexpr size_t ZQ_MAX_NAME = 255;

struct zq_pkey_deleter {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using zq_pkey_ptr = std::unique_ptr<EVP_PKEY, zq_pkey_deleter>;

// What is known of one node (also of this node itself).
struct zq_peer_info_t {
  std::string url;  // "tcp://" host ":" port
  uint32_t nodeid = 0;
  std::string rsa_key_public_pem;
  int flags = 0;
  zq_pkey_ptr rsa_key_in;   // this node's private key (own record only)
  zq_pkey_ptr rsa_key_out;  // the peer's public key (pinned: never replaced)
  uint8_t aes_key_bytes_in[16] = {};
  uint8_t aes_key_bytes_out[16] = {};
  uint8_t aes_digest_in[32] = {};
  uint8_t aes_digest_out[32] = {};
};

struct zq_peer_t {
  quorix_t *zq = nullptr;
  int state = ZQ_PEER_STATE_PROSPECT;
  nng_mtx *state_lock = nullptr;
  zq_peer_info_t url_info;
  nng_socket socket = NNG_SOCKET_INITIALIZER;
  int64_t last_sent = 0;      // system clock, microseconds
  int64_t last_received = 0;  // system clock, microseconds; 0 until something arrived
  bool configured = false;    // from QUORIX_PEER
  // Addresses the peer's host stands for, as raw 4- or 16-byte strings: clear traffic from a
  // keyless peer counts only from one of them.
  std::vector<std::string> host_addrs;
  int64_t last_offer_time = 0;  // time of the newest signed key offer taken from it
  int64_t regreet_at = 0;       // when a silent or refused peer is greeted again; 0 unset
  int64_t regreet_ms = 0;       // the current pause before that
};

struct zq_pn_flag_t {
  uint32_t nodeid;  // the peer's node id
  int flags;        // bit 0 confirmed, bit 1 force
  time_t sent_at;   // system-clock second of the last send to that peer; 0 never
};

struct zq_pn_entry_t {
  uint32_t nodeid;
  std::vector<zq_pn_flag_t> flags;
  double p, n;
};

// Counter names are looked up by view, without a copy.
struct zq_name_hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct zq_pn_t {
  std::string name;
  std::vector<zq_pn_entry_t> entries;
};

// Counts of what the link did, for tests and benchmarks.
struct zq_stats_t {
  uint64_t frames_received;  // frames handled, whatever became of them
  uint64_t messages_sent;
  uint64_t bytes_sent;
  uint64_t credit_fields_sent;
  uint64_t credit_fields_received;
  uint64_t refused;  // frames or fields refused as unauthenticated or malformed
};

struct quorix_s {
  zq_peer_info_t url_info;
  std::string rsa_file;
  nng_socket socket = NNG_SOCKET_INITIALIZER;
  nng_aio *read_aio = nullptr;
  nng_thread *loop_thread = nullptr;
  int state = ZQ_STATE_RUNNING;
  nng_mtx *state_lock = nullptr;
  nng_mtx *exit_lock = nullptr;
  nng_cv *wake = nullptr;  // with state_lock: ends the worker's pause at shutdown
  nng_listener listener = NNG_LISTENER_INITIALIZER;
  // Set before the listening socket closes: a connection accepted while it closes is refused at
  // once, or the close would wait for it forever.
  std::atomic<bool> closing{false};
  std::vector<std::unique_ptr<zq_peer_t>> peers;
  nng_mtx *pn_lock = nullptr;
  std::vector<std::unique_ptr<zq_pn_t>> pns;  // creation order
  std::unordered_map<std::string, zq_pn_t *, zq_name_hash, std::equal_to<>> pn_index;
  zq_counter_cb_t counter_cb = nullptr;
  int pass_ms, silence_ms, regreet_ms, regreet_max_ms;
  zq_stats_t stats = {};
};

/* A QUORIX_ME or QUORIX_PEER value: the address (host or [IPv6], ":" and a port) and the "rsa"
 * option's file (made absolute under the installation directory). -1 without an address or port. */
int zq_parse_config(const char *value, std::string *address, std::string *rsa_file);

/* Frame writer. */
void zq_put_field(std::string &msg, int field, std::string_view data);
void zq_put_u32(std::string &msg, uint32_t v);

/* Crypto helpers; 0 or -1. */
int zq_load_private_key(const char *file, zq_pkey_ptr *key, std::string *public_pem);
int zq_load_public_key(std::string_view pem, zq_pkey_ptr *key);
int zq_rsa_encrypt(EVP_PKEY *key, const uint8_t *in, size_t len, std::string *out);
int zq_rsa_decrypt(EVP_PKEY *key, std::string_view in, std::string *out);
int zq_sign(EVP_PKEY *key, std::string_view data, std::string *sig);
int zq_verify(EVP_PKEY *key, std::string_view data, std::string_view sig);
int zq_aes_cbc(int encrypt, const uint8_t key[16], const uint8_t iv[16], std::string_view in,
               std::string *out);
void zq_mac(const uint8_t aes_key[16], std::string_view data, uint8_t out[32]);
void zq_sha256(const uint8_t *data, size_t len, uint8_t out[32]);
std::string zq_signed_text(std::string_view from_url, std::string_view to_url, int64_t time,
                           std::string_view aes_key_field);

/* Merge of one received value into an entry: bit 0 the entry took a larger value, bit 1 the value
 * was smaller than the entry's. */
int zq_pn_entry_merge_values(zq_pn_entry_t *entry, const zq_counter_value_t *value);

/* Handles one received frame as the receive does (`remote`: the connection's address, NULL
 * unknown). Takes `state_lock`, then `pn_lock`. */
void zq_handle_message(quorix_t *zq, const uint8_t *data, size_t len, const nng_sockaddr *remote);
/* Sets a peer's incoming and outgoing AES keys as if traded (fuzzing and benchmarks): 0 or -1. */
int zq_test_set_keys(quorix_t *zq, const char *url, const uint8_t in[16], const uint8_t out[16]);
/* One peer's state (-1 unknown URL), node id and flags; a counter's totals for one node (0 or
 * -1); a copy of the link's counts. Take `state_lock`. */
int zq_test_peer(quorix_t *zq, const char *url, uint32_t *nodeid, int *flags);
int zq_test_counter(quorix_t *zq, const char *name, uint32_t nodeid, double *p, double *n);
zq_stats_t zq_test_stats(quorix_t *zq);
/* The frames due in one worker pass for one peer, built but not sent (benchmarks). */
int zq_test_pass(quorix_t *zq);

#endif
