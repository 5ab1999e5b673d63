// One CONNECTOR section of a configuration pass: a new connector or an existing one configured
// again, step by step in a fixed order. The message-handling keywords are applied through the
// keyword table (connectorkeywords.h) at their places in that order; the lists, addresses, TLS
// and logins through their own modules.
#include "connector/connectorsection.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorcheck.h"
#include "connector/connectorconnect.h"
#include "connector/connectorcreate.h"
#include "connector/connectordll.h"
#include "connector/connectorkeywords.h"
#include "connector/connectorlists.h"
#include "connector/connectorpriv.h"
#include "connector/connectorssl.h"
#include "connector/connectorstate-db.h"
#include "connector/connectortype.h"
#include "connector/driver.h"
#include "connector/urlhandlers.h"
#include "foundation/charset.h"
#include "foundation/logrotate.h"
#include "foundation/serial.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "plugin/dll.h"
#include "policy/throttling.h"

namespace {

using kyt::connector::name_of;
using kyt::connector::set_text;

// One section being applied.
struct Section {
  // Handed on to the connector_set* helpers together with cr; text(), num() and values() read
  // their keys from it.
  conf_section_t *s;
  creation_t *cr;
  connector_t *c;
  // Comes from connector_conf_begin and stays unpublished while the steps fill it, so readers of
  // the published configuration see nothing of it until connector_conf_publish. The flag words,
  // type and instances are different: the steps write those straight onto the connector, where
  // they take effect at once.
  connectorconf_t *cf;
  // True when no connector of this name was found. Protocol, type and the CSM bit are decided only
  // then; a later pass over the same section leaves the first two as they were.
  bool isnew;
  const connectorconf_t *old = nullptr;  // the published configuration of an existing connector
  // Gathered before set_tls uses it: reset, set_protocol, and set_address or
  // keep_listening_address may each raise it to 1. A step that wants TLS has to stand before
  // set_tls in kSteps, or its wish comes too late. It is an int because the address and TLS
  // helpers take a pointer to it.
  int wants_tls = 0;
  pbuf_t *handlers = nullptr;  // URL handlers to install once the section is through; owned

