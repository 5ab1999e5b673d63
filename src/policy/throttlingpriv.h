// Named throttles inside the policy module and its tests: one THROTTLE section with its counters,
// and the steps the configuration pass, the check and the trim are made of.
#ifndef KYT_POLICY_THROTTLINGPRIV_H
#define KYT_POLICY_THROTTLINGPRIV_H

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/dynconf3.h"
#include "foundation/mutex.h"
#include "foundation/vbuf.h"
#include "policy/throttling.h"

// A counter's key: the SHA-256 digest of its option values; already uniform, so its first bytes
// are its hash.
using throttling_key_t = std::array<char, 32>;
struct throttling_key_hash {
  size_t operator()(const throttling_key_t &k) const noexcept {
    size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

// Most keys a throttle can name.
constexpr int kThrottlingMaxKeys = 255;

struct throttling_config_s {
  vbuf_t name;          // the section name, owned
  std::string logname;  // the name with "/" as "-": the store's and the log file's
  throttling_mode_t mode = TM_DEALERS_CHOICE;
  uint16_t limit = 1;   // slots per ring, at most 256
  uint16_t limit2 = 1;  // messages per slot
  uint8_t nkeys = 0;
  int keys[kThrottlingMaxKeys] = {};  // DORV keyword numbers, in configured order
  uint32_t timespan = 60;             // window, seconds
  // 32-byte key digest to counter (owned).
  std::unordered_map<throttling_key_t, throttling_entry_t *, throttling_key_hash> entries;
  ldb_t *db = nullptr;       // owned; NULL when the store did not open
  time_t irrelevant_at = 0;  // wall clock with TIME_OFFSET
  vbuf_t reason;             // REASON, owned
  vbuf_t reroute_to;         // target connector of TM_REROUTE, owned
  std::string cursor;        // the last stored key the trim examined; empty: from the start
  mutex_t *lock = nullptr;   // guards every field above once the throttle is listed

  throttling_config_s();
  ~throttling_config_s();
  throttling_config_s(const throttling_config_s &) = delete;
  throttling_config_s &operator=(const throttling_config_s &) = delete;
};

// Reads the section into `c` (steps MODE to the summary line); 0, or -1 when the section is
// invalid (then nothing of `c` but what it read before the failure changed). REQUIRES: c->lock
// held or `c` not yet listed.
int throttling_config_init(throttling_config_t *c, conf_section_t *section);
// Sets `limit` and `limit2` for a combined LIMIT of `value` (lowered to 65536 with a WARNING).
void throttling_config_set_limit(throttling_config_t *c, long value);
void throttling_config_set_limit2(throttling_config_t *c, long value);
// The 32-byte digest of the entry's values of the throttle's keys.
void throttling_build_key(const throttling_config_t *c, QE *qe, unsigned char out[32]);
// One trim pass of one throttle at `now` (wall clock with TIME_OFFSET). Takes c->lock.
void throttling_trim_one(throttling_config_t *c, time_t now);
// The listed throttle of that name (a reference that keeps it alive), or NULL. Takes the list
// lock.
std::shared_ptr<throttling_config_t> throttling_find(const char *name);
// Records examined by one trim pass of one throttle at most (0: the default).
void throttling_set_trim_batch(int records);

#endif
