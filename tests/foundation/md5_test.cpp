/*
 * Checks the MD5 and HMAC-MD5 routines against published digests and against OpenSSL. The helpers
 * turn a whole string into hex text, so a failure prints readable digests. Contexts run in the
 * order init, updates, final, and the digest must not depend on how the input was split between
 * updates.
 */
#include "foundation/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

namespace {

// Two digits a byte, high half first, so 0x0b gives "0b". The default length is the 16 bytes of an
// MD5 digest.
std::string hex(const unsigned char *d, size_t n = 16) {
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += "0123456789abcdef"[d[i] >> 4];
    s += "0123456789abcdef"[d[i] & 15];
  }
  return s;
}

// Hashes the string in one update. The expectation inside also holds MD5Final to leaving the same
// digest in the context as in the caller's buffer.
std::string md5(const std::string &data) {
  md5_ctx_t c;
  MD5Init(&c);
  MD5Update(&c, data.data(), static_cast<unsigned>(data.size()));
  unsigned char d[16];
  MD5Final(d, &c);
  EXPECT_EQ(hex(c.digest), hex(d));
  return hex(d);
}

std::string hmac(const std::string &text, const std::string &key) {
  unsigned char d[16];
  hmac_md5(text.data(), static_cast<int>(text.size()), key.data(), static_cast<int>(key.size()), d);
  return hex(d);
}

TEST(Md5, Rfc1321Vectors) {
  const char *vectors[][2] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &v : vectors) EXPECT_EQ(md5(v[0]), v[1]) << v[0];
}

// Inputs of every length around the block and padding limits, fed in uneven pieces, against
// OpenSSL's MD5.
TEST(Md5, AgreesWithOpenssl) {
  // The fixed seed gives the same inputs on each run. Lengths go from 0 to 130 one at a time, then
  // 167, 204, 241 and 278.
  std::mt19937 rng(6);
  for (size_t n = 0; n < 300; n += (n < 130 ? 1 : 37)) {
    std::string data(n, '\0');
    for (char &ch : data) ch = static_cast<char>(rng());
    md5_ctx_t c;
    MD5Init(&c);
    for (size_t pos = 0; pos < n;) {
      // A piece is 0 to 69 bytes, so an update may be empty or longer than a 64-byte block. A draw
      // of 0 leaves pos where it was and the loop draws again.
      const size_t piece = std::min<size_t>(n - pos, rng() % 70);
      MD5Update(&c, data.data() + pos, static_cast<unsigned>(piece));
      pos += piece;
    }
    unsigned char ours[16], theirs[16];
    MD5Final(ours, &c);
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(data.data(), n, theirs, &len, EVP_md5(), nullptr), 1);
    EXPECT_EQ(hex(ours), hex(theirs, len)) << n;
  }
}

TEST(Md5, HmacRfc2202Vectors) {
  struct {
    std::string key, text, digest;
  } vectors[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16"
       "\x17\x18\x19",
       std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
      {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const auto &v : vectors) EXPECT_EQ(hmac(v.text, v.key), v.digest) << v.text;

  // Bytes run 0, 7, 14 and wrap past 255: i = 37 gives 259, stored as 3. The leading zero byte
  // means the key has to be taken by its length.
  std::string key(100, '\0');
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<char>(i * 7);
  unsigned char key_digest[16];
  md5_ctx_t c;
  MD5Init(&c);
  MD5Update(&c, key.data(), 100);
  MD5Final(key_digest, &c);
  // HMAC replaces a key longer than the 64-byte block by its digest, so both calls must agree.
  EXPECT_EQ(hmac("challenge", key),
            hmac("challenge", std::string(reinterpret_cast<char *>(key_digest), 16)));
  EXPECT_EQ(hmac("", ""), "74e6f7298a9c2d168935f58c001bad88");
}

}  // namespace
