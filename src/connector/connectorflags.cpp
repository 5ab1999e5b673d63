// Connector flag words and the default and forced option sets.
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <kyt/memory.h>
#include "connector/connectorpriv.h"
#include "connector/connectortype.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"

namespace {

// Word numbers run one behind the field names: word 1 is `flags2` and word 2 is `flags3`. Any
// other number gives null, on which the setters do nothing and connector_getflags returns 0.
std::atomic<int32_t> *word_of(connector_t *c, int word) {
  switch (word) {
    case 0:
      return &c->flags;
    case 1:
      return &c->flags2;
    case 2:
      return &c->flags3;
    default:
      return nullptr;
  }
}

// What `read` returns from the flag words as one configuration left them. Outside a pass the
// words are read without the lock; a pass running or ending meanwhile sends the reader to the
// lock, which the pass holds, so no reader sees a pass half done.
template <class Read>
auto read_words(connector_t *c, Read read) {
  // The count is odd while a pass runs. A reader that starts at 6 and finds 7 (pass begun) or 8
  // (pass over) at the second load throws its value away.
  const uint32_t before = c->flagseq.load(std::memory_order_acquire);
  if (!(before & 1)) {
    auto v = read();
    // Keeps the relaxed loads made by `read` ahead of the second load of the count. Without the
    // fence the count could be checked first and a word changed afterwards be returned.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (c->flagseq.load(std::memory_order_relaxed) == before) return v;
  }
  kyt::MutexLock guard(c->flaglock);
  return read();
}

// The configuration setters write: the one being built by this thread, else the published one.
connectorconf_t *writable(connector_t *c) {
  // The cast is what lets the add and delete functions write through a pointer that readers get as
  // const. A null configuration is passed on, and the callers test for it.
  return const_cast<connectorconf_t *>(connector_conf(c));
}

// A null buffer leaves *len untouched, which is why the getters set it to 0 before they call this.
const char *text_of(const vbuf_t *b, int *len) {
  if (!b) return nullptr;
  if (len) *len = static_cast<int>(b->len);
  return vbuf_tostring(b);
}

// The number a protocol-id text holds (any base, as integer keywords are read), or `def`.
int number_of(const vbuf_t *b, int def) {
  if (!b || b->len == 0) return def;
  const char *s = vbuf_tostring(b);
  char *end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would make a
  // good number look bad.
  errno = 0;
  const long v = std::strtol(s, &end, 0);
  // Only the start of the text has to be a number: "0x41" gives 65 and "12abc" gives 12, while
  // "abc" or a value beyond int gives `def`.
  if (end == s || errno == ERANGE || v < INT_MIN || v > INT_MAX) return def;
  return static_cast<int>(v);
}

// The old buffer is destroyed before the new one is made, so `text` must not point into the field
// being set. Null text leaves the field null, which the getters report as no option.
void set_text(vbuf_t *&field, const char *text) {
  vbuf_destroy(field);
  field = text ? vbuf_createbuf(text) : nullptr;
}

}  // namespace

