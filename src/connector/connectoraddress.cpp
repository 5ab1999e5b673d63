/*
 * Rewrites and vets the source and destination addresses of messages on their way in and out of a
 * connector. On the way in, connector_setaddresses records the received texts, formats and checks
 * source and then destination, and stores the results on the queue entry. On the way out,
 * connector_getaddresses reads the stored addresses and leaves what is to be sent in the caller's
 * buffers. Both directions share connector_formataddr, which edits one buffer in place in a fixed
 * order of steps, and connector_check_address, which runs on the rewritten text.
 */
#include "connector/connectoraddress.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <string>
#include <string_view>

#include "connector/connectorlog.h"
#include "connector/connectorpriv.h"
#include "connector/connectortype.h"
#include "connector/driver.h"
#include "connector/failure.h"
#include "connector/masquerade.h"
#include "connector/security.h"
#include "connector/sessionuser.h"
#include "connector/sublist.h"
#include "foundation/log.h"
#include "foundation/matcher.h"
#include "foundation/mutex.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "policy/accesstype.h"
#include "policy/satpriv.h"

using kyt::connector::name_of;

namespace {

// Addresses are short: these stay on the stack.
using Address = kyt::StackVbuf<64>;

// Slots of connectorconf_t.addressinfo.
constexpr int kDefault = 0, kForced = 1;
// These index the second dimension of addressinfo, and the direction constants the third, so their
// values must match how the configuration fills that array.
constexpr int kSource = 0, kDest = 1;
constexpr int kIn = 0, kOut = 1;

// NULL stands for a slot that is not configured; connector_formataddr then skips that forced or
// default value.
const char *slot(const connectorconf_t *cf, int kind, int which, int direction) {
  return cf->addressinfo[kind][which][direction].address;
}

bool starts_with(const vbuf_t *address, std::string_view prefix) {
  return kyt::view(address).starts_with(prefix);
}

// The text of the connector's default option `key`, or NULL when it has none (or key is -1).
const char *option_text(const connector_t *c, int key, int *len) {
  *len = 0;
  // Callers pass -1 to switch a prefix step off, so the key must be tested before the lookup.
  return key < 0 ? nullptr : connector_option_get2(c, key, len);
}

// Adapter for list_foreach. Every rule edits the same buffer, so a later rule sees what an earlier
// one produced.
int replace_one(void *item, void *arg) {
  connector_replace_prefix(static_cast<const replace_t *>(item), static_cast<vbuf_t *>(arg));
  return 0;
}

struct MatchDataFree {
  void operator()(pcre2_match_data *md) const { pcre2_match_data_free(md); }
};

// Whether the destination matches VALID_DESTADDR_IN, anchored at its start. One match record per
// thread: the check runs for every received message.
bool valid_destination(const void *regexp, const vbuf_t *destination) {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> md(
      pcre2_match_data_create(1, nullptr));
  // The length is passed explicitly, so the match does not depend on a terminating zero. Only the
  // start is anchored: a pattern of 49 accepts 49123.
  const int rc = pcre2_match(static_cast<const pcre2_code *>(regexp),
                             reinterpret_cast<PCRE2_SPTR>(vbuf_notnull(destination)),
                             destination->len, 0, PCRE2_ANCHORED, md.get(),
                             static_cast<pcre2_match_context *>(matcher_match_context()));
  xlog(XLOG_DEBUG2, "%s: pcre2_match returned %d\n", "connector_formatdest", rc);
  // Zero also counts as a match: PCRE2 returns it when a pattern captures more groups than the
  // single-pair match record can hold. Negative values cover both no match and matching errors,
  // and both reject the address.
  return rc >= 0;
}

// Used for outgoing messages after formatting has left the destination empty. A normal message
// passes only with subtype 131; a missing subtype reads as 0 and therefore needs a destination.
bool may_go_without_destination(const QE *qe, int msgtype) {
  switch (msgtype) {
    case DORV_MSGTYPE_QUERY:
    case DORV_MSGTYPE_DELETE:
    case DORV_MSGTYPE_MODIFY:
    case DORV_MSGTYPE_LOGIN:
      return true;
    case DORV_MSGTYPE_NORMAL:
      return qe_option_getint(qe, DORV_KEY_MSGSUBTYPE, 0) == 131;
    default:
      return false;
  }
}

void set_from_option(vbuf_t *b, const QE *qe, int key) {
  int len = 0;
  const char *text = qe_option_get2(qe, key, &len);
  // The buffer belongs to the caller and may hold earlier text, so it is reset before the option
  // is appended.
  vbuf_init(b);
  vbuf_append2(b, text, len);
}

}  // namespace

