/* The stored layouts of the policy and connector records: delivery reports (layout 2), SAT
 * translations (3), keyword sessions (4), connector state (6) and keyword-store entries (7). The
 * record format and every layout are described in message/storage.h, whose field primitives these
 * build on. The tools link a null twin of this module.
 *
 * Writers never fail and append to the buffer given (whose maxlen must be 0). Nothing here keeps
 * state or locks: every function is safe from any thread on records no other thread changes. */
#ifndef KYT_POLICY_STORAGE2_H
#define KYT_POLICY_STORAGE2_H

#include <kyt/pbuf.h>
#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

struct connectorstate_s;
struct dlr_s;
struct kwentry_s;
struct kwsession_s;
struct satentry_s;

/* Layout 2. Unpack fills a record made by dlr_create: 0, or -1 for a value shorter than the
 * header or a field that does not fit (the record is then partly filled; the caller frees it). */
void storage_pack_dlr(vbuf_t *buf, const struct dlr_s *dlr);
int storage_unpack_dlr(struct dlr_s *dlr, const char *bytes, int len);

/* Layout 3. `destaddr` (the destination key) and `poolname` are given by the store (NULL:
 * empty). Unpack gives a new translation (satentry_free) and replaces the content of `poolname`
 * and `destaddr` (either may be NULL); NULL for a value of 11 bytes or fewer, and for a field
 * that does not fit, which logs "%s: corrupt entry, ignored\n" at WARNING. */
void storage_pack_sat(vbuf_t *buf, const struct satentry_s *entry, const char *destaddr,
                      const char *poolname);
struct satentry_s *storage_unpack_sat(const char *bytes, int len, vbuf_t *poolname,
                                      vbuf_t *destaddr);

/* Layout 4. A target's connector group is stored as one more connector name after its
 * connectors. Unpack gives a new session (kwsession_destroy) with a new target, each stored
 * connector (or group) added by name (rle_addout: a connector that no longer exists is logged and
 * left out); NULL for a value of 15 bytes or fewer and for a field that does not fit. Unpack reads
 * the connector registry: call it where the registry does not change (start-up loading). */
void storage_pack_kwsession(vbuf_t *buf, const struct kwsession_s *session);
struct kwsession_s *storage_unpack_kwsession(const char *bytes, int len);

/* Layout 6. Unpack sets state->flags (0 for an empty value): 0, or -1 for a field that does not
 * fit. */
void storage_pack_connectorstate(vbuf_t *buf, const struct connectorstate_s *state);
int storage_unpack_connectorstate(const char *bytes, int len, struct connectorstate_s *state);

/* Layout 7. storage_pack_kwentry appends one entry. Unpack gives a list of new entries, each
 * carrying a copy of `reckey` (NULL: empty), owned by the list (pbuf_free); the entry a cut
 * value ends inside is dropped. NULL when the value holds no complete entry. */
void storage_pack_kwentry(vbuf_t *buf, const struct kwentry_s *entry);
pbuf_t *storage_unpack_kwstore_entries(const char *bytes, int len, const vbuf_t *reckey);

#ifdef __cplusplus
}
#endif

#endif
