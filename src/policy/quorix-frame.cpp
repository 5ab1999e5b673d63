// The cluster credit link's frame codec, settings parser, key handling and merge rule.
#include <math.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <string.h>

#include "foundation/dirs.h"
#include "foundation/log.h"
#include "policy/quorix-int.h"

namespace {

// Turns settings text into an address and key file, PEM text into RSA keys, and numbers and bytes
// into frame fields, and merges counter values. A key offer goes through zq_rsa_encrypt,
// zq_signed_text and zq_sign on the sending side, then zq_verify and zq_rsa_decrypt on the
// receiving one; later traffic uses zq_aes_cbc and zq_mac with the traded key. The functions keep
// no state between calls. OpenSSL objects made for a single call sit in smart pointers, so an
// early return releases them too.
struct ctx_deleter {
  void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(BIO *b) const { BIO_free(b); }
};
template <class T>
using owned = std::unique_ptr<T, ctx_deleter>;

// Reports the oldest error queued by OpenSSL and then empties the queue, which is per thread: an
// entry left there would be reported by a later, unrelated failure.
void log_ssl_error(const char *func) {
  char buf[256];
  const unsigned long e = ERR_get_error();
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  xlog(XLOG_WARNING, "%s: %s\n", func, buf);
}

// Five digits at most keep the sum at 99999 or less, so it cannot overflow before the range check:
// "65535" passes, "65536", "0" and "80a" do not.
bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v > 0 && v < 65536;
}

}  // namespace

// The names stand in the order of zq_field_t, because the number is the index; a new field needs
// its name at the same place. The number may come straight from a received frame, so 14 or -1
// gives "unknown" instead of reading past the table.
const char *zq_field_name(int field) {
  static const char *const names[] = {"me",
                                      "peer",
                                      "rsa_key",
                                      "i_have_no_rsa_key",
                                      "aes_key",
                                      "request_new_aes_key",
                                      "sender_aes_digest",
                                      "recipient_aes_digest",
                                      "aes_init_vector",
                                      "encrypted_data",
                                      "empty",
                                      "credit",
                                      "signature",
                                      "mac"};
  return field >= 0 && field < static_cast<int>(std::size(names)) ? names[field] : "unknown";
}

// Indexed by zq_peer_state_t, so both lists must keep the same order; a number outside the table
// gives "unknown".
const char *zq_peer_state_name(int state) {
  static const char *const names[] = {"PROSPECT", "CONTACTED", "GREET_BACK", "ACTIVE",
                                      "KELPIN",   "TORVE",     "TERMINATED"};
  return state >= 0 && state < static_cast<int>(std::size(names)) ? names[state] : "unknown";
}

int zq_parse_config(const char *value, std::string *address, std::string *rsa_file) {
  address->clear();
  rsa_file->clear();
  if (!value) return -1;
  std::string_view v(value);
  const size_t comma = v.find(',');
  std::string_view addr = v.substr(0, comma);
  std::string_view host, port;
  // An IPv6 host holds colons itself, so the port is sought after the closing bracket, not at the
  // first colon: "[::1]:7000" splits into "[::1]" and "7000". The brackets stay in the address,
  // and "[]:7000" is refused for its empty host.
  if (!addr.empty() && addr[0] == '[') {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return -1;
    host = addr.substr(0, close + 1);
    port = addr.substr(close + 2);
    if (close == 1) return -1;
  } else {
    // A second colon ends up in the port text, where valid_port refuses it: "a:b:1" gives the port
    // "b:1".
    const size_t colon = addr.find(':');
    if (colon == std::string_view::npos || colon == 0) return -1;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (!valid_port(port)) return -1;
  address->assign(host);
  address->append(":").append(port);
  // `rest` begins with a comma on each turn of the loop, which is what lets the first step drop
  // one character unseen.
  std::string_view rest = comma == std::string_view::npos ? std::string_view() : v.substr(comma);
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the comma
    const size_t next = rest.find(',');
    std::string_view opt = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    const size_t eq = opt.find('=');
    std::string name(opt.substr(0, eq));
    // "rsa=" with nothing after it fails the length test and is logged like an unknown option.
    if (name == "rsa" && eq != std::string_view::npos && eq + 1 < opt.size()) {
      *rsa_file = kyt::installation_path(std::string(opt.substr(eq + 1)).c_str());
    } else {
      xlog(XLOG_WARNING, "%s: not supported option name `%s' in `%s'\n", __func__, name.c_str(),
           value);
    }
  }
  return 0;
}

void zq_put_u32(std::string &msg, uint32_t v) { msg.append(reinterpret_cast<char *>(&v), 4); }

