/*
 * Settles which value wins when the connector's configuration, the entry, the PDU and the
 * logged-in user may offer different ones for a validity period, a TON or an NPI.
 * connector_checkvp passes the forced value through cc_get_inbound_vp and stores the result on the
 * entry, where connector_get_vp later reads and caps it. The TON and NPI getters share getaddr and
 * the setters share choose, so a change of precedence there affects both fields. Address values
 * use -1 for unset, while an absent message validity is INT_MIN. The remaining functions supply
 * printable names and a credit check that logs refusals.
 */
#include "connector/connectorvalidity.h"

#include <climits>
#include <cstring>
#include <string>

#include "connector/connectorlog.h"
#include "connector/connectorpriv.h"
#include "connector/connectortype.h"
#include "connector/sessionuser.h"
#include "foundation/mutex.h"
#include "foundation/protocol.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/accesstype.h"

using kyt::connector::name_of;

namespace {

constexpr int kForced = 1, kDefault = 0;

// The keyword of the TON or NPI of an address.
int ton_key(int which) { return which ? DORV_KEY_DESTADDRTON : DORV_KEY_SOURCEADDRTON; }
int npi_key(int which) { return which ? DORV_KEY_DESTADDRNPI : DORV_KEY_SOURCEADDRNPI; }

// Both selectors index the addressinfo array directly, so they must pass this test before cell()
// or choose() runs; neither checks them itself.
bool valid_selectors(int which, int direction) {
  return (which == 0 || which == 1) && (direction == 0 || direction == 1);
}

const addressinfo_t &cell(const connectorconf_t *cf, int kind, int which, int direction) {
  return cf->addressinfo[kind][which][direction];
}

// TON and NPI share one rule; `npi` picks the field, the entry's keyword and the automatic value.
int getaddr(const connector_t *c, const QE *qe, int which, int direction, const char *address,
            bool npi) {
  if (!valid_selectors(which, direction)) return -1;
  const connectorconf_t *cf = connector_conf(c);
  auto field = [npi](const addressinfo_t &a) { return npi ? a.npi : a.ton; };
  // Only -1 means unset: a forced 0 is a real value and overrides the entry's own.
  if (cf && field(cell(cf, kForced, which, direction)) != -1) {
    return field(cell(cf, kForced, which, direction));
  }
  const int own = qe_option_getint(qe, npi ? npi_key(which) : ton_key(which), -1);
  if (own != -1) return own;
  // Without a configuration the entry's own value still counts, but the automatic and default
  // steps have nothing to read.
  if (!cf) return -1;
  const bool automatic =
      connector_getflags(const_cast<connector_t *>(c), 0) & CONNECTOR_FLAG_AUTOMATICTONNPI;
  // This step is final: its table value is returned even when it is -1, without falling back to
  // the default. The direction plays no part in it.
  if (which == CONNECTOR_ADDR_SOURCE && automatic && address) {
    // The table holds TON and NPI side by side, so `pair` is the index of a TON and the NPI
    // follows it. Source "12345" is a short code: TON at 0, NPI at 1. Source "123456" is neither
    // short nor alphanumeric: TON at 4, NPI at 5.
    int pair = 4;  // other numbers
    switch (connector_automatictype(address, -1)) {
      case CONNECTOR_ADDRTYPE_SHORTCODE:
        pair = 0;
        break;
      case CONNECTOR_ADDRTYPE_ALPHANUMERIC:
        pair = 2;
        break;
      default:
        break;
    }
    return cf->tonnpi_values[pair + (npi ? 1 : 0)];
  }
  return field(cell(cf, kDefault, which, direction));
}

// The value to store: forced, else given, else default; -1 when none.
int choose(const connector_t *c, int which, int direction, int value, bool npi, int *forced,
           int *dflt) {
  const connectorconf_t *cf = connector_conf(c);
  *forced = *dflt = -1;
  if (cf) {
    *forced =
        npi ? cell(cf, kForced, which, direction).npi : cell(cf, kForced, which, direction).ton;
    *dflt =
        npi ? cell(cf, kDefault, which, direction).npi : cell(cf, kDefault, which, direction).ton;
  }
  // With forced -1, value 1 and default 5 the result is 1; with value -1 it is 5.
  if (*forced != -1) return *forced;
  if (value != -1) return value;
  return *dflt;
}

}  // namespace

