// What the delivery-report modules share inside the policy subsystem: busy_lock's waits and the
// keyword map's walks for matching. Not for other modules.
#pragma once

#include <time.h>

#include <string_view>
#include <vector>

#include "foundation/mutex.h"
#include "policy/dlrtype.h"

namespace kyt::dlr {

mutex_t *lock();
// Waits for a record to be released, at most until `until` (real monotonic time, from
// xtime_wait_until): 0 when woken, ETIMEDOUT when the time ran out. REQUIRES: busy_lock held
// (released while waiting, held again on return).
int wait_for_release(const struct timespec *until);
// The match wait set by dlr_set_match_wait (milliseconds).
int match_wait();
// The record of that id, held or not, or nullptr. REQUIRES: busy_lock held.
dlr_t *find_id_locked(const char *id);
// The bucket of a keyword (without leading "0"s), or nullptr. REQUIRES: busy_lock held.
const std::vector<dlr_t *> *bucket_locked(std::string_view keyword);
// Visits every record of every bucket until `visit` returns true. REQUIRES: busy_lock held.
void walk_buckets_locked(bool (*visit)(dlr_t *d, void *arg), void *arg);
// The match over the keyword's bucket (an empty keyword: over every bucket) with the search
// state's test: the winner, not held yet, or nullptr. REQUIRES: busy_lock held.
dlr_t *search_locked(dlrfindarg_t *find, std::string_view keyword);

}  // namespace kyt::dlr
