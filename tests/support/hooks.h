// For tests of a lower module without a hook that a floor above fills (every test program fills
// them all before its tests run, tests/support/registered.cpp): a test empties the hook it needs empty
// and keeps a HooksRestored, which fills every hook again as it goes.
#pragma once

#include "server/hooks.h"

namespace kyt::test {

class HooksRestored {
 public:
  HooksRestored() = default;
  ~HooksRestored() { kytd_register_hooks(); }
  HooksRestored(const HooksRestored &) = delete;
  HooksRestored &operator=(const HooksRestored &) = delete;
};

}  // namespace kyt::test
