// Address access lists: the BLACKLIST and WHITELIST files and what they say about an address.
#include "policy/acl.h"

#include <strings.h>

#include <cstdint>
#include <cstring>

#include <kyt/memory.h>
#include "foundation/config_reader.h"
#include "foundation/log.h"
#include "foundation/matcher.h"
#include "foundation/strutil.h"

namespace {

// Runs for each entry when pbuf_free drops a list, since acl_add hands it to pbuf_create. The
// tree's values are actions and not allocations, so freeing the tree is enough.
void free_entry(void *p) {
  auto e = static_cast<aclentry_t *>(p);
  if (!e) return;
  ovk_free(e->user);
  tree_free(e->tree);
  ovk_free(e);
}

// A key over a C string without copying it: the trie only reads `ptr` and `len`.
vbuf_t key_of(const char *text) {
  // The key borrows `text`, which must stay alive and unchanged while the key is in use. `size`
  // counts the terminating NUL, `len` does not.
  vbuf_t k{};
  k.flags = VBUF_FLAG_LENT;
  k.ptr = const_cast<char *>(text);
  k.len = static_cast<uint32_t>(std::strlen(text));
  k.size = k.len + 1;
  return k;
}

// The action travels in the pointer itself, so nothing is allocated per address, and the tree must
// be created with PBUF_NOFREE.
void *as_value(acl_action_t action) {
  return reinterpret_cast<void *>(static_cast<intptr_t>(action));
}

acl_action_t from_value(void *value) {
  return static_cast<acl_action_t>(reinterpret_cast<intptr_t>(value));
}

// Gives the address of the list pointer, not the list, so that acl_add can create a missing list
// in place. NULL for any other user type.
pbuf_t **list_of(acl_t *acl, int usertype) {
  if (usertype == ACL_USER_SOURCEADDR) return &acl->sourceaddrlist;
  if (usertype == ACL_USER_DESTADDR) return &acl->destaddrlist;
  return nullptr;
}

// Dereferences the result at once, so the caller must have checked `usertype` first, as xacl_get
// does.
const pbuf_t *list_of(const acl_t *acl, int usertype) {
  return *list_of(const_cast<acl_t *>(acl), usertype);
}

// The state of one file being read.
struct Reader {
  acl_t *acl;
  int type;
  regexp_matcher_t matcher;
};

int usertype_of(const char *word, const char *address) {
  if (!*word) return ACL_USER_SOURCEADDR;
  xlog(XLOG_DEBUG2, "%s: Got usertype `%s'\n", "acl_load", word);
  if (strcasecmp(word, "destaddr") == 0) return ACL_USER_DESTADDR;
  if (strcasecmp(word, "sourceaddr") == 0) return ACL_USER_SOURCEADDR;
  xlog(XLOG_ERROR, "%s: Invalid usertype `%s' for address `%s' forcing SOURCEADDR\n", "acl_load",
       word, address);
  return ACL_USER_SOURCEADDR;
}

// An empty word takes the file's own verdict. The comparison is case-sensitive, unlike that of the
// user type. A word of the other file type is an error and rejects: "OK" outside a whitelist gives
// ACL_ACCESS_REJECT, and so does "REJECT" in a whitelist.
acl_action_t action_of(const char *word, int type, const char *address) {
  if (!*word) return type == ACL_TYPE_WHITE ? ACL_ACCESS_OK : ACL_ACCESS_REJECT;
  if (std::strcmp(word, "LOG") == 0) return ACL_ACCESS_LOG;
  const char *valid = type == ACL_TYPE_WHITE ? "OK" : "REJECT";
  if (std::strcmp(word, valid) == 0) {
    return type == ACL_TYPE_WHITE ? ACL_ACCESS_OK : ACL_ACCESS_REJECT;
  }
  xlog(XLOG_ERROR, "%s: Invalid action `%s' for address `%s' forcing REJECT\n", "acl_load", word,
       address);
  return ACL_ACCESS_REJECT;
}

int read_line(void *obj, const vbuf_t *line, int) {
  auto r = static_cast<Reader *>(obj);
  // Group 1 is the address, 3 the action and 5 the user type. A line that does not match returns
  // 1, while one without an address is skipped with 0.
  if (matcher_match(&r->matcher, vbuf_notnull(line)) < 1) return 1;
  const char *address = matcher_result(&r->matcher, 1);
  if (!*address) return 0;
  const int usertype = usertype_of(matcher_result(&r->matcher, 5), address);
  const acl_action_t action = action_of(matcher_result(&r->matcher, 3), r->type, address);
  acl_add(r->acl, address, action, usertype);
  xlog(XLOG_DEBUG, "%s: acl user %s added, action %d, type %d\n", "acl_load", address, action,
       usertype);
  return 0;
}

}  // namespace

