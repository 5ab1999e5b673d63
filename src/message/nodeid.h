/* The node part of message ids (NODEID): a numeric id is the node id (0 to 8999) times 10^15 plus a
 * counter (seqno.h). Shared with the tools; no state, any thread. */
#ifndef KYT_MESSAGE_NODEID_H
#define KYT_MESSAGE_NODEID_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SEQNO_NODE_FACTOR INT64_C(1000000000000000) /* 10^15: one node's range of counters */
#define SEQNO_MAX_NODEID 8999

struct dynconf3_s;

/* NODEID of `configuration` (NULL: the active one), or 0 with an ERROR line when it is above
 * 8999. The two are the same. */
int qe_seqno_get_nodeid(struct dynconf3_s *configuration);
int get_nodeid(struct dynconf3_s *configuration);
/* The node of an id (id / 10^15), and the first id of a node (node * 10^15). */
int seqno_nodeno(int64_t id);
int64_t seqno_nodemask(int node);

#ifdef __cplusplus
}
#endif

#endif
