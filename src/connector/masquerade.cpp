/*
 * Turns the digits of an address into a keyed form and back, block by block. qe_masq and qe_unmasq
 * size a scratch buffer and pass it to qe_domasq and qe_dounmasq, which copy the prefix and run
 * masquerade or demasquerade on the rest. The address is replaced only after that has succeeded.
 * Capacity goes in and length comes out through the same *outlen, so it is read before it is
 * written. Result 0 with length 0 means nothing was transformed.
 */
#include "connector/masquerade.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "connector/connectorpriv.h"
#include "connector/connectortype.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"

using kyt::connector::name_of;

namespace {

constexpr int kBlockDigits = 9;  // digits of a clear block
constexpr int kCodeDigits = 10;  // digits of a transformed block
constexpr uint32_t kDigitsMax = 4294967295u;

struct Key {
  unsigned shift;  // 0 to 31
  uint32_t word;
};

bool read_key(const char *text, Key *k) {
  if (!text || strnlen(text, MASQUERADE_KEY_LENGTH + 1) != MASQUERADE_KEY_LENGTH) return false;
  // Only the low five bits count: 'A' (0x41) and 'a' (0x61) both give a shift of 1.
  k->shift = static_cast<unsigned char>(text[0]) & 0x1Fu;
  k->word = 0;
  for (int i = 1; i < MASQUERADE_KEY_LENGTH; i++) {
    // Each character as a signed byte, sign-extended before it is shifted into place.
    const auto extended = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(text[i])));
    // A character of 0x80 or above also sets every bit above its own byte, which later characters
    // cannot clear. Both directions depend on this exact word.
    k->word |= extended << (8 * (i - 1));
  }
  return true;
}

// What both transforms check first; 0, or the error.
int start(const char *key, const char *in, int *inlen, const int *outlen, Key *k) {
  if (!read_key(key, k)) return MASQUERADE_BAD_KEY;
  if (!outlen || (!in && *inlen != 0)) return MASQUERADE_BAD_INPUT;
  // A NULL input with a negative length was refused just above, so strlen gets a real string.
  if (*inlen < 0) *inlen = static_cast<int>(std::strlen(in));
  return 0;
}

