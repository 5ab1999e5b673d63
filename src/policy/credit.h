/* Charging and credits of database users: the credit check before a message is accepted, charges
 * for lookups, balances, and the bookkeeping that batches balance updates and writes them to the
 * user table, a credit service or the per-node counters of a cluster.
 *
 * The check and charges of the logged-in user of an instance (access_checkcredit_for_pdus,
 * access_charge, access_chargemore) are declared with the users in accesstype.h.
 *
 * Pending updates are kept per database profile and user in the batch map (`user_ops_lock`) and
 * written by user_ops_flush, at once for connectors without BATCH_USER_UPDATES, or when one
 * column's pending text passes 1 024 characters. A statement that fails goes back in front of the
 * map for the next flush, unless the connection was lost during it (it may have been applied).
 * In replicated mode (USE_KYTUSER_CREDIT with NODEID) the balance and lookup columns of the
 * global profile are written as per-node counters (`kytuser_credits`) and summed back into
 * `kytuser` on a growing schedule (`user_info_lock`).
 *
 * Lock order: an instance's `userlock`, then a user's lock, then `user_ops_lock`, then
 * `user_info_lock`, then the cluster link's locks. Nothing is written while `user_ops_lock` is
 * held. */
#ifndef KYT_POLICY_CREDIT_H
#define KYT_POLICY_CREDIT_H

#include <stddef.h>

#include <kyt/vbuftype.h>
#include "policy/accesstype.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connectorchild_s;
struct dbprofile_s;
struct dynconf3_s;

/* The balance columns of the user table that pending updates name. */
typedef enum user_column_e {
  COL_CREDITSLOOKUP = 0,  /* creditslookup */
  COL_CREDITSSEND = 1,    /* creditssend */
  COL_CREDITSSENDDEC = 2, /* creditssenddec */
  COL_CHARGE_BALANCE = 3, /* charge_balance */
  COL_COUNT = 4
} user_column_t;

/* The credit check of `au` on the instance for `pdus` parts (`column`: a credit column that must
 * hold at least 1; NULL: the user's mode decides). 0, 10 (user gone, expired or locked) or 16 (no
 * credit). Takes the user's lock. */
int access_checkcredit_for_au(struct connectorchild_s *cc, accessuser_t *au, int pdus,
                              const char *column);
/* Charges one lookup (creditslookup) of the user; written at once unless `batched`. */
void accessuser_charge_lookup(struct dbprofile_s *profile, accessuser_t *au, int batched);
/* Empties `result` and, for a database holder, appends the balance (kytuser_get_balance). */
void access_get_charge_balance(struct connectorchild_s *cc, vbuf_t *result, const char *column,
                               const char *user);
/* Appends the balance of `user` (NULL: the instance's user) in `column` (NULL: charge_balance of a
 * balance-mode user) read from the profile's user table; nothing when there is none. */
void kytuser_get_balance(struct connectorchild_s *cc, struct dbprofile_s *profile, vbuf_t *result,
                         const char *column, const char *user);

/* Credit bookkeeping. */

/* Starts it (before the server starts) and, with NODEID and QUORIX_ME, the cluster credit link. */
void user_ops_init(struct dynconf3_s *conf);
/* Writes every pending update; with `summarize` also sums the replicated per-node counters. The
 * housekeeping loop, once a pass. */
void user_ops_flush(int summarize);
/* After a refresh: marks every user of the per-node counters for summing. */
void user_ops_reload(void);
/* Frees the pending updates and the summing list; stops the cluster credit link. */
void user_ops_shutdown(void);

/* Where the settings of the server come from: DEFAULT_CHARGE (copied into `out`, NUL terminated)
 * and DISABLE_CREDITS. Registered by the server at start (kytd_register_hooks); NULL or unset
 * members: "0.0001" and 0. Any thread. */
typedef struct credit_settings_s {
  void (*default_charge)(char *out, size_t size);
  int (*disabled)(void);
} credit_settings_t;
void credit_set_settings(const credit_settings_t *settings);

/* Characters pending in the batch map (benchmarks and tests). Takes `user_ops_lock`. */
size_t user_ops_pending_bytes(void);

/* For tests of the callers: every credit check goes to `script` (NULL: the real check). Set it
 * before the threads under test run. */
typedef int (*access_credit_script_t)(struct connectorchild_s *cc, accessuser_t *au, int pdus,
                                      const char *column);
void access_set_credit_script(access_credit_script_t script);
/* For tests of the callers: every settlement after sending (access_chargemore) goes to `script`
 * (NULL: the real settlement). Set it before the threads under test run. */
typedef void (*access_chargemore_script_t)(struct connectorchild_s *cc, QE *qe);
void access_set_chargemore_script(access_chargemore_script_t script);

#ifdef __cplusplus
}
#endif

#endif
