// What the delivery-report modules share inside the policy subsystem: busy_lock's waits and the
// keyword map's walks for matching. Not for other modules.
#pragma once

#include <stdio.h>
#include <time.h>

#include <functional>
#include <string_view>
#include <vector>

#include "foundation/mutex.h"
#include "policy/dlrtype.h"

namespace kyt::dlr {

mutex_t *lock();
// Frees a text of the record unless it lives in the record's text block (dlr_compact).
void free_text(const dlr_t *d, char *text);
// A match's registration as one that waits for releases, for its scope. A hold may end without
// busy_lock (dlr_release); such a release wakes the registered ones, so a match looks for its
// record once more after it registered and before it waits. REQUIRES: busy_lock held.
class ReleaseWait {
 public:
  ReleaseWait();
  ~ReleaseWait();
  ReleaseWait(const ReleaseWait &) = delete;
  ReleaseWait &operator=(const ReleaseWait &) = delete;
};
// Waits for a record to be released, at most until `until` (real monotonic time, from
// xtime_wait_until): 0 when woken, ETIMEDOUT when the time ran out. REQUIRES: busy_lock held
// (released while waiting, held again on return), a ReleaseWait registered before the caller's
// last look.
int wait_for_release(const struct timespec *until);
// The match wait set by dlr_set_match_wait (milliseconds).
int match_wait();
// The record of that id, held or not, or nullptr. REQUIRES: busy_lock held.
dlr_t *find_id_locked(const char *id);
// Visits the records of a keyword's bucket (the keyword without leading "0"s) in bucket order
// until `visit` returns true; false when there is no such bucket. REQUIRES: busy_lock held.
bool walk_bucket_locked(std::string_view keyword, bool (*visit)(dlr_t *d, void *arg), void *arg);
// Visits the records that have a keyword and both addresses, in the order a match by addresses
// wants them: first those whose destination and source equal `dest` and `source`, then the
// others by the count of trailing destination characters they share with `dest` (`shared`), most
// first, until `visit` returns true. Nothing when either address is NULL. The cost is that of the
// records visited (an index, no walk of the rest). REQUIRES: busy_lock held.
void walk_addresses_locked(const char *dest, const char *source,
                           bool (*visit)(dlr_t *d, int shared, void *arg), void *arg);
// Calls `visit` for every tracked record, in the expiry list's order, under busy_lock, taking
// the lock for at most `slice` records at a time and releasing it between: a walk of a million
// records keeps no other thread waiting longer than one slice. A record tracked throughout whose
// expiry does not change is visited once; one filed or removed meanwhile may be visited or not.
// `visit` must not take busy_lock. Takes busy_lock.
void walk_sliced(size_t slice, const std::function<void(dlr_t *)> &visit);
// Calls `visit` for every record whose sender's id (its keywordin, else its keyword, else its id)
// may be `sender`: those filed under their keywordin, those without one in the bucket of the
// keyword (leading "0"s not compared), the one without either of that id; a keyword of "0"s only
// is looked for under its keywordin alone. REQUIRES: busy_lock held.
void walk_sender_locked(std::string_view sender, const std::function<void(dlr_t *)> &visit);
// Calls `visit` for every record of the id map, in the map's order, under busy_lock (`visit`
// must not take it). Takes busy_lock.
void for_each_id(const std::function<void(dlr_t *)> &visit);

// A change made in the release's own look under busy_lock, where the caller's hold ends
// (dlr_release): flags = (flags & ~clear) | set; with `later_when_stored` a record already
// stored leaves its write to the save that follows (PERSISTDLRS only). With `file` the record,
// new and held by the caller alone, is first indexed (dlr_cache) in that same look.
struct Release {
  int set = 0;
  int clear = 0;
  bool later_when_stored = false;
  bool file = false;
};
void release_with(dlr_t *d, const Release &r);
// Within a look under busy_lock: the change of `r` (not its `file`), then the caller's hold let
// go as dlr_release does; returns with busy_lock released. REQUIRES: busy_lock held, the record
// held by the caller.
void release_in_look(dlr_t *d, const Release &r);
// dlr_keepifneeded, with the flags `set` added in its own look under busy_lock.
int keep_if_needed(dlr_t *d, int status, int set);
// dlr_send2 for a record whose flags its caller read when it took the record (a holder's look at
// them under busy_lock needs no second look: only the flags no report decision reads change under
// another thread while the record is held).
int send_matched(struct connectorchild_s *cc, dlr_t *dlr, const char *source,
                 const char *destination, dlrinfo_t *info, void *idinfo, int flags);
// A new record (built and held by the caller alone, with an id) indexed and let go (written
// first) in one look under busy_lock, unless a record of its id is known: then false, and the
// new record is still the caller's, unindexed.
bool file_if_new(dlr_t *d);
// Runs `change` on a held, indexed record, the record taken out of its keyword's bucket and the
// address index before and indexed again after (dlr_cache): a change of its keyword or
// addresses. REQUIRES: busy_lock held.
void refile_locked(dlr_t *d, const std::function<void()> &change);

// Legacy files. read_dlrs_dat reads the records of an open dlrs.dat (`path` names it in the log)
// and indexes and stores each (an id tracked already is skipped); `records` (may be NULL) gets how
// many were kept: 0, -1 when the reading stopped at a line of the old format (ERROR), -2 when a
// record could not be stored. read_legacy_dat runs it on the installation directory's dlrs.dat
// when there is one, then deletes the file, or renames it to dlrs.dat.broken when it was not read
// (it stays when a record could not be stored). read_spool_file reads one open legacy spool file
// at `path` into a new record (the caller's), its id from the file's name.
int read_dlrs_dat(FILE *fp, const char *path, int *records);
void read_legacy_dat();
dlr_t *read_spool_file(FILE *fp, const char *path, struct dirinfo_s *dir);

// The match over the keyword's bucket (an empty keyword: over the address index) with the search
// state's test: the winner, not held yet, or nullptr. REQUIRES: busy_lock held.
dlr_t *search_locked(dlrfindarg_t *find, std::string_view keyword);

}  // namespace kyt::dlr