// Adds 8 bytes of header and then the data: a 32-byte digest takes 40 bytes. The data may itself
// be a run of fields, which is how `me` and `peer` carry a key.
void zq_put_field(std::string &msg, int field, std::string_view data) {
  zq_put_u32(msg, static_cast<uint32_t>(field));
  zq_put_u32(msg, static_cast<uint32_t>(data.size()));
  msg.append(data);
}

// Derives the public PEM from the private key, so the half announced to peers matches the one used
// to sign and decrypt. Both outputs are emptied first and the key is handed over last, so a
// failure never leaves a key without its PEM.
int zq_load_private_key(const char *file, zq_pkey_ptr *key, std::string *public_pem) {
  key->reset();
  public_pem->clear();
  owned<BIO> in(BIO_new_file(file, "r"));
  if (!in) {
    ERR_clear_error();
    xlog(XLOG_WARNING, "%s: cannot open file `%s'\n", "zq_set_rsa_key", file);
    return -1;
  }
  zq_pkey_ptr k(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  if (!k || EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA) {
    ERR_clear_error();
    xlog(XLOG_WARNING, "%s: could not read private key\n", "zq_set_rsa_key");
    return -1;
  }
  owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
  if (!ctx) {
    ERR_clear_error();
    xlog(XLOG_WARNING, "%s: could not create context for private key\n", "zq_set_rsa_key");
    return -1;
  }
  owned<BIO> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PUBKEY(out.get(), k.get()) != 1) {
    log_ssl_error("zq_set_rsa_key");
    return -1;
  }
  char *p = nullptr;
  // The pointer leads into the BIO's own buffer, so the text must be copied before `out` goes out
  // of scope.
  const long n = BIO_get_mem_data(out.get(), &p);
  public_pem->assign(p, static_cast<size_t>(n));
  *key = std::move(k);
  return 0;
}

// Accepts RSA keys only, since the padding modes set elsewhere here are RSA ones. On failure `key`
// is left empty, whatever it held before.
int zq_load_public_key(std::string_view pem, zq_pkey_ptr *key) {
  key->reset();
  owned<BIO> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  zq_pkey_ptr k(in ? PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!k || EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA) {
    ERR_clear_error();
    xlog(XLOG_WARNING, "%s: could not read public key\n", "zq_set_rsa_key");
    return -1;
  }
  owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
  if (!ctx) {
    ERR_clear_error();
    xlog(XLOG_WARNING, "%s: could not create context for public key\n", "zq_set_rsa_key");
    return -1;
  }
  *key = std::move(k);
  return 0;
}

// The first EVP_PKEY_encrypt call, without a buffer, asks only for the size; the second encrypts.
// OAEP limits the input: a 2048-bit key takes 214 bytes at most with the default digest, ample for
// a 16-byte AES key.
int zq_rsa_encrypt(EVP_PKEY *key, const uint8_t *in, size_t len, std::string *out) {
  owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in, len) <= 0) {
    log_ssl_error(__func__);
    return -1;
  }
  out->resize(n);
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<uint8_t *>(out->data()), &n, in, len) <= 0) {
    log_ssl_error(__func__);
    return -1;
  }
  out->resize(n);
  return 0;
}

// The size from the first call is an upper bound, not the plain text's length: 256 for a 2048-bit
// key, even when 16 bytes come out. The last resize cuts the string to what was really written.
// Failures are not logged here; the caller records them as a flag on the peer.
int zq_rsa_decrypt(EVP_PKEY *key, std::string_view in, std::string *out) {
  owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = 0;
  const auto *src = reinterpret_cast<const uint8_t *>(in.data());
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &n, src, in.size()) <= 0) {
    ERR_clear_error();
    return -1;
  }
  out->resize(n);
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<uint8_t *>(out->data()), &n, src, in.size()) <=
      0) {
    ERR_clear_error();
    return -1;
  }
  out->resize(n);
  return 0;
}

namespace {

// A digest-sign or digest-verify context with PSS padding and a salt as long as the digest.
owned<EVP_MD_CTX> pss_context(EVP_PKEY *key, bool sign) {
  owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX *pctx = nullptr;
  if (!md) return nullptr;
  const int rc = sign ? EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key)
                      : EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key);
  // `pctx` belongs to the digest context and is freed with it, so it gets no owner of its own.
  // Signer and verifier share these settings because both get their context here; a change to one
  // side alone would make signatures fail.
  if (rc <= 0 || EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) <= 0)
    return nullptr;
  return md;
}

}  // namespace