extern "C" {

// An empty oldstr matches every address, so newstr is simply put in front. Otherwise the rule
// applies only when the address begins with oldstr: with oldstr 00 and newstr +, 0049123 becomes
// +49123, while 49123 stays as it is.
void connector_replace_prefix(const replace_t *r, vbuf_t *address) {
  if (!r || !address) return;
  if (r->oldstr.len == 0) {
    vbuf_insertbuf(address, &r->newstr);
  } else if (starts_with(address, kyt::view(r->oldstr))) {
    vbuf_replacehead(address, static_cast<int>(r->oldstr.len), &r->newstr);
  }
}

// The order of steps matters, since each one works on the result of the one before: forced or
// default value, email cut, prefix removal, required prefix, replacement rules, substitutions. A
// forced value wins over whatever was received, while the default only fills an empty address.
void connector_formataddr(const connector_t *c, int msgtype, const char *forced, const char *dflt,
                          vbuf_t *address, int removeopt, list_t *replacements, int requireopt,
                          const struct sublist_s *substitutions) {
  if (!address) return;
  if (forced) {
    vbuf_init(address);
    vbuf_append(address, forced);
  } else if (address->len == 0 && dflt) {
    vbuf_append(address, dflt);
  }
  // An address still empty here stays empty; without this return, a required prefix or a rule with
  // an empty oldstr would turn it into a bare prefix.
  if (address->len == 0) return;
  // A copy is needed because the buffer is edited in place. It is taken after the forced or
  // default value went in, so the log line below reports only the later rewriting.
  const Address before(kyt::view(address));
  const connectorconf_t *cf = connector_conf(c);
  if (msgtype == DORV_MSGTYPE_EMAIL && cf && cf->default_msgtype == DORV_MSGTYPE_NORMAL) {
    vbuf_cuton(address, '@');
  }
  int len = 0;
  if (const char *remove = option_text(c, removeopt, &len);
      remove && starts_with(address, std::string_view(remove, static_cast<size_t>(len)))) {
    vbuf_truncatehead(address, len);
  }
  // Testing after the removal keeps the prefix from being doubled. With 00 to remove and 49 to
  // require, 0049123 becomes 49123 and is left alone, while 00123 becomes 123 and then 49123.
  if (const char *require = option_text(c, requireopt, &len);
      require && !starts_with(address, std::string_view(require, static_cast<size_t>(len)))) {
    vbuf_insert2(address, require, len);
  }
  if (replacements) list_foreach(replacements, replace_one, address);
  if (substitutions) {
    Address out;
    // The result goes to a separate buffer because the address is still being read as input.
    // Unless the return value is positive, the address keeps its text.
    if (sublist_exec(substitutions, address->ptr, static_cast<int>(address->len), out.get()) > 0) {
      vbuf_init(address);
      vbuf_appendbuf(address, out.get());
    }
  }
  if (before.view() != kyt::view(address)) {
    C_LOG(c, XLOG_DEBUG, "%s: %s Rewrote `%s' -> `%s'\n", __func__, name_of(c),
          kyt::LogText(before.view()).c_str(), kyt::LogText(address).c_str());
  }
}

// Callers here pass usertype 0 for a source and 1 for a destination, and turn the -1 into their
// own error code. A refusal is also logged as a reject event, with the peer's IP added when it is
// known.
int connector_check_address(connectorchild_t *cc, const char *address, int usertype) {
  if (security_docheck(cc, address, usertype) == ACL_ACCESS_OK) return 0;
  // The event line escapes what came from the peer.
  std::string reason = address ? address : "";
  {
    // The lock covers both the test and the copying of remoteip; it is released before the event
    // is logged.
    kyt::MutexLock guard(cc->userlock);
    if (cc->remoteip && *cc->remoteip) reason += std::string(" ") + cc->remoteip;
  }
  connector_log(XLOG_WARNING, CONNECTOR_EVENT_REJECT, cc, logdata_create2(0, 3, reason.c_str()));
  return -1;
}

// A source forced by the session's user takes precedence over the one forced by the connector.
// *forced is set to 1 only for a non-empty forced value and is never cleared, so the caller must
// initialise it.
int connector_formatsource(connectorchild_t *cc, vbuf_t *source, int msgtype, int *forced) {
  if (!cc || !source) return CONNECTOR_ADDRESS_OK;
  const connector_t *c = cc->connector;
  const connectorconf_t *cf = connector_conf(c);
  {
    const kyt::connector::SessionUser &u = kyt::connector::session_user(cc);
    const bool by_user = !u.forcesourceaddr.empty();
    const char *value = by_user ? u.forcesourceaddr.c_str() : slot(cf, kForced, kSource, kIn);
    if (forced && value && *value) *forced = 1;
    connector_formataddr(c, msgtype, value, slot(cf, kDefault, kSource, kIn), source, -1,
                         cf->replacements_source_in, -1, cf->regexp_sourceaddr_in);
    kyt::connector::session_user_validate_source(u, source);
  }
  if (connector_check_address(cc, vbuf_notnull(source), 0) != 0) {
    return CONNECTOR_ADDRESS_BAD_SOURCE;
  }
  return CONNECTOR_ADDRESS_OK;
}

int connector_formatdest(connectorchild_t *cc, vbuf_t *destination, int msgtype) {
  if (!cc || !destination) return CONNECTOR_ADDRESS_OK;
  const connector_t *c = cc->connector;
  const connectorconf_t *cf = connector_conf(c);
  // Unmasking comes first so that the rules, the pattern and the access check below work on the
  // unmasked address. The opposite step, qe_masq, ends connector_getaddresses.
  qe_unmasq(c, destination);
  // Received destinations have no default value, and the two -1 keys turn off prefix removal and
  // the required prefix, which apply to outgoing addresses only.
  connector_formataddr(c, msgtype, slot(cf, kForced, kDest, kIn), nullptr, destination, -1,
                       cf->replacements_in, -1, cf->regexp_destaddr_in);
  if (cf->valid_destaddr_in && !valid_destination(cf->valid_destaddr_in, destination)) {
    return CONNECTOR_ADDRESS_BAD_DEST;
  }
  // This is narrower than the outgoing rule in may_go_without_destination: here only queries and
  // deletes may lack a destination.
  if (msgtype != DORV_MSGTYPE_QUERY && msgtype != DORV_MSGTYPE_DELETE && destination->len == 0) {
    return CONNECTOR_ADDRESS_BAD_DEST;
  }
  if (failure_blocked(destination) ||
      connector_check_address(cc, vbuf_notnull(destination), 1) != 0) {
    return CONNECTOR_ADDRESS_BAD_DEST;
  }
  return CONNECTOR_ADDRESS_OK;
}

// A non-zero result from either satellite step is returned at once, before the address options on
// the entry are touched.
int connector_setformattedaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source,
                                    vbuf_t *destination) {
  if (int rc = sat_restore(cc, qe, 1, source, destination); rc != 0) return rc;
  if (int rc = sat_create(cc, qe, 1, source, destination); rc != 0) return rc;
  for (auto [key, address] :
       {std::pair{DORV_KEY_SOURCEADDR, source}, std::pair{DORV_KEY_DESTADDR, destination}}) {
    // Deleting first means that an empty or NULL address ends up with no option at all instead of
    // keeping the old value.
    qe_option_delete(qe, key);
    if (address && address->len > 0) {
      qe_option_add2(qe, key, address->ptr, static_cast<int>(address->len));
    }
  }
  CC_LOG(cc, XLOG_DEBUG, "%s: %s saving source `%s' dest `%s'\n", __func__, name_of(cc),
         kyt::LogText(source).c_str(), kyt::LogText(destination).c_str());
  return CONNECTOR_ADDRESS_OK;
}

