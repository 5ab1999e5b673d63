/*
 * Hashes a message by folding it, one 64-byte block at a time, into four 32-bit words. MD5Init
 * sets the starting words, MD5Update gathers bytes in the context and runs transform on each full
 * block, and MD5Final pads the tail, appends the bit count and emits the words little-endian. The
 * context carries everything between calls, so it needs MD5Init first and again after MD5Final,
 * which wipes the state. hmac_md5 makes two such passes over a context of its own.
 */
#include "foundation/md5.h"

#include <string.h>

#include <cstring>

namespace {

// s must lie in 1 to 31, since shifting a 32-bit word by 32 is undefined; the amounts in S run
// from 4 to 23.
constexpr uint32_t rotl(uint32_t x, int s) { return x << s | x >> (32 - s); }

// The sine-derived constants and shift amounts of RFC 1321, round by round.
constexpr uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Built byte by byte, so neither host byte order nor alignment matters: 01 02 03 04 gives
// 0x04030201.
uint32_t load_le(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void store_le(unsigned char *p, uint32_t v) {
  for (int k = 0; k < 4; k++) p[k] = static_cast<unsigned char>(v >> (8 * k));
}

void transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  for (int k = 0; k < 16; k++) x[k] = load_le(block + 4 * k);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int step = 0; step < 64; step++) {
    const int round = step / 16;
    uint32_t f;
    int g;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        g = step;
        break;
      case 1:
        f = (d & b) | (~d & c);
        // Each round reads all sixteen words once, in its own order: steps 16, 17 and 18 give 1, 6
        // and 11.
        g = (5 * step + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * step + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * step) % 16;
    }
    const uint32_t rotated = rotl(a + f + K[step] + x[g], S[round][step % 4]);
    a = d;
    d = c;
    c = b;
    b += rotated;
  }
  // The 64 steps alone can be run backwards for a known block; adding the incoming state prevents
  // that.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

extern "C" {

void MD5Init(md5_ctx_t *ctx) {
  if (!ctx) return;
  std::memset(ctx, 0, sizeof *ctx);
  ctx->buf[0] = 0x67452301;
  ctx->buf[1] = 0xefcdab89;
  ctx->buf[2] = 0x98badcfe;
  ctx->buf[3] = 0x10325476;
}

void MD5Update(md5_ctx_t *ctx, const void *bytes, unsigned int len) {
  if (!ctx || !bytes) return;
  auto p = static_cast<const unsigned char *>(bytes);
  unsigned fill = ctx->i[0] >> 3 & 0x3F;  // bytes already waiting in the block
  const uint32_t bits = static_cast<uint32_t>(len) << 3;
  ctx->i[0] += bits;
  // An unsigned sum smaller than its addend has wrapped, so one is carried into the high word.
  if (ctx->i[0] < bits) ctx->i[1]++;
  // These are the top three bits of len that the shift by 3 dropped: 0x20000000 bytes give bits =
  // 0 and add 1 here.
  ctx->i[1] += static_cast<uint32_t>(len) >> 29;
  while (len > 0) {
    const unsigned take = len < 64 - fill ? len : 64 - fill;
    std::memcpy(ctx->in + fill, p, take);
    fill += take;
    p += take;
    len -= take;
    if (fill == 64) {
      transform(ctx->buf, ctx->in);
      fill = 0;
    }
  }
}

void MD5Final(unsigned char digest[16], md5_ctx_t *ctx) {
  if (!ctx) return;
  unsigned char length[8];
  // Taken before padding, because MD5Update counts the padding as message too.
  store_le(length, ctx->i[0]);
  store_le(length + 4, ctx->i[1]);
  const unsigned fill = ctx->i[0] >> 3 & 0x3F;
  static const unsigned char padding[64] = {0x80};
  // Fills the block to 56 bytes, leaving 8 for the length: fill 55 adds 1 byte, while fill 56 adds
  // 64 and runs into another block.
  MD5Update(ctx, padding, fill < 56 ? 56 - fill : 120 - fill);
  MD5Update(ctx, length, 8);
  for (int k = 0; k < 4; k++) store_le(ctx->digest + 4 * k, ctx->buf[k]);
  if (digest) std::memcpy(digest, ctx->digest, 16);
  // The state and the last block may hold a password: clear them.
  explicit_bzero(ctx->i, sizeof ctx->i);
  explicit_bzero(ctx->buf, sizeof ctx->buf);
  explicit_bzero(ctx->in, sizeof ctx->in);
}

void hmac_md5(const void *text, int text_len, const void *key, int key_len,
              unsigned char digest[16]) {
  if (!digest) return;
  if (!key || key_len < 0) key_len = 0;
  if (!text || text_len < 0) text_len = 0;
  unsigned char key_digest[16];
  if (key_len > 64) {
    md5_ctx_t kc;
    MD5Init(&kc);
    MD5Update(&kc, key, static_cast<unsigned>(key_len));
    MD5Final(key_digest, &kc);
    key = key_digest;
    key_len = 16;
  }
  unsigned char ipad[64] = {}, opad[64] = {};
  if (key_len > 0) {
    std::memcpy(ipad, key, static_cast<size_t>(key_len));
    std::memcpy(opad, key, static_cast<size_t>(key_len));
  }
  for (int k = 0; k < 64; k++) {
    ipad[k] ^= 0x36;
    opad[k] ^= 0x5c;
  }
  md5_ctx_t c;
  MD5Init(&c);
  MD5Update(&c, ipad, 64);
  if (text_len > 0) MD5Update(&c, text, static_cast<unsigned>(text_len));
  MD5Final(digest, &c);
  MD5Init(&c);
  MD5Update(&c, opad, 64);
  // MD5Update copies the inner hash into the context, so MD5Final can then overwrite digest with
  // the result.
  MD5Update(&c, digest, 16);
  MD5Final(digest, &c);
  explicit_bzero(ipad, sizeof ipad);
  explicit_bzero(opad, sizeof opad);
  explicit_bzero(key_digest, sizeof key_digest);
}

}  // extern "C"
