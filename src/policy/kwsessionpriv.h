/* What the session table (kwsessions.cpp) and the single-session functions (kwsession.cpp) share:
 * the node every kwsession_t lives in, and the readers of the two legacy formats.
 *
 * Locking: a node's fields beyond the session's own are guarded by the session table's list lock,
 * like `busy`, `expires` and `target`. The readers lock nothing. */
#ifndef KYT_POLICY_KWSESSIONPRIV_H
#define KYT_POLICY_KWSESSIONPRIV_H

#include <stdio.h>
#include <time.h>

#include <map>

#include <kyt/pbuf.h>
#include <kyt/vbuftype.h>
#include "policy/kwsession.h"

namespace kyt::kwsession {

// A target a renewal replaced while routing calls still held it.
struct Retired {
  routetarget_t *target;  // owned
  int holds;
  Retired *next;
};

struct Node;
// The linked sessions by expiry: a renewal moves its session to the end in constant time.
using ExpiryOrder = std::multimap<time_t, Node *>;

// Every session is made by kwsession_create0 inside one of these, so that a kwsession_t pointer is
// a node pointer.
struct Node {
  kwsession_t s;               // first
  bool linked = false;         // in the table and in the expiry order
  bool key = false;            // a lookup key: equal to every session of its pair
  ExpiryOrder::iterator at{};  // its place in the expiry order; valid while linked
  int target_holds = 0;        // kwsession_target_hold references to s.target
  Retired *retired = nullptr;
};

inline Node *node_of(kwsession_t *s) { return reinterpret_cast<Node *>(s); }
inline const Node *node_of(const kwsession_t *s) { return reinterpret_cast<const Node *>(s); }

// One legacy spool file of a session, read from `fp` (`name` names it in warnings): a new session
// with lifetime 3600, expiry now + 3600 and a target (possibly without outs). Never NULL.
kwsession_t *read_spoolfile(FILE *fp, const char *name, time_t now);

// The records of a kwsessions.dat file (`name` in log lines) that are whole, alive and have outs,
// appended to `out` in file order (the caller owns them). Expired, outless and cut-short records
// are logged and left out.
void read_datfile(FILE *fp, const char *name, time_t now, pbuf_t *out);

// Appends the export element of one session.
void append_xml(vbuf_t *buf, const kwsession_t *s);

// 1 when the target routes anywhere: an outgoing connector or a group.
bool has_outs(const routetarget_t *t);

}  // namespace kyt::kwsession

#endif