// Shift 0 is handled apart because shifting a 32-bit word by 32 is undefined.
uint32_t rotl(uint32_t v, unsigned s) { return s ? (v << s) | (v >> (32 - s)) : v; }
uint32_t rotr(uint32_t v, unsigned s) { return s ? (v >> s) | (v << (32 - s)) : v; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of the leading digits of n characters; false when the first is no digit.
bool leading_number(const char *p, int n, uint64_t *value) {
  if (n <= 0 || !is_digit(p[0])) return false;
  uint64_t v = 0;
  // Callers pass at most 10 characters, so the sum cannot overflow 64 bits.
  for (int i = 0; i < n && is_digit(p[i]); i++) v = v * 10 + static_cast<unsigned>(p[i] - '0');
  *value = v;
  return true;
}

// Writes v as exactly `width` digits, zero-padded; v must fit.
void put_digits(char *out, int width, uint64_t v) {
  for (int i = width - 1; i >= 0; i--) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

int digits_of(uint64_t v) {
  int n = 1;
  while (v >= 10) {
    v /= 10;
    n++;
  }
  return n;
}

using Transform = int (*)(const char *, const char *, int, char *, int *);

// The connector's transform of the address after its prefix; logs as the Part's two functions do.
int transform_address(const connector_t *c, const char *function, const char *done,
                      Transform transform, const char *address, int len, char *out, int *outlen) {
  const connectorconf_t *cf = connector_conf(c);
  // Kept before *outlen is cleared, so that every early return and every error reports length 0.
  const int room = *outlen;
  *outlen = 0;
  if (!cf || !cf->masqkey || !address) return 0;
  const int prefix = std::max(cf->prefixlength, 0);
  if (len - prefix <= 0) return 0;
  if (room < prefix) return MASQUERADE_NO_ROOM;
  std::memcpy(out, address, static_cast<size_t>(prefix));
  int written = room - prefix;
  const int rc = transform(cf->masqkey, address + prefix, len - prefix, out + prefix, &written);
  if (rc != 0) {
    C_LOG(c, XLOG_WARNING, "%s: %s Masquerade error %d for address %s\n", function, name_of(c), rc,
          kyt::LogText(std::string_view(address, static_cast<size_t>(len))).c_str());
    return rc;
  }
  *outlen = prefix + written;
  C_LOG(c, XLOG_DEBUG, "%s: %s %s %.*s -> %.*s\n", function, name_of(c), done, len, address,
        *outlen, out);
  return 0;
}

// Replaces the address by its transform; `room` is the output room for a rest of n characters.
int transform_in_place(const connector_t *c, vbuf_t *address, int (*room)(int prefix, int rest),
                       int (*work)(const connector_t *, const char *, int, char *, int *)) {
  const connectorconf_t *cf = connector_conf(c);
  if (!cf || !cf->masqkey || !address) return 0;
  const int len = static_cast<int>(address->len);
  const int prefix = std::max(cf->prefixlength, 0);
  if (len - prefix <= 0) return 0;
  int n = room(prefix, len - prefix);
  kyt::StackVbuf<64> out;
  char *p = vbuf_ensuredptr(out.get(), n);
  const int rc = work(c, address->ptr, len, p, &n);
  // A length of 0 means transform_address, which looks up the configuration itself, had nothing to
  // do; the address must then stay as it is.
  if (rc != 0 || n == 0) return rc;
  vbuf_init(address);
  vbuf_append2(address, p, n);
  return 0;
}

}  // namespace

extern "C" {

int masquerade(const char *key, const char *in, int inlen, char *out, int *outlen) {
  Key k;
  if (const int rc = start(key, in, &inlen, outlen, &k); rc != 0) return rc;
  const int room = *outlen;
  int written = 0;
  for (int pos = 0; pos < inlen;) {
    const int n = std::min(kBlockDigits, inlen - pos);
    const bool last = pos + n == inlen;
    // Everything the block writes must fit, its length digit included.
    if (room - written < kCodeDigits + (last ? 1 : 0)) return MASQUERADE_NO_ROOM;
    uint64_t value = 0;
    if (!leading_number(in + pos, n, &value)) return MASQUERADE_BAD_INPUT;
    // Nine digits stay below 2^32, so the cast loses nothing. With shift 3 and word 5, "1" gives
    // 8, then 13, written as "1" and "0000000013".
    const uint32_t code = rotl(static_cast<uint32_t>(value), k.shift) ^ k.word;
    // Records the block's character count, not its digits: "12a4" is read as 12 with length 4 and
    // comes back as "0012".
    if (last) out[written++] = static_cast<char>('0' + n);
    put_digits(out + written, kCodeDigits, code);
    written += kCodeDigits;
    pos += n;
  }
  *outlen = written;
  return 0;
}

int demasquerade(const char *key, const char *in, int inlen, char *out, int *outlen) {
  Key k;
  if (const int rc = start(key, in, &inlen, outlen, &k); rc != 0) return rc;
  const int room = *outlen;
  int written = 0;
  for (int pos = 0; pos < inlen;) {
    const int left = inlen - pos;
    int length = kBlockDigits;
    // A complete form has 11 characters left at its last block and at least 21 before it. Taking
    // 10 from 12 or more leaves at least 2, so the loop cannot succeed without a last block.
    if (left < 12) {
      // The last block: its length digit and its ten characters must all be there.
      if (left < 1 + kCodeDigits) return MASQUERADE_BAD_INPUT;
      const char digit = in[pos];
      if (digit < '1' || digit > '9') return MASQUERADE_BAD_INPUT;
      length = digit - '0';
      pos++;
    }
    uint64_t value = 0;
    if (!leading_number(in + pos, kCodeDigits, &value) || value > kDigitsMax) {
      return MASQUERADE_BAD_INPUT;
    }
    pos += kCodeDigits;
    // Undoes the steps in reverse order: 13 ^ 5 is 8, rotated right by 3 is 1.
    const uint32_t clear = rotr(static_cast<uint32_t>(value) ^ k.word, k.shift);
    // put_digits would silently drop the high digits of a value wider than its block, as another
    // key can produce.
    if (digits_of(clear) > length || room - written < length) return MASQUERADE_BAD_INPUT;
    put_digits(out + written, length, clear);
    written += length;
  }
  *outlen = written;
  return 0;
}

int qe_domasq(const connector_t *c, const char *address, int len, char *out, int *outlen) {
  return transform_address(c, __func__, "Masqed", masquerade, address, len, out, outlen);
}

int qe_dounmasq(const connector_t *c, const char *address, int len, char *out, int *outlen) {
  return transform_address(c, __func__, "Unmasqed", demasquerade, address, len, out, outlen);
}

int qe_masq(const connector_t *c, vbuf_t *address) {
  // Each started block of 9 takes 10, plus the length digit and one spare: a rest of 12 gets 22
  // for its 21 characters.
  return transform_in_place(
      c, address, [](int prefix, int rest) { return prefix + (rest - 1) / 9 * 10 + 12; },
      qe_domasq);
}

int qe_unmasq(const connector_t *c, vbuf_t *address) {
  // A form of n blocks has 10n + 1 characters and gets 9n + 11, more than the 9n it can restore
  // to: 21 characters get 29.
  return transform_in_place(
      c, address, [](int prefix, int rest) { return prefix + (rest - 2) / 10 * 9 + 20; },
      qe_dounmasq);
}

}  // extern "C"
