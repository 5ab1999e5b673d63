/* acl_t: an address access list, the file named by a BLACKLIST or WHITELIST key (general or of a
 * connector). It holds source and destination addresses, exact or as shell-style patterns, each
 * with an action; the connectors' address checks ask it what to do with an address.
 *
 * File format, one entry per line ("#" starts a comment, trailing white space is cut, empty lines
 * are skipped; a relative name is taken under the installation directory): the address (everything
 * up to the first TAB, blanks included), optionally a TAB, the action OK, LOG or REJECT, and
 * optionally white space and the user type "sourceaddr" (the default) or "destaddr" (any case). A
 * black list takes REJECT and LOG, a white list OK and LOG; the other word is forced to REJECT,
 * an unknown user type to source, each with an ERROR line. An entry without an action takes the
 * list's default: REJECT on a black list, OK on a white list. A line that begins with a TAB stops
 * the reading; what was read before stays.
 *
 * An address that holds "*", "?", "[" or "]" is a pattern (xstr_wildcardmatch, matcher.h). A run of
 * exact addresses between patterns is kept in one byte trie, so a list of many numbers costs one
 * trie walk (as long as the address) rather than one comparison per line; lookups still see the
 * entries in file order, the first that matches deciding.
 *
 * A list is built by one thread and read-only afterwards: any number of threads may ask it at the
 * same time without a lock. It is replaced, never changed, by a configuration pass (connector
 * lists through the connector's configuration snapshot, the general ones through security.h).
 *
 * The IP access lists of the same family (ACCESS, IP_ALLOW, IP_DENY) are in accesstype.h. */
#ifndef KYT_POLICY_ACL_H
#define KYT_POLICY_ACL_H

#include <kyt/pbuf.h>
#include "foundation/tree.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a list says about an address. */
typedef enum acl_action_e {
  ACL_ACCESS_NONE = 0,  /* not listed, or no list */
  ACL_ACCESS_OK = 1,    /* accept */
  ACL_ACCESS_LOG = 2,   /* accept and log */
  ACL_ACCESS_REJECT = 3 /* refuse */
} acl_action_t;

/* Kinds of list: what an entry without an action means and which action words are valid. */
typedef enum acl_type_e { ACL_TYPE_BLACK = 0, ACL_TYPE_WHITE = 1 } acl_type_t;

/* Kinds of address (user types). */
#define ACL_USER_SOURCEADDR 0
#define ACL_USER_DESTADDR 1

/* Bit of aclentry_t.flags: `user` is a pattern. */
#define ACLENTRY_FLAG_WILDCARD 0x1

/* One entry of a list: a pattern, a single exact address, or (with `tree`) a run of exact
 * addresses. */
typedef struct aclentry_s {
  int flags;           /* ACLENTRY_FLAG_WILDCARD or 0 */
  char *user;          /* the address or pattern, owned; NULL once the entry holds a tree */
  acl_action_t action; /* of `user`; a tree holds one action per address */
  tree_t *tree;        /* exact address -> action (acl_action_t as a pointer); owned, or NULL */
} aclentry_t;

typedef struct acl_s {
  pbuf_t *sourceaddrlist; /* aclentry_t in file order, owned; NULL until the first entry */
  pbuf_t *destaddrlist;
} acl_t;

/* An empty list; acl_destroy frees a list and its entries (NULL is ignored). */
acl_t *acl_create(void);
void acl_destroy(acl_t *acl);
/* Reads the list file of that kind (ACL_TYPE_BLACK or ACL_TYPE_WHITE). A file that cannot be read
 * gives an empty list: a white list then refuses every address, a black list none. NULL only for
 * a NULL name or when the line grammar cannot be set up. Owned by the caller. */
acl_t *acl_load(const char *file, int type);
/* Appends one entry for `address` (copied; NULL or empty adds nothing) with `action` to the list
 * of `usertype` (ACL_USER_SOURCEADDR or ACL_USER_DESTADDR; any other adds nothing). An exact
 * address that follows an exact entry joins that entry's run (its trie); an address given twice
 * in one run keeps the later action. Only while the list is being built. */
void acl_add(acl_t *acl, const char *address, acl_action_t action, int usertype);
/* What the list says about `address` as `usertype`: ACL_ACCESS_NONE for a NULL list or address,
 * for a user type other than the two, and when nothing matches; ACL_ACCESS_OK when the list has
 * no entry of this user type but has some of the other; otherwise the action of the first entry,
 * in file order, that matches the whole address. Any thread; no lock. */
acl_action_t xacl_get(const acl_t *acl, const char *address, int usertype);

#ifdef __cplusplus
}
#endif

#endif