extern "C" {

// The lock keeps this change from falling between the load and the store of connector_resetflags,
// which would lose it. One atomic operation on one word needs no step of `flagseq`.
void connector_setflags(connector_t *c, int word, int32_t bits) {
  if (!c) return;
  kyt::MutexLock guard(c->flaglock);
  if (std::atomic<int32_t> *w = word_of(c, word)) w->fetch_or(bits);
}

// `bits` names what to clear, not what to keep: 0x7 with bits 0x2 becomes 0x5.
void connector_clearflags(connector_t *c, int word, int32_t bits) {
  if (!c) return;
  kyt::MutexLock guard(c->flaglock);
  if (std::atomic<int32_t> *w = word_of(c, word)) w->fetch_and(~bits);
}

int32_t connector_getflags(connector_t *c, int word) {
  if (!c) return 0;
  std::atomic<int32_t> *w = word_of(c, word);
  if (!w) return 0;
  // Even a single word goes through read_words, because a reset drops bits that a later step of
  // the same pass may set again.
  return read_words(c, [w] { return w->load(std::memory_order_relaxed); });
}

void connector_get_all_flags(connector_t *c, int32_t *flags) {
  if (!flags) return;
  if (!c) {
    // Without a connector only the first element is written. connector_dlrvalue zeroes its array
    // beforehand, so there the other two read as 0.
    flags[0] = 0;
    return;
  }
  struct Words {
    int32_t w[3];
  };
  // The three words are copied as one value and handed to the caller only once read_words has
  // accepted them, so words of two different passes are not mixed.
  const Words got = read_words(c, [c] {
    return Words{{c->flags.load(std::memory_order_relaxed),
                  c->flags2.load(std::memory_order_relaxed),
                  c->flags3.load(std::memory_order_relaxed)}};
  });
  for (int i = 0; i < 3; i++) flags[i] = got.w[i];
}

void connector_resetflags(connector_t *c) {
  if (!c) return;
  kyt::MutexLock guard(c->flaglock);
  // An odd count means that a pass is already open. Stepping it again here would make it even in
  // the middle of that pass and let readers in without the lock.
  const bool in_pass = c->flagseq.load(std::memory_order_relaxed) & 1;
  if (!in_pass) connector_flags_pass_begin(c);
  // Kept bits survive, defaults are added and the rest drops: 0x6 with kept mask 0x3 and default
  // 0x8 gives 0xa. The load and the store are separate steps, so this relies on `flaglock`.
  c->flags = (c->flags & CONNECTOR_FLAGS_KEPT) | CONNECTOR_FLAGS_DEFAULT;
  c->flags2 = (c->flags2 & CONNECTOR_FLAGS2_KEPT) | CONNECTOR_FLAGS2_DEFAULT;
  c->flags3 = (c->flags3 & CONNECTOR_FLAGS3_KEPT) | CONNECTOR_FLAGS3_DEFAULT;
  if (!in_pass) connector_flags_pass_end(c);
}

void connector_flags_pass_begin(connector_t *c) {
  // A plain load and store is enough because the count is changed only under `flaglock`, which the
  // caller must hold.
  c->flagseq.store(c->flagseq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // Stops the word stores that follow from becoming visible ahead of the odd count.
  std::atomic_thread_fence(std::memory_order_release);
}

void connector_flags_pass_end(connector_t *c) {
  // The release store publishes the words together with the even count. A begin without its end
  // would leave the count odd and send every reader to the lock.
  c->flagseq.store(c->flagseq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void connector_reset_instances(connector_t *c) {
  if (!c) return;
  kyt::MutexLock guard(c->flaglock);
  c->instances = 0;
  // Group selection passes over a connector with this bit and does not take it as a fallback
  // either.
  c->flags2 |= CONNECTOR_FLAG2_REMOVED;
}

int connector_get_instances(connector_t *c) {
  if (!c) return 0;
  return read_words(c, [c] { return c->instances.load(std::memory_order_relaxed); });
}

void connector_set_instances(connector_t *c, int instances) {
  if (!c) return;
  kyt::MutexLock guard(c->flaglock);
  c->instances = instances;
}

int connector_uses_xauth(const connector_t *c) {
  const connectorconf_t *cf = connector_conf(c);
  if (!cf) return 0;
  // An unset or empty method counts as "basic", in any letter case; another method gives 0.
  return !cf->xauth || !*cf->xauth || strcasecmp(cf->xauth, "basic") == 0;
}

int connector_disabled_downgrade(connector_t *c, int charcode, const udh_t *udh) {
  if (charcode != 4 && charcode != 32) return 0;
  // An entry that is one part of several gives 0 whatever the flag says; with concatmax 1 or no
  // udh the flag decides.
  if (udh && udh->concatmax > 1) return 0;
  return (connector_getflags(c, 1) & CONNECTOR_FLAG2_DISABLE_UCS2_DOWNGRADE) != 0;
}

int connector_disabled_upgrade(connector_t *c, int charcode, uint32_t allowed) {
  if (charcode != 1 && charcode != 3) return 0;
  if (!(allowed & 0x1a7)) return 0;
  // The sense is the reverse of the downgrade test: this flag enables, so a missing bit is what
  // returns 1.
  return (connector_getflags(c, 2) & CONNECTOR_FLAG3_ENABLE_UCS2_UPGRADE) == 0;
}

/* ---- Default options ---- */

const char *connector_option_get2(const connector_t *c, int key, int *len) {
  if (len) *len = 0;
  const connectorconf_t *cf = connector_conf(c);
  if (!cf) return nullptr;
  // These two keys live in fields of their own and the others in `oh_default`. A VP stored by
  // connector_option_addint is a number in `default_vp` and is not found here.
  if (key == DORV_KEY_ROUTE) return text_of(cf->route, len);
  if (key == DORV_KEY_PROTOCOLID) return text_of(cf->default_protocolid, len);
  return dorv_oh_get2(&cf->oh_default, key, len);
}

const char *connector_option_get(const connector_t *c, int key) {
  return connector_option_get2(c, key, nullptr);
}

const char *connector_option_getnonnull(const connector_t *c, int key) {
  const char *s = connector_option_get(c, key);
  return s ? s : "";
}

int connector_option_getint(const connector_t *c, int key, int def) {
  const connectorconf_t *cf = connector_conf(c);
  if (!cf) return def;
  // INT32_MIN marks a number that was not set, so 0 and other negative values are returned as real
  // settings.
  if (key == DORV_KEY_VP) return cf->default_vp == INT32_MIN ? def : cf->default_vp;
  if (key == DORV_KEY_PROTOCOLID) return number_of(cf->default_protocolid, def);
  return dorv_oh_getint(&cf->oh_default, key, def);
}

void connector_option_add(connector_t *c, int key, const char *text) {
  connectorconf_t *cf = writable(c);
  if (!cf) return;
  if (key == DORV_KEY_ROUTE) {
    set_text(cf->route, text);
  } else if (key == DORV_KEY_PROTOCOLID) {
    set_text(cf->default_protocolid, text);
  } else {
    dorv_option_add(&cf->oh_default, key, text);
  }
}

void connector_option_addint(connector_t *c, int key, int value) {
  connectorconf_t *cf = writable(c);
  if (!cf) return;
  if (key == DORV_KEY_VP) {
    cf->default_vp = value;
    return;
  }
  // The number is turned into text so that PROTOCOLID reaches its own field through
  // connector_option_add. The longest int, -2147483648, takes 11 characters.
  kyt::StackVbuf<16> text;
  vbuf_appendint(text.get(), value);
  connector_option_add(c, key, vbuf_tostring(text.get()));
}

void connector_option_delete(connector_t *c, int key) {
  connectorconf_t *cf = writable(c);
  if (!cf) return;
  if (key == DORV_KEY_ROUTE) {
    set_text(cf->route, nullptr);
  } else if (key == DORV_KEY_PROTOCOLID) {
    set_text(cf->default_protocolid, nullptr);
  } else {
    // VP can be held as a number and also as text in the list, so both are removed.
    if (key == DORV_KEY_VP) cf->default_vp = INT32_MIN;
    dorv_option_delete(&cf->oh_default, key);
  }
}

/* ---- Forced options ---- */

const char *connector_foption_get2(const connector_t *c, int key, int *len) {
  if (len) *len = 0;
  const connectorconf_t *cf = connector_conf(c);
  if (!cf) return nullptr;
  // ROUTE has no field on the forced side and is looked up in `oh_forced` like other keys.
  if (key == DORV_KEY_PROTOCOLID) return text_of(cf->force_protocolid, len);
  return dorv_oh_get2(&cf->oh_forced, key, len);
}

const char *connector_foption_get(const connector_t *c, int key) {
  return connector_foption_get2(c, key, nullptr);
}

const char *connector_foption_getnonnull(const connector_t *c, int key) {
  const char *s = connector_foption_get(c, key);
  return s ? s : "";
}

int connector_foption_getint(const connector_t *c, int key, int def) {
  const connectorconf_t *cf = connector_conf(c);
  if (!cf) return def;
  if (key == DORV_KEY_VP) return cf->force_vp == INT32_MIN ? def : cf->force_vp;
  if (key == DORV_KEY_PROTOCOLID) return number_of(cf->force_protocolid, def);
  return dorv_oh_getint(&cf->oh_forced, key, def);
}

void connector_foption_add(connector_t *c, int key, const char *text) {
  connectorconf_t *cf = writable(c);
  if (!cf) return;
  if (key == DORV_KEY_PROTOCOLID) {
    set_text(cf->force_protocolid, text);
  } else {
    dorv_option_add(&cf->oh_forced, key, text);
  }
}

void connector_foption_addint(connector_t *c, int key, int value) {
  connectorconf_t *cf = writable(c);
  if (!cf) return;
  if (key == DORV_KEY_VP) {
    cf->force_vp = value;
    return;
  }
  kyt::StackVbuf<16> text;
  vbuf_appendint(text.get(), value);
  connector_foption_add(c, key, vbuf_tostring(text.get()));
}

void connector_foption_delete(connector_t *c, int key) {
  connectorconf_t *cf = writable(c);
  if (!cf) return;
  if (key == DORV_KEY_PROTOCOLID) {
    set_text(cf->force_protocolid, nullptr);
  } else {
    if (key == DORV_KEY_VP) cf->force_vp = INT32_MIN;
    dorv_option_delete(&cf->oh_forced, key);
  }
}

/* ---- Entry first, forced first ---- */

const char *connector_qeoption_get2(const connector_t *c, const QE *qe, int key, int *len) {
  // A value the entry carries wins even when it is empty, since only a null pointer leads on to
  // the connector's default.
  if (const char *own = qe_option_get2(qe, key, len)) return own;
  return connector_option_get2(c, key, len);
}

const char *connector_qeoption_get(const connector_t *c, const QE *qe, int key) {
  int len = 0;
  return connector_qeoption_get2(c, qe, key, &len);
}

const char *connector_fqeoption_get2(const connector_t *c, const QE *qe, int key, int *len) {
  if (const char *forced = connector_foption_get2(c, key, len)) return forced;
  return connector_qeoption_get2(c, qe, key, len);
}

const char *connector_fqeoption_get(const connector_t *c, const QE *qe, int key) {
  int len = 0;
  return connector_fqeoption_get2(c, qe, key, &len);
}

int connector_fqeoption_getint(const connector_t *c, const QE *qe, int key, int def) {
  // INT32_MIN means "not set" in all three look-ups. With nothing forced, 5 in the entry and 9 as
  // default the result is 5; a forced 0 gives 0.
  int v = connector_foption_getint(c, key, INT32_MIN);
  if (v != INT32_MIN) return v;
  v = qe_option_getint(qe, key, INT32_MIN);
  if (v != INT32_MIN) return v;
  v = connector_option_getint(c, key, INT32_MIN);
  return v != INT32_MIN ? v : def;
}

}  // extern "C"