extern "C" {

acl_t *acl_create(void) { return static_cast<acl_t *>(ovk_calloc(1, sizeof(acl_t))); }

void acl_destroy(acl_t *acl) {
  if (!acl) return;
  pbuf_free(acl->sourceaddrlist);
  pbuf_free(acl->destaddrlist);
  ovk_free(acl);
}

acl_t *acl_load(const char *file, int type) {
  if (!file) return nullptr;
  Reader r{nullptr, type, {}};
  // The matcher comes first, so a failure here leaves no list to free.
  if (matcher_init(&r.matcher, REGEXP_MATCHER_ACLENTRY) != 0) return nullptr;
  r.acl = acl_create();
  config_reader_t reader;
  // Addresses are no secret: a line that stops the reading is shown whole.
  config_reader_init_with_row(&reader, read_line, CONFIG_READER_LINES_SAFE);
  config_reader_read(&reader, file, &r);
  matcher_destroy(&r.matcher);
  return r.acl;
}

// Neighbouring plain addresses share one tree, while a wildcard gets its own entry and ends the
// run, which keeps the file's order between runs. Adding 100, 200, 3* and 300 gives three entries:
// a tree with 100 and 200, the wildcard, then 300 alone.
void acl_add(acl_t *acl, const char *address, acl_action_t action, int usertype) {
  if (!acl || !address || !*address) return;
  pbuf_t **list = list_of(acl, usertype);
  if (!list) return;
  if (!*list) *list = pbuf_create(4, 0, free_entry);
  const bool wildcard = xstr_containswildcard(address);
  auto last = static_cast<aclentry_t *>(pbuf_getat(*list, pbuf_size(*list) - 1));
  // On a new list `last` is NULL, so the first address becomes an entry of its own.
  if (!wildcard && last && !(last->flags & ACLENTRY_FLAG_WILDCARD)) {
    if (!last->tree) {
      last->tree = tree_create(PBUF_NOFREE);
      xlog(XLOG_DEBUG2, "%s: moving user %s to tree at %p\n", __func__, last->user,
           static_cast<void *>(last->tree));
      // The second address of a run turns the entry into a tree. The key borrows `last->user`, so
      // the text may be freed only after tree_setvalue.
      const vbuf_t moved = key_of(last->user);
      tree_setvalue(last->tree, &moved, as_value(last->action));
      ovk_free(last->user);
      last->user = nullptr;
    }
    xlog(XLOG_DEBUG2, "%s: saving user %s in tree at %p\n", __func__, address,
         static_cast<void *>(last->tree));
    const vbuf_t key = key_of(address);
    tree_setvalue(last->tree, &key, as_value(action));
    return;
  }
  auto e = static_cast<aclentry_t *>(ovk_calloc(1, sizeof(aclentry_t)));
  e->flags = wildcard ? ACLENTRY_FLAG_WILDCARD : 0;
  e->user = xstrdup(address);
  e->action = action;
  pbuf_append(*list, e);
}

// The first entry with a verdict decides, so an earlier wildcard beats a later exact address.
// ACL_ACCESS_LOG ends the search like the other verdicts.
acl_action_t xacl_get(const acl_t *acl, const char *address, int usertype) {
  if (!acl || !address) return ACL_ACCESS_NONE;
  // Addresses come from peers: escaped, and only when the line is written.
  if (log_get_xloglevel() >= XLOG_DEBUG) {
    xlog(XLOG_DEBUG, "%s: address=%s, type=%d\n", __func__, kyt::LogText(address).c_str(),
         usertype);
  }
  // Must precede list_of, whose const form would dereference NULL for another type.
  if (usertype != ACL_USER_SOURCEADDR && usertype != ACL_USER_DESTADDR) return ACL_ACCESS_NONE;
  const pbuf_t *list = list_of(acl, usertype);
  if (pbuf_size(list) == 0) {
    // A list of the other kind of address only has nothing against this one.
    return pbuf_size(list_of(acl, 1 - usertype)) > 0 ? ACL_ACCESS_OK : ACL_ACCESS_NONE;
  }
  const vbuf_t key = key_of(address);
  for (int i = 0; i < list->used; i++) {
    auto e = static_cast<const aclentry_t *>(list->ptr[i]);
    if (!e) continue;
    acl_action_t found = ACL_ACCESS_NONE;
    if (e->flags & ACLENTRY_FLAG_WILDCARD) {
      if (xstr_wildcardmatch(e->user, address)) found = e->action;
    } else if (e->tree) {
      if (log_get_xloglevel() >= XLOG_DEBUG2) {
        xlog(XLOG_DEBUG2, "%s: looking for user %s in tree at %p\n", __func__,
             kyt::LogText(address).c_str(), static_cast<void *>(e->tree));
      }
      // An address that is not in this tree must read as ACL_ACCESS_NONE, so that the search goes
      // on with the next entry.
      found = from_value(tree_getvalue(e->tree, &key));
    } else if (std::strcmp(e->user, address) == 0) {
      found = e->action;
    }
    if (found != ACL_ACCESS_NONE) {
      if (log_get_xloglevel() >= XLOG_DEBUG2) {
        xlog(XLOG_DEBUG2, "%s: found address=%s, type=%d action=%d\n", __func__,
             kyt::LogText(address).c_str(), usertype, found);
      }
      return found;
    }
  }
  // A list with entries but no match gives no verdict, unlike the empty list above, which gives
  // ACL_ACCESS_OK when the other list has entries.
  return ACL_ACCESS_NONE;
}

}  // extern "C"
