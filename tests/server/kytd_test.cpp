// kytd as a process: run modes, the control segment, signals, detaching and refresh, on a copy of
// the sample installation directory (support/kytdfixture.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/kytdfixture.h"

namespace {

using kyt::test::Kytd;

TEST(KytdProcess, StartsOnTheSampleAndStopsOnRequest) {
  Kytd kytd;
  ASSERT_TRUE(kytd.start()) << kytd.log() << kytd.output();
  const auto ipcs = kytd.run_program({"ipcs", "-m"});
  EXPECT_NE(ipcs.out.find("1000"), std::string::npos) << ipcs.out;
  EXPECT_EQ(kytd.stop(), 0) << kytd.log() << kytd.output();
  EXPECT_NE(kytd.log().find("kytd will shut down"), std::string::npos);
}

}  // namespace