extern "C" {

const char *cc_get_inbound_vp(connectorchild_t *cc, int message_vp, int *vp) {
  int value = vp ? *vp : -1;
  if (value >= 0) return "forced";
  const char *source = nullptr;
  // A negative message validity other than INT_MIN still counts as given, so the connector's
  // default is not consulted for it.
  if (message_vp != INT_MIN) {
    value = message_vp;
    source = "message";
  } else {
    const int dflt = connector_option_getint(cc ? cc->connector : nullptr, DORV_KEY_VP, -1);
    if (dflt >= 0) {
      value = dflt;
      source = "default";
    }
  }
  int user_min = 0, user_max = 0;
  if (cc) {
    const kyt::connector::SessionUser &u = kyt::connector::session_user(cc);
    user_min = u.min_vp;
    user_max = u.max_vp;
  }
  // A value still at -1 is also below the minimum, so a user minimum of 60 yields 60 even when
  // nothing else gave a validity. The maximum is applied second and wins a conflict: value 10 with
  // minimum 100 and maximum 50 becomes 100, then 50.
  if (user_min > 0 && value < user_min) {
    value = user_min;
    source = "user min";
  }
  if (user_max > 0 && value > user_max) {
    value = user_max;
    source = "user max";
  }
  if (vp) *vp = value;
  return source;
}

void connector_checkvp(connectorchild_t *cc, QE *qe, int message_vp) {
  if (!cc || !qe) return;
  const int forced = connector_foption_getint(cc->connector, DORV_KEY_VP, -1);
  // Must come before cc_get_inbound_vp, which takes every negative start as "not forced" and would
  // go on to the message's validity.
  if (forced == -2) {
    CC_LOG(cc, XLOG_DEBUG, "%s: %s Clearing the VP\n", __func__, name_of(cc));
    qe_option_delete(qe, DORV_KEY_VP);
    return;
  }
  int vp = forced;
  const char *source = cc_get_inbound_vp(cc, message_vp, &vp);
  // The entry keeps whatever VP it already had.
  if (vp < 0 || !source) return;
  CC_LOG(cc, XLOG_DEBUG, "%s: %s Using %s vp = %d\n", __func__, name_of(cc), source, vp);
  qe_option_replaceint(qe, DORV_KEY_VP, vp);
}

int connector_get_vp(const connector_t *c, const QE *qe) {
  const int vp = qe_option_getint(qe, DORV_KEY_VP, INT_MIN);
  if (vp == INT_MIN) return INT_MIN;
  const connectorconf_t *cf = connector_conf(c);
  // A max_vp of 0 is a real cap, a negative one means no cap: with max_vp 60 an entry's 1440 is
  // sent as 60.
  return cf && cf->max_vp >= 0 && vp > cf->max_vp ? cf->max_vp : vp;
}

int connector_automatictype(const char *address, int len) {
  // With an explicit length the address needs no terminating NUL. An empty or NULL address skips
  // the loop and ends up as a short code.
  const size_t n = !address ? 0 : len < 0 ? std::strlen(address) : static_cast<size_t>(len);
  for (size_t i = 0; i < n; i++) {
    const char ch = address[i];
    if ((ch < '0' || ch > '9') && ch != '+') return CONNECTOR_ADDRTYPE_ALPHANUMERIC;
  }
  // A "+" counts towards the length: "12345" is a short code, "+12345" is not.
  return n < 6 ? CONNECTOR_ADDRTYPE_SHORTCODE : CONNECTOR_ADDRTYPE_OTHER;
}

int connector_getaddrton(const connector_t *c, const QE *qe, int which, int direction,
                         const char *address) {
  return getaddr(c, qe, which, direction, address, false);
}

int connector_getaddrnpi(const connector_t *c, const QE *qe, int which, int direction,
                         const char *address) {
  return getaddr(c, qe, which, direction, address, true);
}

void connector_setaddrton(const connector_t *c, QE *qe, int which, int direction, int value) {
  if (!qe || !valid_selectors(which, direction)) return;
  int forced, dflt;
  const int newval = choose(c, which, direction, value, false, &forced, &dflt);
  C_LOG(c, XLOG_DEBUG, "%s: %s %s %s force=%d default=%d val=%d -> newval=%d\n", __func__,
        name_of(c), which ? "destination" : "source", direction ? "out" : "in", forced, dflt, value,
        newval);
  // When nothing is set, a TON already on the entry stays; it is not deleted.
  if (newval != -1) qe_option_replaceint(qe, ton_key(which), newval);
}

void connector_setaddrnpi(const connector_t *c, QE *qe, int which, int direction, int value) {
  if (!qe || !valid_selectors(which, direction)) return;
  int forced, dflt;
  const int newval = choose(c, which, direction, value, true, &forced, &dflt);
  if (newval != -1) qe_option_replaceint(qe, npi_key(which), newval);
}

const char *connector_getstatestr(int state) {
  switch (state) {
    case OVKTHREADSTATE_CONNECTED:
      return "CONN";
    case OVKTHREADSTATE_IDLE:
      return "IDLE";
    case OVKTHREADSTATE_ERROR:
      return "ERROR";
    case OVKTHREADSTATE_DEAD:
      return "DEAD";
    case OVKTHREADSTATE_BOUND:
      return "BOUND";
    default:
      return "";
  }
}

const char *connector_getprotocolstr(int protocol) { return protocol_name(protocol); }

const char *connector_gettypestr(int type) {
  switch (type) {
    case CONNECTOR_TYPE_INCOMING:
      return "IN";
    case CONNECTOR_TYPE_OUTGOING:
      return "OUT";
    default:
      return "UNK";
  }
}

int cc_check_credits(connectorchild_t *cc) {
  if (!cc) return 0;
  const int code = access_checkcredit_for_pdus(cc, 1, nullptr);
  if (code == 0) return 0;
  std::string user;
  {
    // The name is copied under its lock, so the log call below runs without holding `userlock` and
    // does not depend on the pointer staying valid.
    kyt::MutexLock guard(cc->userlock);
    if (cc->username) user = cc->username;
  }
  connector_log(XLOG_INFO, CONNECTOR_EVENT_RECEIVE, cc, logdata_create2(0, code, user.c_str()));
  return code;
}

}  // extern "C"
