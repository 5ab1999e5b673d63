// Every test program fills the hooks of the lower floors as kytd's start-up does, before main runs
// and so before any test or thread: in-process tests reach the same upward calls the daemon does.
// Linked into each test program as an object (nothing references it, so a library would drop it).
#include "server/hooks.h"

namespace {

const bool registered = (kytd_register_hooks(), true);

}  // namespace
