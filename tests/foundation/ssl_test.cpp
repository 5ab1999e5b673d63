#include "foundation/ssl.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(Ssl, VersionNamesAndRandomness) {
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
}

}  // namespace
