// What the routing-list reader (routelist.cpp) and the matcher (routelistmatch.cpp) share.
#pragma once

#include <string_view>

#include "policy/routelisttype.h"

namespace kyt::routelist {

// Frees one line and everything it owns (the entries' free function).
void entry_free(void *entry);

// The index over the runs of lines that hold nothing but plain or "=" prefixes, built when a
// reading is made; NULL when there is no such run. The index belongs to the reading.
routelistindex_s *index_build(const pbuf_t *entries);
void index_free(routelistindex_s *index);

// Test and benchmark hook: with `on` false every routing walks every line as written (the result
// must not change). On by default.
void set_indexing(bool on);

// The list of the general ROUTING key, or NULL. Any thread.
routelist_t *global();

// 1 when the compiled expression matches `subject` within the matcher's match and depth limits;
// a limit reached is no match, reported in a summarised WARNING naming `pattern`. Any thread (the
// match data is the thread's own).
bool re_match(void *re, std::string_view subject, const char *pattern);

}  // namespace kyt::routelist
