/*
 * Checks the version string and the banner that wraps it on stdout; the expected banner is built
 * from the same call, so the digits after the slash need not be known.
 */
#include "foundation/version.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

TEST(Version, BannerBetweenRowsOfItsLength) {
  char buf[64];
  const std::string v = version_get(buf, sizeof buf, "2.5");
  ASSERT_EQ(v.size(), 14u) << v;  // 2.5.1/YYYYMMDD
  EXPECT_EQ(v.substr(0, 6), "2.5.1/");
  for (char c : v.substr(6)) EXPECT_TRUE(isdigit(static_cast<unsigned char>(c))) << v;
  char tiny[5];
  // Five bytes hold four characters and the NUL, so the text is cut.
  EXPECT_STREQ(version_get(tiny, sizeof tiny, "2.5"), "2.5.");

  testing::internal::CaptureStdout();
  version_info();
  const std::string out = testing::internal::GetCapturedStdout();
  char ours[64];
  const std::string banner = std::string("KORVALIS ") +
                             version_get(ours, sizeof ours, KYT_RELEASE) + " (Linux 64-bit, x86)";
  const std::string row(banner.size(), '-');
  EXPECT_EQ(out, row + "\n" + banner + "\n" + row + "\n");
}

}  // namespace