int zq_sign(EVP_PKEY *key, std::string_view data, std::string *sig) {
  owned<EVP_MD_CTX> md = pss_context(key, true);
  size_t n = 0;
  const auto *src = reinterpret_cast<const uint8_t *>(data.data());
  if (!md || EVP_DigestSign(md.get(), nullptr, &n, src, data.size()) <= 0) {
    log_ssl_error(__func__);
    return -1;
  }
  sig->resize(n);
  if (EVP_DigestSign(md.get(), reinterpret_cast<uint8_t *>(sig->data()), &n, src, data.size()) <=
      0) {
    log_ssl_error(__func__);
    return -1;
  }
  sig->resize(n);
  return 0;
}

// EVP_DigestVerify gives 1 for a match, 0 for a mismatch and may give a negative value on error,
// so nothing but exactly 1 counts. A missing context is treated as a mismatch.
int zq_verify(EVP_PKEY *key, std::string_view data, std::string_view sig) {
  owned<EVP_MD_CTX> md = pss_context(key, false);
  const int rc =
      md ? EVP_DigestVerify(md.get(), reinterpret_cast<const uint8_t *>(sig.data()), sig.size(),
                            reinterpret_cast<const uint8_t *>(data.data()), data.size())
         : 0;
  ERR_clear_error();
  return rc == 1 ? 0 : -1;
}

// The 16 extra bytes leave room for the padding block: 112 bytes in become 128 when encrypting.
// When decrypting, wrong padding or a length that is not a multiple of 16 fails in the final step,
// and `out` is emptied so that no partial plain text is used.
int zq_aes_cbc(int encrypt, const uint8_t key[16], const uint8_t iv[16], std::string_view in,
               std::string *out) {
  owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  int n1 = 0, n2 = 0;
  out->resize(in.size() + 16);
  auto *dst = reinterpret_cast<uint8_t *>(out->data());
  const auto *src = reinterpret_cast<const uint8_t *>(in.data());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), dst, &n1, src, static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), dst + n1, &n2) != 1) {
    ERR_clear_error();
    out->clear();
    return -1;
  }
  out->resize(static_cast<size_t>(n1 + n2));
  return 0;
}

void zq_sha256(const uint8_t *data, size_t len, uint8_t out[32]) { SHA256(data, len, out); }

// The MAC key is hashed from the 16 key bytes and the three letters, 19 bytes without a
// terminating zero, so the AES key is not itself the HMAC key. Both ends must build it
// identically.
void zq_mac(const uint8_t aes_key[16], std::string_view data, uint8_t out[32]) {
  uint8_t material[19];
  memcpy(material, aes_key, 16);
  memcpy(material + 16, "mac", 3);
  uint8_t mac_key[32];
  zq_sha256(material, sizeof material, mac_key);
  unsigned int n = 32;
  HMAC(EVP_sha256(), mac_key, 32, reinterpret_cast<const uint8_t *>(data.data()), data.size(), out,
       &n);
}

// The zero bytes mark where each URL ends, so two different pairs of URLs cannot run together into
// the same text. The 10 in the reserve is those two bytes plus the 8 of the time. Sender and
// receiver must pass the URLs in the same order.
std::string zq_signed_text(std::string_view from_url, std::string_view to_url, int64_t time,
                           std::string_view aes_key_field) {
  std::string s;
  s.reserve(from_url.size() + to_url.size() + 10 + aes_key_field.size());
  s.append(from_url).push_back('\0');
  s.append(to_url).push_back('\0');
  s.append(reinterpret_cast<const char *>(&time), 8);
  s.append(aes_key_field);
  return s;
}

// Each of `p` and `n` keeps the larger value, so merging the same values in another order ends
// alike, within the tolerance. Holding p 5, n 2 and receiving p 7, n 1 stores p 7, n 2 and returns
// 3, both bits. Differences up to 0.00005 count as equal: 5.00004 against 5 sets no bit and stores
// nothing.
int zq_pn_entry_merge_values(zq_pn_entry_t *entry, const zq_counter_value_t *value) {
  int bits = 0;
  if (value->p - entry->p > 0.00005) {
    xlog(XLOG_QUORIX | XLOG_DEBUG2, "%s: incoming p %.6f for node %d > current %.6f\n", __func__,
         value->p, static_cast<int>(value->nodeid), entry->p);
    entry->p = value->p;
    bits |= 1;
  } else if (entry->p - value->p > 0.00005) {
    bits |= 2;
  }
  if (value->n - entry->n > 0.00005) {
    xlog(XLOG_QUORIX | XLOG_DEBUG2, "%s: incoming n %.6f for node %d > current %.6f\n", __func__,
         value->n, static_cast<int>(value->nodeid), entry->n);
    entry->n = value->n;
    bits |= 1;
  } else if (entry->n - value->n > 0.00005) {
    bits |= 2;
  }
  return bits;
}