int connector_setaddresses(connectorchild_t *cc, QE *qe, const char *source,
                           const char *destination, int *forced) {
  Address s(source ? source : ""), d(destination ? destination : "");
  // The received texts are saved before any formatting, so they remain on the entry even when an
  // address is rejected below.
  if (!s.empty()) qe_option_replace2(qe, DORV_KEY_ORIGSOURCEADDR, s.data(), s.len());
  if (!d.empty()) qe_option_replace2(qe, DORV_KEY_ORIGDESTADDR, d.data(), d.len());
  const int msgtype = qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL);
  // The source is handled first, so when both addresses are bad the caller gets the source's
  // error.
  if (int rc = connector_formatsource(cc, s.get(), msgtype, forced); rc != 0) return rc;
  if (int rc = connector_formatdest(cc, d.get(), msgtype); rc != 0) return rc;
  return connector_setformattedaddresses(cc, qe, s.get(), d.get());
}

// A NULL source asks for the destination alone: the satellite steps and all source formatting,
// checking and masking are then skipped.
int connector_getaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *destination) {
  if (!cc || !destination) return CONNECTOR_ADDRESS_OK;
  const connector_t *c = cc->connector;
  const connectorconf_t *cf = connector_conf(c);
  // The MMS destination is used only if the driver declares the capability and the entry carries
  // that option; otherwise the ordinary destination is read.
  const bool mms = (connector_caps(c) & CONNECTOR_DRIVER_MMS_DESTINATION) &&
                   qe_option_get(qe, DORV_KEY_MMSDESTADDR);
  set_from_option(destination, qe, mms ? DORV_KEY_MMSDESTADDR : DORV_KEY_DESTADDR);
  if (source) set_from_option(source, qe, DORV_KEY_SOURCEADDR);
  CC_LOG(cc, XLOG_DEBUG, "%s: %s preparing source `%s' dest `%s'\n", __func__, name_of(cc),
         kyt::LogText(source).c_str(), kyt::LogText(destination).c_str());
  if (source) {
    sat_restore(cc, qe, 0, source, destination);
    if (int rc = sat_create(cc, qe, 0, source, destination); rc != 0) return rc;
  }
  const int msgtype = qe_option_getint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_NORMAL);
  connector_formataddr(c, msgtype, slot(cf, kForced, kDest, kOut), nullptr, destination,
                       DORV_KEY_REMOVEPREFIX, cf->replacements, DORV_KEY_REQUIREPREFIX,
                       cf->regexp_destaddr);
  if (destination->len == 0 && !may_go_without_destination(qe, msgtype)) {
    return CONNECTOR_ADDRESS_BAD_DEST;
  }
  if (connector_check_address(cc, vbuf_notnull(destination), 1) != 0) {
    return CONNECTOR_ADDRESS_BAD_DEST;
  }
  if (!source) return CONNECTOR_ADDRESS_OK;
  connector_formataddr(c, msgtype, slot(cf, kForced, kSource, kOut),
                       slot(cf, kDefault, kSource, kOut), source, DORV_KEY_REMOVEPREFIX_SOURCEADDR,
                       cf->replacements_source, DORV_KEY_REQUIREPREFIX_SOURCEADDR,
                       cf->regexp_sourceaddr);
  if (connector_check_address(cc, vbuf_notnull(source), 0) != 0) {
    return CONNECTOR_ADDRESS_BAD_SOURCE;
  }
  // Masking is last, so the rewriting rules and the access check have already seen the real
  // source.
  qe_masq(c, source);
  return CONNECTOR_ADDRESS_OK;
}

}  // extern "C"