  // Verify-marked checks refuse the section only in verification mode.
  bool verify_refuses() const { return cr->test != 0; }
  // The result says whether the key is there, not whether it has text. Steps for which an empty
  // value is as good as none, such as set_protocol, set_modem and set_library, test empty()
  // themselves.
  bool text(conf_name_t key, std::string *out) const {
    return kyt::connector::section_text(s, key, out);
  }
  // Pass found when an explicit value must be told apart from the default, as set_window_keys and
  // the throughput keys do: without it, a key set to the default and a missing key look the same.
  long num(conf_name_t key, long def, bool *found = nullptr) const {
    int f = 0;
    const long v = dynconf3_section_get_long_value_or_empty(s, key, def, &f);
    if (found) *found = f != 0;
    return f ? v : def;
  }
  // The key's values (vbuf_t *), the most distant parent's first.
  pbuf_t *values(conf_name_t key) const { return kyt::connector::section_values(s, key); }
  const char *name() const { return name_of(c); }
  const char *proto() const { return protocol_name(c->protocol); }
};

// A word of the connector's (atomic) or of the configuration's.
template <class Word>
void flag(Word &word, int32_t bit, bool on) {
  // The compound operators matter for the atomic words: each is one read-modify-write, so a bit
  // that another thread changes at the same moment is not lost, as it could be with a separate
  // load and store.
  if (on) {
    word |= bit;
  } else {
    word &= ~bit;
  }
}

/* ---- PROTOCOL and TYPE ---- */

bool set_protocol(Section &x) {
  std::string word;
  const bool found = x.text(CONF_CONNECTOR_PROTOCOL, &word);
  const connector_word_t *w = nullptr;
  // The lookup fills w along with the driver, so w may be read only once d is known to be
  // non-null. The tests below keep to that by checking d first or by returning when it is null.
  const connector_driver_t *d = found ? connector_driver_by_word(word.c_str(), &w) : nullptr;
  // An existing connector gets through whatever PROTOCOL says: a missing, unknown or foreign word
  // is passed over without a log line. A word with only CONNECTOR_WORD_TLS does not raise
  // wants_tls here, though it does at creation.
  if (!x.isnew) {
    // Fixed at creation; a word of the connector's own protocol may still ask for TLS.
    if (d && d == x.c->driver && (w->flags & CONNECTOR_WORD_TLS_ALWAYS)) x.wants_tls = 1;
    return true;
  }
  if (!found || word.empty()) {
    C_LOG(x.c, XLOG_ERROR, "%s: PROTOCOL is missing, connectorname %s, exiting\n", __func__,
          x.name());
    return false;
  }
  // A retired word still resolves to a driver, so it would pass the !d test below. Testing it
  // first also lets the message name the word to use instead.
  if (d && (w->flags & CONNECTOR_WORD_RETIRED)) {
    C_LOG(x.c, XLOG_ERROR,
          "%s: Connector %s uses protocol %s, which is no longer supported. Consider using "
          "%s instead.\n",
          __func__, x.name(), word.c_str(), w->instead ? w->instead : "");
    return false;
  }
  if (!d) {
    C_LOG(x.c, XLOG_ERROR, "%s: Invalid protocol %s, connectorname %s, exiting\n", __func__,
          word.c_str(), x.name());
    return false;
  }
  connector_set_protocol(x.c, d->protocol, w->subprotocol);
  if (w->flags & (CONNECTOR_WORD_TLS | CONNECTOR_WORD_TLS_ALWAYS)) x.wants_tls = 1;
  // Runs once in the connector's life, because existing connectors have returned above, and only
  // after connector_set_protocol has recorded the protocol and subprotocol. The hook is optional.
  if (d->setup) d->setup(x.c);
  return true;
}

// The direction is fixed at creation, and a router driver is outgoing whatever TYPE says. A
// missing TYPE is accepted only when there are no instances to run, so this step relies on
// set_instances having stored this pass's INSTANCES already. The words are compared exactly, so a
// lower-case value is refused as unknown.
bool set_type(Section &x) {
  if (!x.isnew) return true;
  if (connector_caps(x.c) & CONNECTOR_DRIVER_ROUTER) {
    x.c->type = CONNECTOR_TYPE_OUTGOING;
    return true;
  }
  std::string word;
  if (!x.text(CONF_CONNECTOR_TYPE, &word)) {
    if (x.c->instances > 0) {
      C_LOG(x.c, XLOG_ERROR, "%s: TYPE is missing, connectorname %s, exiting\n", __func__,
            x.name());
      return false;
    }
    x.c->type = 0;  // no direction: never runs
    return true;
  }
  if (word == "INCOMING") {
    x.c->type = CONNECTOR_TYPE_INCOMING;
  } else if (word == "OUTGOING") {
    x.c->type = CONNECTOR_TYPE_OUTGOING;
  } else {
    C_LOG(x.c, XLOG_ERROR, "%s: unknown TYPE %s, connectorname %s, exiting\n", __func__,
          word.c_str(), x.name());
    return false;
  }
  return true;
}

// Whether the connector can run under the connection state machine: its dialect says.
bool csm_capable(const connector_t *c) {
  const connector_word_t *w = connector_dialect(c);
  return w && (w->flags & CONNECTOR_WORD_CSM);
}

// The row's output encodings, or its dialect's own.
bool set_encodings(Section &x) {
  const connector_word_t *w = connector_dialect(x.c);
  // The dialect's encodings win over the driver's. With neither a dialect list nor a driver, the
  // field keeps what the fresh configuration had.
  if (w && w->encodings) {
    x.cf->supported_output_encodings = w->encodings;
  } else if (x.c->driver) {
    x.cf->supported_output_encodings = x.c->driver->encodings;
  }
  return true;
}

// The direction's rules and defaults, then the protocol's defaults.
bool set_direction_defaults(Section &x) {
  connector_t *c = x.c;
  connectorconf_t *cf = x.cf;
  const uint32_t caps = connector_caps(c);
  // A connector with type 0 takes neither branch, so its protocol is not held to a direction;
  // set_type allows that only for one without instances.
  if (c->type == CONNECTOR_TYPE_OUTGOING) {
    if (!(caps & CONNECTOR_DRIVER_OUTGOING)) {
      C_LOG(c, XLOG_ERROR, "%s: Protocol %s cannot be OUTGOING, connectorname %s\n", __func__,
            x.proto(), x.name());
      return false;
    }
  } else if (c->type == CONNECTOR_TYPE_INCOMING) {
    // Replaces the 10 that reset stored for both directions. The driver's defaults hook and then
    // IDLETIMEOUT, read much later in set_modes_and_speeds, can still change it.
    cf->idletimeout = 60;
    if (!(caps & CONNECTOR_DRIVER_INCOMING)) {
      C_LOG(c, XLOG_ERROR, "%s: Protocol %s cannot be INCOMING, connectorname %s\n", __func__,
            x.proto(), x.name());
      return false;
    }
  }

  const int32_t automatic[] = {3, 0, 5, 0};
  // Stored before the driver's hook runs and before the AUTOMATICTONNPI keys come up in kSteps, so
  // that either can override them. Moving this below the hook would wipe out what a driver chose.
  // The target must have room for the four entries.
  std::copy(std::begin(automatic), std::end(automatic), cf->tonnpi_values);
  // The hook can refuse the section: a result other than 0 ends the pass here, in normal running
  // as well as in verification.
  if (c->driver && c->driver->defaults && c->driver->defaults(x.cr, c, cf) != 0) return false;
  C_LOG(c, XLOG_DEBUG2, "%s: Configuring connector %s, %s, protocol %s\n", __func__, x.name(),
        c->type == CONNECTOR_TYPE_INCOMING ? "incoming" : "outgoing", x.proto());
  return true;
}

/* ---- Logging keys ---- */

int32_t logdb_events_mask(const std::string &text) {
  // Splits the text at commas and matches each word by its beginning, case-sensitively. For
  // "LOGIN, MESSAGE" the first round takes characters 0 to 4, the second starts at 6, loses its
  // leading blank and finds MESSAGE, and pos becomes 15, past the size of 14. Unknown words are
  // skipped, so 0 comes back only if nothing matched.
  int32_t mask = 0;
  size_t pos = 0;
  // The comparison includes the size itself: after a trailing comma pos equals the size, where
  // substr still validly returns an empty word. The next round then has pos one beyond the size
  // and the loop ends.
  while (pos <= text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(pos, end - pos);
    // For a word of blanks alone the search gives npos, and erase(0, npos) empties the word, so it
    // matches nothing. Trailing blanks need no trimming because only the start of the word is
    // compared.
    word.erase(0, word.find_first_not_of(" \t"));
    auto starts = [&word](const char *w) { return word.compare(0, strlen(w), w) == 0; };
    if (starts("CONNECT")) {
      mask |= CONNECTOR_LOGDB_CONNECT;
    } else if (starts("LOGIN")) {
      mask |= CONNECTOR_LOGDB_LOGIN;
    } else if (starts("MESSAGE")) {
      mask |= CONNECTOR_LOGDB_MESSAGE;
    } else if (starts("ALL")) {
      mask = CONNECTOR_LOGDB_ALL;
    }
    pos = end + 1;
  }
  return mask;
}

// Runs twice in a pass: set_logging calls it at the start, and its own place in kSteps calls it
// again much later. Both runs read the same two keys with the same defaults from cr, so the second
// settles the bits to the same values after the steps in between.
bool set_pdulog(Section &x) {
  flag(x.c->flags, CONNECTOR_FLAG_LOGPDU, x.num(CONF_CONNECTOR_PDULOG, x.cr->pdulog) > 0);
  flag(x.c->flags2, CONNECTOR_FLAG2_LOGPDUDB, x.num(CONF_CONNECTOR_PDULOGDB, x.cr->pdulogdb) > 0);
  return true;
}

// The connector's own log: levels and rotation, written under its log lock. Runs before the
// section takes the flag lock, which is a leaf; false when ROTATELOGS refuses the section.
bool set_log_files(Section &x) {
  connector_t *c = x.c;
  // The general levels are read anew in each pass, so taking the key out of the section brings the
  // connector back to the level in force at that time.
  const int level = static_cast<int>(x.num(CONF_CONNECTOR_LOGLEVEL, log_get_cc_loglevel()));
  const int dlr_level =
      static_cast<int>(x.num(CONF_CONNECTOR_DLR_LOGLEVEL, log_get_dlr_loglevel()));
  // Not the general defaults: a connector without ROTATELOGS never rotates its own file.
  rotate_params_t rotation{};
  std::string text;
  bool rotation_ok = true;
  if (x.text(CONF_CONNECTOR_ROTATELOGS, &text)) {
    kyt::StackVbuf<64> value(text.c_str());
    // Here 0 means that parsing failed, the reverse of dynconf_parse_rotate_values in
    // set_error_limit, where 0 is success.
    if (log_parse_rotate_values("ROTATELOGS", value.get(), &rotation) == 0) {
      C_LOG(c, XLOG_ERROR, "%s: connector %s ROTATELOGS invalid syntax `%s'\n", __func__, x.name(),
            text.c_str());
      // The parser may have filled some fields before it gave up. Starting again from zeroes makes
      // a bad value count like a missing ROTATELOGS instead of a half-read one.
      rotation = rotate_params_t{};
      rotation_ok = false;
    }
  }
  kyt::MutexLock guard(c->log_lock);
  connector_set_loglevels(c, level, dlr_level);
  // The log manager reads the record without the connector's lock while instances log: a pass
  // writes it only when ROTATELOGS changed, and field by field as the manager reads it.
  rotate_params_t *own = c->rotate_params;
  if (own->secs != rotation.secs || own->size != rotation.size || own->count != rotation.count) {
    log_store_rotate_params(own, &rotation);
  }
  // A syntax error refuses the section only in verification; otherwise the pass goes on without
  // rotation. The levels above are stored either way.
  return rotation_ok || !x.verify_refuses();
}

// The logging keys kept in the flag words and the configuration.
bool set_logging(Section &x) {
  connector_t *c = x.c;
  // This on-or-off setting is only the starting value. If LOGDB_EVENTS, from the section or from
  // the pass-wide default, has text, the mask is replaced below, even when CONNECTORLOGDB is 0.
  x.cf->logdb_mask =
      x.num(CONF_CONNECTOR_CONNECTORLOGDB, x.cr->connectorlogdb) > 0 ? CONNECTOR_LOGDB_ALL : 0;
  flag(c->flags3, CONNECTOR_FLAG3_LOG_NAMES, x.num(CONF_CONNECTOR_LOG_NAMES, x.cr->log_names) > 0);
  std::string events;
  // The pass-wide default steps in only when the key is missing. A LOGDB_EVENTS that is present
  // but empty leaves events empty, and the mask from CONNECTORLOGDB stands.
  if (!x.text(CONF_CONNECTOR_LOGDB_EVENTS, &events)) {
    events.assign(vbuf_notnull(&x.cr->logdb_events), x.cr->logdb_events.len);
  }
  if (!events.empty()) {
    const int32_t mask = logdb_events_mask(events);
    if (mask != 0) {
      C_LOG(c, XLOG_DEBUG, "%s: connector %s uses LOGDB_EVENTS mask 0x%08x\n", __func__, x.name(),
            static_cast<unsigned>(mask));
      x.cf->logdb_mask = mask;
    } else {
      C_LOG(c, XLOG_ERROR, "%s: connector %s has unknown LOGDB_EVENTS %s, default to ALL\n",
            __func__, x.name(), events.c_str());
      if (x.verify_refuses()) return false;
      x.cf->logdb_mask = CONNECTOR_LOGDB_ALL;
    }
  }
  set_pdulog(x);
  x.cf->logmessage = static_cast<int32_t>(x.num(CONF_CONNECTOR_LOGMESSAGE, 0));
  return true;
}

/* ---- Instances, timers and limits ---- */

// An incoming connector keeps the listening address it was created with.
void keep_listening_address(Section &x) {
  const connectorconf_t *old = x.old;
  // Without a published configuration there is nothing to carry over, and the fields stay as the
  // fresh configuration has them.
  if (!old) return;
  set_text(x.cf->address, old->address);
  set_text(x.cf->url, old->url);
  set_text(x.cf->urlhost, old->urlhost);
  set_text(x.cf->subaddress, old->subaddress);
  // The URL is parsed anew from the kept address instead of sharing the old pointer: each
  // configuration frees its own full_url, and the old one is held only until the end of the
  // section.
  url_free(x.cf->full_url);
  x.cf->full_url = old->address ? url_create(old->address) : nullptr;
  // A listening address that asks for TLS still does.
  if (x.cf->full_url && x.cf->full_url->ssl && (connector_caps(x.c) & CONNECTOR_DRIVER_WEB)) {
    x.wants_tls = 1;
  }
}

// An outgoing connector may move to another address in any pass, while an incoming one takes its
// address from the section only when it is new. Either way wants_tls may be raised here, which is
// why set_tls comes after this step.
bool set_address(Section &x) {
  if (x.isnew || x.c->type == CONNECTOR_TYPE_OUTGOING) {
    if (connector_setaddress(x.s, x.cr, &x.wants_tls) != 0) return false;
  } else {
    keep_listening_address(x);
  }
  // Only a warning, even in verification, since the section itself may be right. An incoming
  // connector on port 443 gets it unless the process runs with effective user 0; port 8080 does
  // not. strtol gives 0 for a port without digits, which the lower bound leaves out.
  if (x.c->type == CONNECTOR_TYPE_INCOMING && x.cf->full_url && geteuid() != 0) {
    const long port = std::strtol(vbuf_notnull(&x.cf->full_url->port), nullptr, 10);
    if (port > 0 && port < 1024) {
      C_LOG(x.c, XLOG_WARNING, "%s: Only super-user can bind to ports < 1024, connector %s\n",
            __func__, x.name());
    }
  }
  return true;
}

bool set_modem(Section &x) {
  std::string modem;
  if (x.text(CONF_CONNECTOR_MODEM, &modem) && !modem.empty()) {
    set_text(x.cf->modem, modem.c_str());
    x.cf->conntype = CONNECTOR_CONNTYPE_MODEM;
    // A modem connector runs at most one instance; 0 stays 0. The lowering must come before
    // set_persistent, which takes the instance count as its default.
    if (x.c->instances > 1) x.c->instances = 1;
  }
  connector_update_if_set(x.s, CONF_CONNECTOR_MESSAGELENGTH, &x.cf->messagelength);
  std::string init;
  if (x.text(CONF_CONNECTOR_INITSTRING, &init)) {
    // Outside verification the error is only logged and the string is still stored below.
    // cf->modem is set just above, so a MODEM in the same section satisfies the test.
    if (!x.cf->modem) {
      C_LOG(x.c, XLOG_ERROR, "%s: %s INITSTRING only supported for MODEM connectors\n", __func__,
            x.name());
      if (x.verify_refuses()) return false;
    }
    set_text(x.cf->initstring, init.c_str());
  }
  return true;
}

// The loader takes a list of plain C strings, so each value is copied out of its vbuf first. The
// list called names owns those copies through ovk_free and is released only after loading; the
// list of values is finished with as soon as the copies are made. The old scheme is destroyed
// before its pointer is overwritten.
bool set_retryscheme(Section &x) {
  pbuf_t *values = x.values(CONF_CONNECTOR_RETRYSCHEME);
  pbuf_t *names = pbuf_create(2, 0, ovk_free);
  for (int i = 0; i < pbuf_size(values); i++) {
    pbuf_append(names, xstrdup(vbuf_notnull(static_cast<vbuf_t *>(pbuf_getat(values, i)))));
  }
  pbuf_free(values);
  connector_retryscheme_destroy(x.cf->retryscheme);
  x.cf->retryscheme = connector_retryscheme_loadlist(names);
  pbuf_free(names);
  return true;
}

// An unsupported KEEPALIVE brings a warning but stays in the configuration. It therefore still
// counts in set_modes_and_speeds, where IDLETIMEOUT is compared with it.
bool set_keepalive(Section &x) {
  connector_update_if_set(x.s, CONF_CONNECTOR_KEEPALIVE, &x.cf->keepalive);
  if (x.cf->keepalive > 0 && !x.c->func_keepalive) {
    C_LOG(x.c, XLOG_WARNING,
          "%s: option KEEPALIVE is not supported for protocol %s on connector %s\n", __func__,
          x.proto(), x.name());
  }
  return true;
}

// Without the key, the connector tries to keep all its instances connected. The default is the
// count as it stands now, after set_instances has read it and set_modem may have lowered it to 1.
bool set_persistent(Section &x) {
  x.cf->persistent_instances =
      static_cast<int32_t>(x.num(CONF_CONNECTOR_PERSISTENT_INSTANCES, x.c->instances));
  C_LOG(x.c, XLOG_DEBUG2, "%s: Connector %s will try to keep %d connections alive\n", __func__,
        x.name(), x.cf->persistent_instances);
  return true;
}

// Several of these have starting values from reset: retrytime 30, maxfailedsleep 60 and
// maxfailedconnects 3, unless the driver's hooks changed them. These stand when the section does
// not name the key.
bool set_timers(Section &x) {
  connector_update_if_set(x.s, CONF_CONNECTOR_POLLRECEIVE, &x.cf->pollreceive);
  std::string waitfor;
  if (x.text(CONF_CONNECTOR_WAITFOR, &waitfor)) set_text(x.cf->waitfor, waitfor.c_str());
  connector_update_if_set(x.s, CONF_CONNECTOR_WAITDELAY, &x.cf->waitdelay);
  connector_update_if_set(x.s, CONF_CONNECTOR_WAITBEFORECONNECT, &x.cf->waitbeforeconnect);
  connector_update_if_set(x.s, CONF_CONNECTOR_MAXFAILEDSLEEP, &x.cf->maxfailedsleep);
  connector_update_if_set(x.s, CONF_CONNECTOR_RETRYTIME, &x.cf->retrytime);
  connector_update_if_set(x.s, CONF_CONNECTOR_MAXTRIES, &x.cf->qemaxtries);
  connector_update_if_set(x.s, CONF_CONNECTOR_MAXFAILEDCONNECTS, &x.cf->maxfailedconnects);
  return true;
}

// The protocols that keep a window of operations, for the refusal lines.
std::string window_names() {
  return kyt::connector::driver_names(
      [](const connector_driver_t *d) { return (d->caps & CONNECTOR_DRIVER_WINDOW) != 0; }, ", ",
      " and ", true);
}

// Accepts the word "auto" or a number. Most problems here are logged and the value dropped or
// lowered; they refuse the section only in verification. A missing key leaves what the obsolete
// keys or the driver's defaults stored.
bool set_windowsize(Section &x) {
  std::string value;
  if (!x.text(CONF_CONNECTOR_WINDOWSIZE, &value)) return true;
  const bool window_protocol = (connector_caps(x.c) & CONNECTOR_DRIVER_WINDOW) != 0;
  if (value == "auto") {
    if (window_protocol) {
      // Only the flag is set; the two window fields keep the values they had.
      x.c->flags2 |= CONNECTOR_FLAG2_WINDOWSIZE_AUTO;
      return true;
    }
    C_LOG(x.c, XLOG_DEBUG, "%s: %s WINDOWSIZE can only be used with %s\n", __func__, x.name(),
          window_names().c_str());
    return !x.verify_refuses();
  }
  // There is no sign or blank handling: "-5" and " 10" have no leading digit and are reported as
  // non-numeric, while "10abc" counts as 10.
  size_t digits = 0;
  while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') digits++;
  if (digits == 0) {
    C_LOG(x.c, XLOG_WARNING, "%s: Connector %s has non-numeric parameter `%s': `%s'\n", __func__,
          x.name(), "WINDOWSIZE", value.c_str());
    return !x.verify_refuses();
  }
  // Leading digits only; a value beyond the int range is as large as it gets.
  long long n = 0;
  // The test on n comes before each digit, so n is at most INT32_MAX when multiplied and the
  // result fits easily in 64 bits. For 99999999999 the loop stops after ten digits at 9999999999,
  // and the next line brings that down to 2147483647.
  for (size_t i = 0; i < digits && n <= INT32_MAX; i++) n = n * 10 + (value[i] - '0');
  int32_t window = static_cast<int32_t>(std::min<long long>(n, INT32_MAX));
  // A limit of 0, or having no driver, means that the value is not capped.
  const int32_t limit = x.c->driver ? x.c->driver->window_limit : 0;
  if (limit > 0 && window > limit) {
    C_LOG(x.c, XLOG_WARNING,
          "%s: %s WINDOWSIZE can be at most %d for a %s connector. Lowering it to %d.\n", __func__,
          x.name(), limit, x.proto(), limit);
    if (x.verify_refuses()) return false;
    window = limit;
  }
  if (!window_protocol) {
    C_LOG(x.c, XLOG_WARNING, "%s: %s WINDOWSIZE can only be used with %s\n", __func__, x.name(),
          window_names().c_str());
    return !x.verify_refuses();
  }
  // Both fields get the same number, as with the obsolete keys in set_window_keys.
  x.cf->opsmaxpending = x.cf->opsmaxoutstanding = window;
  return true;
}

// The two obsolete keys come first and WINDOWSIZE after them, so that a numeric WINDOWSIZE wins
// when both kinds are present. Each obsolete key writes both window fields, so OPS_MAXOUTSTANDING,
// the later one, decides if the section has the two.
bool set_window_keys(Section &x) {
  for (conf_name_t key : {CONF_CONNECTOR_OPS_MAXPENDING, CONF_CONNECTOR_OPS_MAXOUTSTANDING}) {
    int32_t window = 0;
    if (!connector_set_int2(x.s, x.cr, key, CONNECTOR_OPTION_BOTH, CONNECTOR_DRIVER_WINDOW,
                            &window)) {
      continue;
    }
    x.cf->opsmaxpending = x.cf->opsmaxoutstanding = window;
    C_LOG(x.c, XLOG_WARNING, "%s: %s %s is obsolete. Please use WINDOWSIZE instead.\n", __func__,
          x.name(), dynconf3_get_keyname(key));
  }
  if (!set_windowsize(x)) return false;
  connector_set_int2(x.s, x.cr, CONF_CONNECTOR_OPS_MAXEXPIRED, CONNECTOR_OPTION_BOTH,
                     CONNECTOR_DRIVER_WINDOW, &x.cf->opsmaxexpired);
  // Operations after which an idle session ends gently; 0 or less: no limit.
  connector_update_if_set(x.s, CONF_CONNECTOR_OPS_MAXPERSESSION, &x.cf->opsmaxpersession);
  bool found = false;
  const long parts = x.num(CONF_CONNECTOR_LONGMESSAGE, 4, &found);
  // The value is brought into the range 1 to 255: 0 becomes 1, 3 stays 3 and 300 becomes 255.
  // Without the key the field is not touched, so a driver's own default survives.
  // connector_createone later multiplies by this number.
  if (found) {
    if (parts < 1) {
      x.cf->longmessage = 1;
    } else if (parts > 255) {
      C_LOG(x.c, XLOG_DEBUG,
            "%s: Value %ld for LONGMESSAGE on connector %s too large, set to 255.\n", __func__,
            parts, x.name());
      x.cf->longmessage = 255;
    } else {
      x.cf->longmessage = static_cast<int32_t>(parts);
    }
  }
  return true;
}

// Pointers to members let one loop serve several fields: each table row pairs a key with the list
// it fills. A new list of the same kind needs only a row here and its key in kOwnKeys.
bool set_replacements(Section &x) {
  struct {
    conf_name_t key;
    list_t *connectorconf_t::*list;
  } const lists[] = {
      {CONF_CONNECTOR_REPLACEPREFIX, &connectorconf_t::replacements},
      {CONF_CONNECTOR_REPLACEPREFIX_IN, &connectorconf_t::replacements_in},
      {CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR, &connectorconf_t::replacements_source},
      {CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR_IN, &connectorconf_t::replacements_source_in},
  };
  for (const auto &l : lists) {
    pbuf_t *values = x.values(l.key);
    // A reference to the pointer field itself, so the assignment below replaces the list in the
    // configuration. The entries are cleared and the list destroyed first, while the pointer to
    // them still exists.
    list_t *&slot = x.cf->*l.list;
    connector_clear_replacements(slot);
    list_destroy(slot);
    slot = connector_parsereplacelist(values);
    pbuf_free(values);
  }
  struct {
    conf_name_t key;
    struct sublist_s *connectorconf_t::*list;
  } const regexps[] = {
      {CONF_CONNECTOR_REGEXP_MESSAGE, &connectorconf_t::regexp_message},
      {CONF_CONNECTOR_REGEXP_KEYWORD, &connectorconf_t::regexp_keyword},
      {CONF_CONNECTOR_REGEXP_SOURCEADDR, &connectorconf_t::regexp_sourceaddr},
      {CONF_CONNECTOR_REGEXP_SOURCEADDR_IN, &connectorconf_t::regexp_sourceaddr_in},
      {CONF_CONNECTOR_REGEXP_DESTADDR, &connectorconf_t::regexp_destaddr},
      {CONF_CONNECTOR_REGEXP_DESTADDR_IN, &connectorconf_t::regexp_destaddr_in},
  };
  for (const auto &r : regexps) {
    pbuf_t *values = x.values(r.key);
    x.cf->*r.list = connector_parseregexplist(values);
    pbuf_free(values);
  }
  return true;
}

// An unknown LONGMODE or MODE refuses the section in every run, although it is logged as a
// warning; the IDLETIMEOUT conflict further down refuses only in verification. The step needs
// set_keepalive to have run, because it compares the two times.
bool set_modes_and_speeds(Section &x) {
  std::string word;
  if (x.text(CONF_CONNECTOR_LONGMODE, &word)) {
    if (word == "TRUNCATE") {
      x.cf->longmode = DORV_LONGMODE_TRUNCATE;
    } else if (word == "REJECT") {
      x.cf->longmode = DORV_LONGMODE_REJECT;
    } else {
      C_LOG(x.c, XLOG_WARNING, "%s: Unrecognized LONGMODE setting `%s' on connector %s\n", __func__,
            word.c_str(), x.name());
      return false;
    }
  }
  if (x.text(CONF_CONNECTOR_MODE, &word)) {
    if (word == "TRX") {
      x.cf->mode = BINDTYPE_TRX;
    } else if (word == "TX") {
      x.cf->mode = BINDTYPE_TX;
    } else if (word == "RX") {
      x.cf->mode = BINDTYPE_RX;
    } else {
      C_LOG(x.c, XLOG_WARNING, "%s: Unrecognized MODE setting `%s' on connector %s\n", __func__,
            word.c_str(), x.name());
      return false;
    }
  }
  connector_update_if_set(x.s, CONF_CONNECTOR_DELAYFIRSTMESSAGE, &x.cf->delayfirstmessage);
  bool found = false;
  const long tenths = x.num(CONF_CONNECTOR_MSGDELAY, 0, &found);
  // The value counts tenths and is stored a hundredfold, so 5 becomes 500. The cap is applied
  // before multiplying: at most 21474836 goes in and 2147483600 comes out, which still fits the
  // 32-bit field.
  if (found) x.cf->msgdelay = static_cast<int32_t>(std::min<long>(tenths, INT32_MAX / 100) * 100);

  connector_update_if_set(x.s, CONF_CONNECTOR_IDLETIMEOUT, &x.cf->idletimeout);
  // An idle timeout at or below the keepalive interval would end a quiet session before the next
  // keepalive could be sent. With both at 60, the timeout is raised to 70. A timeout of 0 or less
  // is left alone.
  if (x.cf->idletimeout > 0 && x.cf->keepalive >= x.cf->idletimeout) {
    // Adding 10 to a keepalive close to INT32_MAX would overflow a signed integer, which is
    // undefined, so the sum is replaced by INT32_MAX there.
    const int32_t raised = x.cf->keepalive > INT32_MAX - 10 ? INT32_MAX : x.cf->keepalive + 10;
    C_LOG(x.c, XLOG_WARNING,
          "%s: %s The IDLETIMEOUT value (%d) must be higher than the KEEPALIVE value (%d), "
          "idletimeout will be changed to %d\n",
          __func__, x.name(), x.cf->idletimeout, x.cf->keepalive, raised);
    if (x.verify_refuses()) return false;
    x.cf->idletimeout = raised;
  }

  // THROUGHPUT builds a new throttle with one speed for both directions, so it must be handled
  // before the keys for a single direction, or it would discard them. With THROUGHPUT 10 and
  // THROUGHPUT_IN 5, the incoming speed ends at 5 and the outgoing at 10, while cf->throughput
  // stays 10.
  const long both = x.num(CONF_CONNECTOR_THROUGHPUT, 0, &found);
  if (found) {
    C_LOG(x.c, XLOG_DEBUG, "%s: %s setting THROUGHPUT to %ld\n", __func__, x.name(), both);
    throttle_destroy(x.cf->throttle);
    x.cf->throttle = throttle_create(static_cast<int>(both), static_cast<int>(both));
    x.cf->throughput = static_cast<int32_t>(both);
  }
  const long in = x.num(CONF_CONNECTOR_THROUGHPUT_IN, 0, &found);
  if (found) {
    C_LOG(x.c, XLOG_DEBUG, "%s: %s setting incoming THROUGHPUT to %ld\n", __func__, x.name(), in);
    // The second argument picks the direction: 1 for incoming here, 0 for outgoing below. The
    // returned pointer must be stored back, as cf->throttle need not have been set by THROUGHPUT.
    x.cf->throttle = throttle_setspeed(x.cf->throttle, 1, static_cast<int>(in));
  }
  const long out = x.num(CONF_CONNECTOR_THROUGHPUT_OUT, 0, &found);
  if (found) {
    C_LOG(x.c, XLOG_DEBUG, "%s: %s setting outgoing THROUGHPUT to %ld\n", __func__, x.name(), out);
    x.cf->throttle = throttle_setspeed(x.cf->throttle, 0, static_cast<int>(out));
  }
  x.cf->simulate = x.num(CONF_CONNECTOR_SIMULATE, 0) > 0;
  return true;
}

bool set_plugins(Section &x) {
  pbuf_t *values = x.values(CONF_CONNECTOR_PLUGIN);
  const bool named = pbuf_size(values) > 0;
  int flags = 0;
  pbuf_free_ptr(&x.cf->plugins);
  x.cf->plugins = named ? connector_loadplugins(x.c, values, &flags) : nullptr;
  pbuf_free(values);
  // A null list is normal when no plugin is named, but after naming one it means that loading
  // failed. The section is then refused in normal running too.
  if (named && !x.cf->plugins) return false;
  if (flags & 1) {
    C_LOG(x.c, XLOG_DEBUG, "%s: Connector %s uses plugin call before_route()\n", __func__,
          x.name());
    x.c->flags2 |= CONNECTOR_FLAG2_BEFORE_ROUTE;
  }
  return true;
}

// A key that is not allowed for this connector, or a value of 0 or less, is passed over and the
// step succeeds with modem_bps unchanged.
bool set_modem_bps(Section &x) {
  bool found = false;
  const long bps = x.num(CONF_CONNECTOR_MODEM_BPS, 0, &found);
  if (!found || !connector_valid_option(x.cr, CONF_CONNECTOR_MODEM_BPS, "MODEM_BPS",
                                        CONNECTOR_OPTION_BOTH, CONNECTOR_NEED_LISTED)) {
    return true;
  }
  if (bps <= 0) return true;
  // The range test must come first: it keeps the cast to int from changing a larger value before
  // get_speed judges it.
  if (bps > INT32_MAX || get_speed(static_cast<int>(bps)) < 0) {
    C_LOG(x.c, XLOG_ERROR,
          "%s: Connector %s has invalid MODEM_BPS value %ld, using the default %d\n", __func__,
          x.name(), bps, 9600);
    return !x.verify_refuses();
  }
  x.cf->modem_bps = static_cast<int32_t>(bps);
  return true;
}

// LIBRARY is required only for drivers marked CONNECTOR_DRIVER_LIBRARY; without it the others
// simply go on. If it is given, the library is opened whatever the protocol, and a failure to bind
// refuses the section in any mode.
bool set_library(Section &x) {
  std::string library, config;
  const bool has_config = x.text(CONF_CONNECTOR_LIBRARY_CONFIG, &config);
  if (!x.text(CONF_CONNECTOR_LIBRARY, &library) || library.empty()) {
    if (connector_caps(x.c) & CONNECTOR_DRIVER_LIBRARY) {
      C_LOG(x.c, XLOG_ERROR, "%s: No LIBRARY specified for %s connector %s, exiting\n", __func__,
            x.proto(), x.name());
      return false;
    }
    return true;
  }
  // The loader reads INSTANCES under the flag lock, and a driver's set-up may call back into the
  // connector: the flag lock is let go around it.
  mutex_unlock(x.c->flaglock);
  const int bound =
      connector_openlibrary(x.c, library.c_str(), has_config ? config.c_str() : nullptr);
  // Taken again before the result is looked at, because the remaining steps and the unlock in
  // connector_createone both count on holding it. While it was free other threads may have taken
  // it, so values read under the lock before this step should not be relied on after it.
  mutex_lock(x.c->flaglock);
  return bound == 1;
}

bool set_error_limit(Section &x) {
  std::string text;
  if (!x.text(CONF_CONNECTOR_ERROR_LIMIT, &text)) return true;
  long values[2] = {0, 0};
  int parts = 0;
  char unit = 0;
  if (dynconf_parse_rotate_values("ERROR_LIMIT", text.c_str(), values, &parts, &unit) != 0) {
    C_LOG(x.c, XLOG_ERROR, "%s: %s Can't parse ERROR_LIMIT value `%s'\n", __func__, x.name(),
          text.c_str());
    return !x.verify_refuses();
  }
  // The parser also accepts values with another number of parts, so the form interval:maxcount has
  // to be checked separately.
  if (parts != 2) {
    C_LOG(x.c, XLOG_ERROR, "%s: %s ERROR_LIMIT value `%s' is not in the form `interval:maxcount'\n",
          __func__, x.name(), text.c_str());
    return !x.verify_refuses();
  }
  // Multiplied in 64 bits and capped only afterwards. With a unit worth 60, an interval of 5
  // becomes 300; a product beyond the 32-bit range is stored as INT32_MAX instead of wrapping
  // round.
  const long long interval = static_cast<long long>(values[0]) * dynconf_time_unit(unit);
  x.cf->error_limit_interval = static_cast<int32_t>(std::min<long long>(interval, INT32_MAX));
  x.cf->error_limit_maxcount = static_cast<int32_t>(std::min<long>(values[1], INT32_MAX));
  return true;
}

bool set_queue_limits(Section &x) {
  connector_update_if_set(x.s, CONF_CONNECTOR_MAXQUEUESIZE, &x.cf->maxqueuesize);
  connector_update_if_set(x.s, CONF_CONNECTOR_MAXQUEUESIZE_SOFT, &x.cf->maxqueuesize_soft);
  connector_update_if_set(x.s, CONF_CONNECTOR_MAXQUEUESIZE_PAUSE, &x.cf->maxqueuesize_pause);
  return true;
}

// Null has two meanings here, told apart by named: no values given, which is fine, or expressions
// that did not compile, which refuses the section in any mode.
bool set_valid_destaddr(Section &x) {
  pbuf_t *values = x.values(CONF_CONNECTOR_VALID_DESTADDR_IN);
  const bool named = pbuf_size(values) > 0;
  x.cf->valid_destaddr_in = named ? connector_compile_regexplist(x.c, values) : nullptr;
  pbuf_free(values);
  return !named || x.cf->valid_destaddr_in;
}

bool set_csm(Section &x) {
  connector_t *c = x.c;
  const bool capable = csm_capable(c);
  // messages_per_request has its final value by now, because MESSAGES_PER_REQUEST stands earlier
  // in kSteps. More than one message per request rules CSM out even for a dialect that supports
  // it.
  if (capable && x.cf->messages_per_request <= 1) {
    const bool wanted = x.num(CONF_CONNECTOR_CSM, 0) > 0;
    const bool on = (c->flags3 & CONNECTOR_FLAG3_CSM) != 0;
    // Only a new connector takes the bit from the key. For an existing one the key is compared
    // with the current bit to log a notice, and the bit stays as it is.
    if (x.isnew) {
      flag(c->flags3, CONNECTOR_FLAG3_CSM, wanted);
    } else if (on && !wanted) {
      C_LOG(c, XLOG_INFO, "%s: %s CSM cannot be changed at runtime, so it will stay enabled\n",
            __func__, x.name());
    } else if (!on && wanted) {
      C_LOG(c, XLOG_INFO, "%s: %s CSM cannot be changed at runtime, so it will stay disabled\n",
            __func__, x.name());
    }
  } else {
    // Unlike the branch above, this clears the bit for existing connectors as well.
    c->flags3 &= ~CONNECTOR_FLAG3_CSM;
  }
  // connector_set_flag works on a plain int32_t, while the flag word is atomic, so the word passes
  // through a local copy. The whole word is stored back, so nothing between the two lines may
  // change flags3.
  int32_t word3 = c->flags3;
  connector_set_flag(x.s, CONF_CONNECTOR_DLR_TO_SAME_IP, &word3, CONNECTOR_FLAG3_DLR_TO_SAME_IP);
  c->flags3 = word3;
  // Tested last, when both bits are settled. Outside verification the conflict is only logged and
  // the DLR_TO_SAME_IP bit stays set.
  if ((c->flags3 & CONNECTOR_FLAG3_DLR_TO_SAME_IP) && !(c->flags3 & CONNECTOR_FLAG3_CSM)) {
    if (capable) {
      C_LOG(c, XLOG_WARNING,
            "%s: %s can not use DLR_TO_SAME_IP, as that requires CSM which is not set\n", __func__,
            x.name());
    } else {
      C_LOG(
          c, XLOG_WARNING,
          "%s: %s can not use DLR_TO_SAME_IP, as that requires CSM which is not supported for %s\n",
          __func__, x.name(), x.proto());
    }
    if (x.verify_refuses()) return false;
  }
  return true;
}

bool set_throttle_names(Section &x) {
  for (auto [key, slot] : {std::pair{CONF_CONNECTOR_THROTTLE_IN, &x.cf->throttle_in},
                           std::pair{CONF_CONNECTOR_THROTTLE_OUT, &x.cf->throttle_out}}) {
    pbuf_t *values = x.values(key);
    // The old list goes before the new values are looked at, so a key removed from the section
    // leaves no names behind. A new list is made only when there are values, and it owns its
    // string copies through ovk_free.
    pbuf_free_ptr(slot);
    if (pbuf_size(values) > 0) {
      *slot = pbuf_create(pbuf_size(values), 0, ovk_free);
      for (int i = 0; i < pbuf_size(values); i++) {
        pbuf_append(*slot, xstrdup(vbuf_notnull(static_cast<vbuf_t *>(pbuf_getat(values, i)))));
      }
    }
    pbuf_free(values);
  }
  return true;
}

/* ---- The section ---- */

// The defaults every pass starts from, on the flag words and on the fresh configuration. (The TON
// and NPI a removed key leaves, and the charge list, are the keyword table's to carry over.)
void reset(Section &x) {
  connector_t *c = x.c;
  // Bits in the KEPT mask survive from the previous pass and the others return to their defaults.
  // This is how taking a key out of the section undoes its option. A flag that must outlive a pass
  // without being set again by a step has to be in the KEPT mask; the same holds for the two words
  // below.
  c->flags = (c->flags & CONNECTOR_FLAGS_KEPT) | CONNECTOR_FLAGS_DEFAULT;
  c->flags2 = (c->flags2 & CONNECTOR_FLAGS2_KEPT) | CONNECTOR_FLAGS2_DEFAULT;
  c->flags3 = (c->flags3 & CONNECTOR_FLAGS3_KEPT) | CONNECTOR_FLAGS3_DEFAULT;
  c->refreshat = x.cr->now;
  connectorconf_t *cf = x.cf;
  cf->default_msgtype = DORV_MSGTYPE_NORMAL;
  cf->idletimeout = 10;
  cf->longmode = DORV_LONGMODE_TRUNCATE;
  cf->smscop = DORV_SMSCOP_SEND;
  cf->opsentexpires = 30;
  cf->retrytime = 30;
  cf->maxfailedconnects = 3;
  cf->maxfailedsleep = 60;
  // Read after flags3 was rebuilt, so the two mail port bits count only if the KEPT or DEFAULT
  // mask lets them through. Both ask for TLS, but only the 587 one also sets cf->tls.
  if (c->flags3 & CONNECTOR_FLAG3_MAILPORT_465) x.wants_tls = 1;
  if (c->flags3 & CONNECTOR_FLAG3_MAILPORT_587) {
    cf->tls = 1;
    x.wants_tls = 1;
  }
}

/* ---- Steps of their own that the order names ---- */

bool set_instances(Section &x) {
  // Must run before set_type, which accepts a missing TYPE only at 0 instances, and before
  // set_modem and set_persistent, which lower the count and use it. Without the key the connector
  // has no instances.
  x.c->instances = static_cast<int32_t>(x.num(CONF_CONNECTOR_INSTANCES, 0));
  return true;
}

// The helpers for TLS, proxies, users and logins answer 0 for success while a step answers true,
// hence the comparison.
bool set_tls(Section &x) { return connector_settls(x.s, x.cr, &x.wants_tls) == 0; }

// The protocol's defaults that depend on the address and TLS.
bool set_address_defaults(Section &x) {
  // The hook is optional and cannot refuse the section. It comes after set_tls because it may
  // depend on what address and TLS came to, and before the keys that follow, which can override
  // its choices.
  if (x.c->driver && x.c->driver->address_defaults) x.c->driver->address_defaults(x.c, x.cf);
  return true;
}

bool set_proxies(Section &x) { return connector_setproxies(x.s, x.cr) == 0; }

bool set_opsentexpires(Section &x) {
  connector_update_if_set(x.s, CONF_CONNECTOR_OPSENTEXPIRES, &x.cf->opsentexpires);
  return true;
}

bool set_users(Section &x) { return connector_setusers(x.s, x.cr) == 0; }

bool set_static(Section &x) {
  // Works on a local copy because the helper takes a plain int32_t pointer and the connector's
  // word is atomic; the result is then stored back as a whole.
  int32_t word = x.c->flags;
  connector_set_flag2(x.s, x.cr, CONF_CONNECTOR_STATIC, CONNECTOR_OPTION_OUT, CONNECTOR_NEED_ANY,
                      &word, CONNECTOR_FLAG_STATIC);
  x.c->flags = word;
  return true;
}

bool set_credentials(Section &x) { return connector_setcredentials(x.s, x.cr) == 0; }

bool set_xauth(Section &x) { return connector_setxauth(x.s, x.cr) == 0; }

bool set_local(Section &x) { return connector_setlocal(x.s, x.cr) == 0; }

bool set_first_trn(Section &x) {
  connector_update_if_set(x.s, CONF_CONNECTOR_FIRST_TRN, &x.cf->first_trn);
  return true;
}

bool set_masquerade(Section &x) {
  connector_set_string(x.s, x.cr, CONF_CONNECTOR_MASQUERADE, &x.cf->masqkey);
  return true;
}

bool set_satpools(Section &x) { return connector_setsatpools(x.s, x.cr) == 0; }

// The URL handlers, installed once the section is through (x.handlers).
bool set_urlhandlers(Section &x) {
  // Parses only. The connector's own handlers are not touched until connector_createone installs
  // the list, so a section refused by this or a later step leaves the installed ones in place.
  pbuf_t *values = x.values(CONF_CONNECTOR_URLHANDLER);
  pbuf_free(x.handlers);
  x.handlers = pbuf_size(values) > 0 ? connector_parse_urlhandlers(x.cr, values) : nullptr;
  pbuf_free(values);
  return true;
}

// Stands last in kSteps so that it judges the logins with the users, credentials and every keyword
// already applied.
bool check_logins(Section &x) { return connector_checklogins(x.cr) == 0; }

// The keys of protocol rows' own keyword rows that the order does not name (below).
bool set_unnamed_keywords(Section &x);

/* ---- The order ---- */

// One step of a section: a key the keyword table (or the protocol's row) applies, or a step of
// the pass's own.
struct Step {
  conf_name_t key;          // CONF_NO_NAME for a step of its own
  bool (*run)(Section &x);  // false: the section is refused
};
// The null run pointer is what marks a keyword step. apply, named_in_order and all_pass_keys tell
// the two kinds apart by it, not by the key.
#define KEY(name) \
  Step { CONF_CONNECTOR_##name, nullptr }
// These steps carry no key, so the keys they read are invisible to the code that walks kSteps;
// kOwnKeys lists them instead.
#define RUN(step) \
  Step { CONF_NO_NAME, step }

// The order of a section, first to last; the first refusal ends it. What one step reads of
// another decides it: the protocol before its defaults, the defaults before the keys, the address
// before TLS, the users before the credentials, and so on.
constexpr Step kSteps[] = {
    RUN(set_logging),
    RUN(set_instances),
    RUN(set_protocol),
    RUN(set_type),
    RUN(set_encodings),
    RUN(set_direction_defaults),
    KEY(DSN),
    RUN(set_address),
    RUN(set_tls),
    RUN(set_address_defaults),
    // Forced values.
    KEY(FORCECLOSE),
    KEY(FORCE_DLR),
    KEY(FORCE_DLR_IN),
    KEY(FORCE_DLR_OUT),
    KEY(FORCE_VP),
    KEY(CMR),
    KEY(PROMPT),
    KEY(FORCE_CHARCODE),
    KEY(NOUSERMESSAGEREFERENCE),
    KEY(FORCE_DCS),
    KEY(FORCE_SOURCEADDR),
    KEY(FORCE_SOURCEADDRTON),
    KEY(FORCE_SOURCEADDRNPI),
    KEY(FORCE_SOURCEADDR_IN),
    KEY(FORCE_SOURCEADDRTON_IN),
    KEY(FORCE_SOURCEADDRNPI_IN),
    KEY(FORCE_DESTADDR),
    KEY(FORCE_DESTADDRTON),
    KEY(FORCE_DESTADDRNPI),
    KEY(FORCE_DESTADDR_IN),
    KEY(FORCE_DESTADDRTON_IN),
    KEY(FORCE_DESTADDRNPI_IN),
    KEY(FORCE_MESSAGE),
    KEY(TCPSOURCEPORT),
    KEY(TCPSOURCEIP),
    RUN(set_proxies),
    // The protocol's values.
    KEY(INTERFACEVERSION),
    KEY(MESSAGEID_PREFIX),
    KEY(HEXID),
    KEY(DLR_ERR_HEX),
    RUN(set_modem),
    // Routes.
    KEY(ROUTE),
    KEY(ROUTEDLR),
    KEY(DYNAMIC_DLR_ROUTE),
    RUN(set_opsentexpires),
    KEY(DLREXPIRES),
    KEY(DLRMINMATCHLENGTH),
    KEY(DLRIGNOREKEYWORD),
    RUN(set_users),
    RUN(set_retryscheme),
    RUN(set_keepalive),
    RUN(set_static),
    RUN(set_persistent),
    // Shaping of messages.
    KEY(ADDRESSRANGE),
    KEY(PARSEMESSAGE),
    KEY(PRESERVESAR),
    KEY(WHITELIST),
    KEY(BLACKLIST),
    KEY(USEPRIORITY),
    KEY(USESENDER),
    KEY(USESUBJECT),
    KEY(USEDELTIME),
    KEY(SEPARATOR),
    KEY(SUBJECT),
    KEY(SOURCEFULLNAME),
    KEY(DESTFULLNAME),
    KEY(QUOTEDSUBJECT),
    RUN(set_timers),
    KEY(DEFAULT_PROTOCOLID),
    RUN(set_credentials),
    // Defaults.
    KEY(DEFAULT_CHARCODE_TEXT),
    KEY(DEFAULT_CHARCODE_TEXT_IN),
    KEY(DEFAULT_CHARCODE_TEXT_OUT),
    KEY(DEFAULT_DLR),
    KEY(DEFAULT_DLR_IN),
    KEY(DEFAULT_DLR_OUT),
    KEY(DEFAULT_DLRADDRESS),
    KEY(DEFAULT_DLRPID),
    KEY(DEFAULT_MSGTYPE),
    KEY(SUPPRESS_KYTHEADERS),
    KEY(MIMEBOUNDARY),
    KEY(DEFAULT_QPRIORITY),
    KEY(DEFAULT_SMSCOP),
    KEY(DEFAULT_SOURCEADDR),
    KEY(DEFAULT_SOURCEADDRTON),
    KEY(DEFAULT_SOURCEADDRNPI),
    KEY(DEFAULT_SOURCEADDR_IN),
    KEY(DEFAULT_SOURCEADDRTON_IN),
    KEY(DEFAULT_SOURCEADDRNPI_IN),
    KEY(DEFAULT_DESTADDRTON),
    KEY(DEFAULT_DESTADDRNPI),
    KEY(DEFAULT_DESTADDRTON_IN),
    KEY(DEFAULT_DESTADDRNPI_IN),
    KEY(DEFAULT_VP),
    RUN(set_window_keys),
    KEY(REQUIREPREFIX),
    KEY(REQUIREPREFIX_SOURCEADDR),
    KEY(REMOVEPREFIX),
    KEY(REMOVEPREFIX_SOURCEADDR),
    RUN(set_replacements),
    // Codings.
    KEY(GSMNOSCA),
    KEY(GSMNOSCA_IN),
    KEY(GSMSTORE),
    KEY(SERVICETYPE),
    KEY(MAPPING),
    KEY(NOUCS2MAPPING),
    KEY(UCS2MAPPING),
    KEY(NOBINARYMAPPING),
    KEY(BINARYMAPPING),
    KEY(UDHVIAOPTIONAL),
    KEY(USESUBUNIT),
    KEY(CDMA),
    KEY(CDMA_NO_PORTS),
    KEY(USE_DCS4_FOR_8BIT),
    KEY(MAXMESSAGELENGTH),
    RUN(set_modes_and_speeds),
    RUN(set_xauth),
    // MMS and billing.
    KEY(VASID),
    KEY(VASPID),
    KEY(FORCE_SERVICETYPE),
    KEY(FORCE_SERVICETYPE_IN),
    KEY(MTBILLING),
    RUN(set_local),
    KEY(IGNOREMAXTOTALQUEUESIZE),
    RUN(set_first_trn),
    RUN(set_masquerade),
    RUN(set_plugins),
    RUN(set_satpools),
    KEY(FORCE_PRIORITY),
    KEY(DLR_EXPIRES_STATUS),
    KEY(FORCE_PROTOCOLID),
    RUN(set_pdulog),
    KEY(SENDERADDRESS),
    KEY(REDIRECT),
    KEY(FAILOVER),
    KEY(FAILOVER_ALL),
    KEY(FAILOVER_ALL_TO_SELF),
    KEY(ORIGIN),
    KEY(QUOTEDREPLY_SEPARATOR),
    KEY(ALLOWROUTE),
    KEY(AUTOMATICTONNPI),
    KEY(AUTOMATICTONNPI_SHORTCODE_TON),
    KEY(AUTOMATICTONNPI_SHORTCODE_NPI),
    KEY(AUTOMATICTONNPI_ALPHANUMERIC_TON),
    KEY(AUTOMATICTONNPI_ALPHANUMERIC_NPI),
    KEY(AUTOMATICTONNPI_DEFAULT_TON),
    KEY(AUTOMATICTONNPI_DEFAULT_NPI),
    KEY(MESSAGES_PER_REQUEST),
    KEY(SOURCEADDR_GSM),
    KEY(ARCOR_MOD),
    KEY(REJECT_EMPTY),
    KEY(SCAADDR),
    KEY(SCAADDRTON),
    KEY(SCAADDRNPI),
    KEY(REVDLR),
    KEY(REVDLR_IN),
    // The keyword table lets the flag lock go around loading the routing lists.
    KEY(ROUTING),
    KEY(REDIRECT_ROUTING),
    KEY(MMS_TEXT_CHARSET),
    KEY(CHARCODE_CONVERT),
    KEY(CHARGES),
    KEY(NOCHARGEFAILED),
    KEY(SYSTEM_OPTIONS),
    KEY(NODLR),
    KEY(DLR_SUPPORT),
    KEY(USE_RESPONSE),
    KEY(FORCE_DESTPORT_IN),
    KEY(FORCE_SOURCEPORT_IN),
    KEY(AUTOWAPPUSH_IN),
    KEY(SMPPTZ),
    RUN(set_modem_bps),
    KEY(RELATIVE_VP),
    KEY(RELATIVE_DELTIME),
    RUN(set_library),
    KEY(MERGE),
    KEY(MERGE_IN),
    RUN(set_urlhandlers),
    KEY(SPLIT),
    KEY(PRE_SPLIT),
    KEY(SAVE_SMSCIDS_IN),
    KEY(SAVE_SMSCIDS_OUT),
    KEY(SAVE_SMSCIDS),
    KEY(BILLING_PREFIX),
    KEY(ACISIONMODE),
    KEY(SMPP_ESME_TO_UCP_EC_MAP),
    KEY(SMPP_NEC_TO_UCP_MAP),
    KEY(UCP_TO_SMPP_MAP),
    KEY(UCP_MERR_TO_MERS_MAP),
    KEY(ERRORCODE_MAP),
    KEY(DEFAULT_NT),
    RUN(set_error_limit),
    KEY(USSD_SERVICE_OP),
    KEY(DLR_TEXT_FORMAT),
    KEY(SET_DLR_TEXT),
    KEY(SUPPRESS_FAKE_DLR),
    KEY(SOURCEADDR_IN_DLR),
    KEY(ALLOW_CUSTOM_OPTIONS_IN),
    KEY(ALLOW_CUSTOM_OPTIONS_OUT),
    KEY(ESMCLASS_CLEARMASK),
    KEY(REROUTE_ON_FAIL),
    KEY(DLR_FAILOVER),
    KEY(DLR_IDSTRIP),
    KEY(ALLOW_INJECT_DLR),
    RUN(set_queue_limits),
    KEY(NOTE),
    KEY(DISABLE_UCS2_DOWNGRADE),
    KEY(ENABLE_UCS2_UPGRADE),
    RUN(set_valid_destaddr),
    KEY(CHARGE_SENT_PDUS),
    KEY(MAX_VP),
    KEY(FORCE_DCS_TEXT),
    KEY(DBPROFILE),
    KEY(FORCE_REPLACEIFPRESENT),
    KEY(DLR_IGNORE_RECEIPTED_MESSAGE_ID),
    KEY(DLL_IGNORE_TRANSPORT_STATUS),
    KEY(ALLOW_QPRIORITY),
    KEY(NO_DISCONNECT_ON_EXPIRE),
    KEY(SMPP_KEY_FOR_MNC),
    KEY(SMPP_KEY_FOR_MCC),
    KEY(SMPP_KEY_FOR_MNCMCC),
    KEY(SMPP_KEY_FOR_MSC),
    KEY(SMPP_KEY_FOR_IMSI),
    KEY(DCS_FOR_IA5),
    KEY(DCS_FOR_LATIN1),
    KEY(NOTIFY),
    KEY(FLOOD),
    RUN(set_csm),
    KEY(CACHE_USER_READS),
    KEY(BATCH_USER_UPDATES),
    KEY(ALLOW_MULTIPLE_RECIPIENTS),
    KEY(ENABLE_MESSAGEBODY),
    KEY(ENABLE_MESSAGEOPTION),
    KEY(COPY_TO),
    RUN(set_throttle_names),
    RUN(set_unnamed_keywords),
    RUN(check_logins),
};
#undef RUN
#undef KEY

bool named_in_order(conf_name_t key) {
  for (const Step &step : kSteps) {
    // Steps of the pass's own are skipped because they carry CONF_NO_NAME, which must not count as
    // a named key.
    if (!step.run && step.key == key) return true;
  }
  return false;
}

// A protocol row may bring keywords the order does not name: they come after the named ones, in
// the rows' registration order and each row's own.
bool set_unnamed_keywords(Section &x) {
  // Goes through the rows of all registered drivers, not just the connector's own. There is no
  // check for repeats, so an unnamed key that two rows bring is applied twice.
  for (int i = 0; i < connector_driver_count(); i++) {
    const connector_driver_t *d = connector_driver_at(i);
    for (int k = 0; k < d->nkeywords; k++) {
      const conf_name_t key = d->keywords[k].key;
      if (!named_in_order(key) && connector_keyword_apply(x.s, x.cr, key) != 0) return false;
    }
  }
  return true;
}

// The section's steps in their order; false at the first refusal. REQUIRES: `flaglock` held
// (released and taken again around the users file, the routing lists and the driver library).
bool apply(Section &x) {
  for (const Step &step : kSteps) {
    const bool ok = step.run ? step.run(x) : connector_keyword_apply(x.s, x.cr, step.key) == 0;
    // The steps after a refusal do not run, and nothing already set is taken back. The
    // configuration is then partly filled, and connector_createone decides what becomes of it.
    if (!ok) return false;
  }
  return true;
}

// Keys the pass reads itself or through the list, security and login steps it calls.
constexpr conf_name_t kOwnKeys[] = {CONF_CONNECTOR_VIRTUAL,
                                    CONF_CONNECTOR_INHERIT,
                                    CONF_CONNECTOR_LOGLEVEL,
                                    CONF_CONNECTOR_DLR_LOGLEVEL,
                                    CONF_CONNECTOR_ROTATELOGS,
                                    CONF_CONNECTOR_CONNECTORLOGDB,
                                    CONF_CONNECTOR_LOG_NAMES,
                                    CONF_CONNECTOR_LOGDB_EVENTS,
                                    CONF_CONNECTOR_PDULOG,
                                    CONF_CONNECTOR_PDULOGDB,
                                    CONF_CONNECTOR_LOGMESSAGE,
                                    CONF_CONNECTOR_INSTANCES,
                                    CONF_CONNECTOR_PROTOCOL,
                                    CONF_CONNECTOR_TYPE,
                                    CONF_CONNECTOR_ADDRESS,
                                    CONF_CONNECTOR_SUBADDRESS,
                                    CONF_CONNECTOR_TLS,
                                    CONF_CONNECTOR_SSL,
                                    CONF_CONNECTOR_SSL_KEYFILE,
                                    CONF_CONNECTOR_SSL_PASSWORD,
                                    CONF_CONNECTOR_SSL_CAFILE,
                                    CONF_CONNECTOR_SSL_MIN_PROTO,
                                    CONF_CONNECTOR_SSL_VERIFY,
                                    CONF_CONNECTOR_PROXY,
                                    CONF_CONNECTOR_PROXYRAW,
                                    CONF_CONNECTOR_MODEM,
                                    CONF_CONNECTOR_MESSAGELENGTH,
                                    CONF_CONNECTOR_INITSTRING,
                                    CONF_CONNECTOR_OPSENTEXPIRES,
                                    CONF_CONNECTOR_USERS,
                                    CONF_CONNECTOR_USERDB,
                                    CONF_CONNECTOR_USERS_FORCE,
                                    CONF_CONNECTOR_USERDB_FORCE,
                                    CONF_CONNECTOR_ACCESS,
                                    CONF_CONNECTOR_RETRYSCHEME,
                                    CONF_CONNECTOR_KEEPALIVE,
                                    CONF_CONNECTOR_PERSISTENT_INSTANCES,
                                    CONF_CONNECTOR_POLLRECEIVE,
                                    CONF_CONNECTOR_WAITFOR,
                                    CONF_CONNECTOR_WAITDELAY,
                                    CONF_CONNECTOR_WAITBEFORECONNECT,
                                    CONF_CONNECTOR_MAXFAILEDSLEEP,
                                    CONF_CONNECTOR_RETRYTIME,
                                    CONF_CONNECTOR_MAXTRIES,
                                    CONF_CONNECTOR_MAXFAILEDCONNECTS,
                                    CONF_CONNECTOR_USERNAME,
                                    CONF_CONNECTOR_PASSWORD,
                                    CONF_CONNECTOR_SYSTEM_ID,
                                    CONF_CONNECTOR_SYSTEMTYPE,
                                    CONF_CONNECTOR_AUTHNPI,
                                    CONF_CONNECTOR_AUTHTON,
                                    CONF_CONNECTOR_AUTHCODE,
                                    CONF_CONNECTOR_DOMAIN,
                                    CONF_CONNECTOR_OPS_MAXPENDING,
                                    CONF_CONNECTOR_OPS_MAXOUTSTANDING,
                                    CONF_CONNECTOR_WINDOWSIZE,
                                    CONF_CONNECTOR_OPS_MAXEXPIRED,
                                    CONF_CONNECTOR_OPS_MAXPERSESSION,
                                    CONF_CONNECTOR_LONGMESSAGE,
                                    CONF_CONNECTOR_REPLACEPREFIX,
                                    CONF_CONNECTOR_REPLACEPREFIX_IN,
                                    CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR,
                                    CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR_IN,
                                    CONF_CONNECTOR_REGEXP_MESSAGE,
                                    CONF_CONNECTOR_REGEXP_KEYWORD,
                                    CONF_CONNECTOR_REGEXP_SOURCEADDR,
                                    CONF_CONNECTOR_REGEXP_SOURCEADDR_IN,
                                    CONF_CONNECTOR_REGEXP_DESTADDR,
                                    CONF_CONNECTOR_REGEXP_DESTADDR_IN,
                                    CONF_CONNECTOR_LONGMODE,
                                    CONF_CONNECTOR_MODE,
                                    CONF_CONNECTOR_DELAYFIRSTMESSAGE,
                                    CONF_CONNECTOR_MSGDELAY,
                                    CONF_CONNECTOR_IDLETIMEOUT,
                                    CONF_CONNECTOR_THROUGHPUT,
                                    CONF_CONNECTOR_THROUGHPUT_IN,
                                    CONF_CONNECTOR_THROUGHPUT_OUT,
                                    CONF_CONNECTOR_SIMULATE,
                                    CONF_CONNECTOR_XAUTH,
                                    CONF_CONNECTOR_XAUTHUSERNAME,
                                    CONF_CONNECTOR_XAUTHPASSWORD,
                                    CONF_CONNECTOR_LOCALDOMAINS,
                                    CONF_CONNECTOR_LOCALIPS,
                                    CONF_CONNECTOR_FIRST_TRN,
                                    CONF_CONNECTOR_MASQUERADE,
                                    CONF_CONNECTOR_PLUGIN,
                                    CONF_CONNECTOR_SATPOOL_CREATE,
                                    CONF_CONNECTOR_SATPOOL_CREATE_IN,
                                    CONF_CONNECTOR_SATPOOL_LOOKUP,
                                    CONF_CONNECTOR_SATPOOL_LOOKUP_IN,
                                    CONF_CONNECTOR_MODEM_BPS,
                                    CONF_CONNECTOR_LIBRARY,
                                    CONF_CONNECTOR_LIBRARY_CONFIG,
                                    CONF_CONNECTOR_URLHANDLER,
                                    CONF_CONNECTOR_ERROR_LIMIT,
                                    CONF_CONNECTOR_MAXQUEUESIZE,
                                    CONF_CONNECTOR_MAXQUEUESIZE_SOFT,
                                    CONF_CONNECTOR_MAXQUEUESIZE_PAUSE,
                                    CONF_CONNECTOR_VALID_DESTADDR_IN,
                                    CONF_CONNECTOR_CSM,
                                    CONF_CONNECTOR_DLR_TO_SAME_IP,
                                    CONF_CONNECTOR_THROTTLE_IN,
                                    CONF_CONNECTOR_THROTTLE_OUT,
                                    CONF_CONNECTOR_STATIC};

// The keys the pass hands to the keyword table (with_table) or reads itself.
std::vector<conf_name_t> all_pass_keys(bool with_table, bool own) {
  std::vector<conf_name_t> keys;
  auto add = [&keys](conf_name_t k) {
    // A key can turn up in more than one driver row or source list; only its first place counts.
    // The result is thus in order of first appearance: own keys, then the keys of kSteps, then
    // those of the driver rows.
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  };
  if (own) {
    // Nothing derives kOwnKeys from the steps. When a step starts reading another key, it must be
    // added there by hand, or connector_pass_keys will not report it as one of the pass's own.
    for (conf_name_t k : kOwnKeys) add(k);
  }
  if (!with_table) return keys;
  for (const Step &step : kSteps) {
    if (!step.run) add(step.key);
  }
  // The keys of the rows registered when first asked that the order does not name.
  for (int i = 0; i < connector_driver_count(); i++) {
    const connector_driver_t *d = connector_driver_at(i);
    for (int k = 0; k < d->nkeywords; k++) add(d->keywords[k].key);
  }
  return keys;
}

}  // namespace

extern "C" {

const conf_name_t *connector_pass_keys(int which, int *count) {
  // The three lists are built together at the first call, whichever is asked for, and are kept for
  // the life of the process. Initialization of local statics is thread-safe in C++. Drivers
  // registered after that call are not reflected, and the returned pointer belongs to this
  // function, so callers must not free it.
  static const std::vector<conf_name_t> all = all_pass_keys(true, true);
  static const std::vector<conf_name_t> own = all_pass_keys(false, true);
  static const std::vector<conf_name_t> table = all_pass_keys(true, false);
  // A value of which that matches neither constant gets the full list.
  const std::vector<conf_name_t> &keys = which == CONNECTOR_PASS_KEYS_OWN     ? own
                                         : which == CONNECTOR_PASS_KEYS_TABLE ? table
                                                                              : all;
  if (count) *count = static_cast<int>(keys.size());
  return keys.data();
}

// Takes one section from lookup or creation to publication. Failure is reported through cr->rc,
// set to -1; success leaves rc as it was, so one bad section stays visible over a whole pass. A
// null section or cr is ignored.
void connector_createone(const char *name, conf_section_t *section, creation_t *cr) {
  if (!cr || !section) return;
  // Read without inheritance on purpose: a section that inherits from a VIRTUAL one would
  // otherwise count as virtual itself and never become a connector.
  if (dynconf3_section_get_long_value_without_inheritance(section, CONF_CONNECTOR_VIRTUAL, 0) > 0) {
    // Turning an existing connector into a virtual one only draws a warning; the connector keeps
    // its present configuration and is not removed.
    if (connector_t *existing = connector_getbyname2(name, 1)) {
      C_LOG(existing, XLOG_WARNING,
            "%s: added keyword VIRTUAL to existing connector %s is not supported\n", __func__,
            name);
    }
    return;
  }
  connector_t *c = connector_getbyname2(name, 1);
  const bool isnew = c == nullptr;
  if (isnew) c = connector_create(name);
  // Helpers such as connector_setusers and connector_settls get only the section and cr, so this
  // is how they reach the connector. Both ways out below set it back to null, so it does not point
  // at a connector after its section is done.
  cr->connector = c;
  Section x{section, cr, c, connector_conf_begin(c), isnew};
  // Held for the section: the values a pass carries over and the listening address come from it.
  void *published = nullptr;
  // A new connector has no published configuration, so nothing is held and x.old stays null. For
  // an existing one the reference keeps the old configuration alive until refobj_release below,
  // even if it is replaced meanwhile.
  refobj_t *held = isnew ? nullptr : refcounter_get(c->conf, &published);
  x.old = static_cast<const connectorconf_t *>(published);

  // Leaf locks of their own, so before the flag lock: the log's and the hold time's.
  const bool log_ok = set_log_files(x);
  connector_set_holduntil(c, timeval{0, 0});
  mutex_lock(c->flaglock);
  // Paired with connector_flags_pass_end, both under the flag lock. No return may be added between
  // them, or the pass would stay open and the lock held.
  connector_flags_pass_begin(c);
  reset(x);
  // A refusal from the log step skips all the others, but reset has already put the flag words
  // back to their defaults by then.
  bool ok = log_ok && apply(x);
  if (ok) {
    // The handlers go in only after the last step has succeeded. The connector takes the list over
    // whatever the result, so the pointer is cleared before the result is checked; otherwise the
    // pbuf_free below would free it a second time.
    const int installed = connector_set_pluginconfigs(c, &c->urlhandlers, x.handlers);
    x.handlers = nullptr;  // taken over
    ok = installed == 0;
  }
  // A value of -1 means that the total is worked out from the parts, once LONGMESSAGE and
  // MESSAGELENGTH have both been applied. With 4 parts of 160 it becomes 640. With 4 parts of
  // 2147483647 the product is 8589934588, which is stored as INT32_MAX.
  if (ok && x.cf->maxmessagelength == -1) {
    // Outgoing web connectors take 2147483647 characters a part: the product needs 64 bits.
    const int64_t total = static_cast<int64_t>(x.cf->longmessage) * x.cf->messagelength;
    x.cf->maxmessagelength = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
  }
  connector_flags_pass_end(c);
  mutex_unlock(c->flaglock);
  // Frees a handler list that was parsed but not installed because a later step refused the
  // section. After an installation the pointer is already null.
  pbuf_free(x.handlers);
  refobj_release(held);

  if (!ok) {
    cr->rc = -1;
    C_LOG(c, XLOG_WARNING, "%s: removing incorrect connector `%s'\n", __func__, name);
    cr->connector = nullptr;
    // A refused new connector has not been passed to connector_add yet, so it can simply be freed.
    // An existing one may be in use and stays, with the new configuration published as far as it
    // got; its flag words were changed in place already.
    if (isnew) {
      connector_free(c);
    } else {
      // What the section set up to the failing key stays.
      connector_conf_publish(c);
    }
    return;
  }
  // Published before connector_add, so that a new connector has its configuration and its stored
  // state by the time others can find it by name.
  connector_conf_publish(c);
  if (isnew) {
    connectorstate_load(c);
    connector_add(c);
  } else {
    connector_resetretry(c);
  }
  cr->connector = nullptr;
}

}  // extern "C"
