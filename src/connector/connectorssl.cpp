// Transport security and logins of a CONNECTOR section.
#include "connector/connectorssl.h"

#include <cstdlib>
#include <string>

#include <kyt/memory.h>
#include "connector/connectorpriv.h"
#include "connector/connectorsection.h"
#include "connector/connectortype.h"
#include "connector/driver.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/ssl.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "policy/accesstype.h"

namespace {

using kyt::connector::editable;
using kyt::connector::name_of;
using kyt::connector::section_text;
using kyt::connector::set_text;

// Any other type counts as outgoing in the functions below.
bool incoming(const connector_t *c) { return c->type == CONNECTOR_TYPE_INCOMING; }

// A check marked verify: a refusal in verification mode only.
int verify(creation_t *cr) { return cr->test ? -1 : 0; }

// TLS as a number (automatic base), else ALLOW 1, FORCE 2, anything else 0.
int tls_value(const std::string &text) {
  char *end = nullptr;
  // Base 0 lets strtol read decimal, 0x and leading-zero octal forms. The number counts only if it
  // uses up the whole text: "0x2" gives 2, while "2x" goes on to the words and ends as 0, which
  // connector_settls refuses.
  const long v = std::strtol(text.c_str(), &end, 0);
  if (!text.empty() && end && *end == '\0') return static_cast<int>(v);
  if (text == "ALLOW") return 1;
  if (text == "FORCE") return 2;
  return 0;
}

// Presence is all that is tested: an option stored with an empty value counts as set.
bool has_option(const connector_t *c, int key) { return connector_option_get(c, key) != nullptr; }

// INSTANCES 0: the connector stays configured and runs nothing until a pass enables it.
void disable(connector_t *c) { c->instances = 0; }

// The protocol's login rule at `step`: 0 fine, 1 a failed check, -1 a refusal.
int login_rule(creation_t *cr, connector_t *c, connectorconf_t *cf, int step) {
  // A driver without a logins hook, or a connector without a driver, has no rule of its own and
  // passes each step.
  return c->driver && c->driver->logins ? c->driver->logins(cr, c, cf, step) : 0;
}

}  // namespace

extern "C" {

// Decides whether the connector uses TLS, then builds cf->sslinfo for it. *wants_tls works both
// ways: a nonzero value on entry already asks for TLS, and the outcome is written back. Nothing
// here turns a request off again, so SSL 0 does not cancel one made by a mail port or by TLS.
int connector_settls(conf_section_t *section, creation_t *cr, int *wants_tls) {
  connector_t *c = cr ? cr->connector : nullptr;
  if (!c) return -1;
  connectorconf_t *cf = editable(c);
  int wanted = wants_tls && *wants_tls;
  // Port flag 465 only asks for TLS and leaves cf->tls alone; 587 also sets cf->tls to 1, the
  // value of ALLOW. Both come before the TLS option is read, so an explicit TLS FORCE replaces
  // that 1 with 2.
  if (c->flags3 & CONNECTOR_FLAG3_MAILPORT_465) wanted = 1;
  if (c->flags3 & CONNECTOR_FLAG3_MAILPORT_587) {
    cf->tls = 1;
    wanted = 1;
  }
  std::string text;
  if (section_text(section, CONF_CONNECTOR_TLS, &text) &&
      connector_valid_option(cr, CONF_CONNECTOR_TLS, "TLS", CONNECTOR_OPTION_BOTH,
                             CONNECTOR_NEED_LISTED)) {
    const int tls = tls_value(text);
    // TLS has no off value: 0, or a word that tls_value turns into 0, refuses the connector
    // whether or not cr->test is set. *wants_tls is left as it was.
    if (tls != 1 && tls != 2) {
      C_LOG(c, XLOG_ERROR, "%s: %s TLS type `%s' invalid\n", __func__, name_of(c), text.c_str());
      return -1;
    }
    cf->tls = tls;
    wanted = 1;
  }
  if (dynconf3_section_get_long_value(section, CONF_CONNECTOR_SSL, 0) > 0) wanted = 1;

  std::string keyfile, password, cafile;
  const bool own_keyfile =
      section_text(section, CONF_CONNECTOR_SSL_KEYFILE, &keyfile) && !keyfile.empty();
  // The right side runs only when the section has no password: the comma expression first copies
  // the default from the creation record, then tests whether it is empty.
  const bool has_password = section_text(section, CONF_CONNECTOR_SSL_PASSWORD, &password) ||
                            (password = kyt::view(&cr->ssl_password), !password.empty());
  section_text(section, CONF_CONNECTOR_SSL_CAFILE, &cafile);
  // The pass phrase is a secret: only whether there is one is shown.
  C_LOG(c, XLOG_DEBUG2, "%s: using keyfile `%s' and password `%s'\n", __func__, keyfile.c_str(),
        has_password && !password.empty() ? "(set)" : "(none)");
  // Written before the key file checks, so the caller gets the answer even when one of them fails
  // below.
  if (wants_tls) *wants_tls = wanted;
  // A key file of the section's own is enough to build the SSL setup, although *wants_tls then
  // still says 0. The default key file is filled in only after this test; otherwise that default
  // alone would start SSL on connectors that never asked for it.
  if (!wanted && !own_keyfile) return 0;

  if (!own_keyfile) keyfile = kyt::view(&cr->ssl_keyfile);
  // Only the incoming side must have a key file. An outgoing connector goes on without one, and
  // ssl_init gets a null pointer for it.
  if (incoming(c) && keyfile.empty()) {
    C_LOG(c, XLOG_ERROR,
          "%s: %s Can't use SSL or TLS on an incoming connector without SSL_KEYFILE\n", __func__,
          name_of(c));
    return -1;
  }
  int min_proto =
      static_cast<int>(dynconf3_section_get_long_value(section, CONF_CONNECTOR_SSL_MIN_PROTO, 0));
  // 0 stands for "not set in the section" and takes the default of the creation record.
  if (min_proto == 0) min_proto = cr->ssl_min_proto;
  // Mail exchangers rarely hold a certificate for the name they are reached by: opportunistic
  // STARTTLS to them stays unverified.
  const bool verify_server = dynconf3_section_get_long_value(section, CONF_CONNECTOR_SSL_VERIFY, 1);
  // The MX flag wins over the option: SSL_VERIFY 1 gives no_verify 0 on an ordinary connector but
  // 1 on one with CONNECTOR_FLAG_MX.
  const int no_verify = !verify_server || (c->flags & CONNECTOR_FLAG_MX) ? 1 : 0;
  // The previous setup is released before its pointer is overwritten. When ssl_init then fails,
  // the old one is already gone and cf->sslinfo is null.
  sslinfo_free(cf->sslinfo);
  cf->sslinfo = ssl_init(keyfile.empty() ? nullptr : keyfile.c_str(),
                         password.empty() ? nullptr : password.c_str(),
                         cafile.empty() ? nullptr : cafile.c_str(), min_proto, no_verify);
  if (!cf->sslinfo) {
    C_LOG(c, XLOG_ERROR, "%s: SSL configuration was not ok, skipping %s\n", __func__, name_of(c));
    return -1;
  }
  return 0;
}

// The caller must hold c->flaglock: two of the paths below release it for a while and take it
// again, and every return leaves it held. Other threads may get at the connector during that gap.
int connector_setusers(conf_section_t *section, creation_t *cr) {
  connector_t *c = cr ? cr->connector : nullptr;
  if (!c) return -1;
  if (!incoming(c)) return 0;
  std::string users, userdb, forced;
  bool has_users = section_text(section, CONF_CONNECTOR_USERS, &users) && !users.empty();
  bool has_db = section_text(section, CONF_CONNECTOR_USERDB, &userdb) && !userdb.empty();
  // The forced forms replace both; a forced profile wins over a forced file.
  if (section_text(section, CONF_CONNECTOR_USERDB_FORCE, &forced) && !forced.empty()) {
    // A forced value also clears the other kind's flag, so the conflict check below can only fire
    // when plain USERS and plain USERDB are both set.
    userdb = forced;
    has_db = true;
    has_users = false;
  } else if (section_text(section, CONF_CONNECTOR_USERS_FORCE, &forced) && !forced.empty()) {
    users = forced;
    has_users = true;
    has_db = false;
  }
  if (has_users && has_db) {
    C_LOG(c, XLOG_ERROR, "%s: Can't use both USERS and USERDB in connector <%s>\n", __func__,
          name_of(c));
    return -1;
  }
  if (has_users) {
    // Loading takes the users' own locks, which never nest inside the connector's.
    mutex_unlock(c->flaglock);
    const int rc = accessuser_load(c, users.c_str());
    mutex_lock(c->flaglock);
    if (rc != 0) {
      C_LOG(c, XLOG_ERROR, "%s: Errors when loading the users file %s for connector %s\n", __func__,
            users.c_str(), name_of(c));
      // A users file that fails to load refuses the connector only when cr->test is set. Otherwise
      // the error is logged and setup goes on, with has_users still true.
      if (verify(cr) != 0) return -1;
    }
  } else if (has_db) {
    connector_set_userdb(c, userdb.c_str());
  } else {
    // Users of an earlier configuration are no users of this one. Their sessions' records take
    // the users' own locks, which never nest inside the connector's.
    mutex_unlock(c->flaglock);
    connector_unset_users(c);
    mutex_lock(c->flaglock);
  }

  // Fetched only after the lock is held again, so no configuration pointer is carried across the
  // unlocked stretch.
  connectorconf_t *cf = editable(c);
  pbuf_t *values = kyt::connector::section_values(section, CONF_CONNECTOR_ACCESS);
  // The access list is replaced as a whole, and only when the section has ACCESS values; without
  // any, cf->aah stays as it is.
  if (pbuf_size(values) > 0) {
    pbuf_free_ptr(&cf->aah);
    ipaccess_parse_vbufs(values, &cf->aah);
  }
  pbuf_free(values);
  // Running without users is allowed and still returns 0. The access list only decides the log
  // level: information when there is one, a warning when there is none.
  if (!has_users && !has_db) {
    if (cf->aah) {
      C_LOG(c, XLOG_INFO,
            "%s: Connector %s has neither USERS nor USERDB set, access does not require "
            "authentication.\n",
            __func__, name_of(c));
    } else {
      C_LOG(c, XLOG_WARNING,
            "%s: Connector %s has neither USERS nor USERDB set, access does not require "
            "authentication. Consider restricting access using the ACCESS option.\n",
            __func__, name_of(c));
    }
  }
  return 0;
}

int connector_setcredentials(conf_section_t *section, creation_t *cr) {
  connector_t *c = cr ? cr->connector : nullptr;
  if (!c) return -1;
  std::string text;
  // One row per option: configuration key, its name, the direction and need passed to
  // connector_valid_option, and the key it is stored under. USERNAME and SYSTEM_ID share
  // DORV_KEY_USERNAME, one marked for outgoing and the other for incoming connectors.
  const struct {
    conf_name_t key;
    const char *name;
    int inout;
    uint32_t need;
    int option;
  } keys[] = {
      {CONF_CONNECTOR_USERNAME, "USERNAME", CONNECTOR_OPTION_OUT, CONNECTOR_NEED_ANY,
       DORV_KEY_USERNAME},
      {CONF_CONNECTOR_PASSWORD, "PASSWORD", CONNECTOR_OPTION_OUT, CONNECTOR_NEED_ANY,
       DORV_KEY_PASSWORD},
      {CONF_CONNECTOR_SYSTEM_ID, "SYSTEM_ID", CONNECTOR_OPTION_IN, CONNECTOR_NEED_LISTED,
       DORV_KEY_USERNAME},
      {CONF_CONNECTOR_SYSTEMTYPE, "SYSTEMTYPE", CONNECTOR_OPTION_BOTH, CONNECTOR_NEED_ANY,
       DORV_KEY_SYSTEMTYPE},
      {CONF_CONNECTOR_AUTHNPI, "AUTHNPI", CONNECTOR_OPTION_BOTH, CONNECTOR_NEED_LISTED,
       DORV_KEY_AUTHNPI},
      {CONF_CONNECTOR_AUTHTON, "AUTHTON", CONNECTOR_OPTION_BOTH, CONNECTOR_NEED_LISTED,
       DORV_KEY_AUTHTON},
      {CONF_CONNECTOR_AUTHCODE, "AUTHCODE", CONNECTOR_OPTION_BOTH, CONNECTOR_NEED_LISTED,
       DORV_KEY_AUTHCODE},
      {CONF_CONNECTOR_DOMAIN, "DOMAIN", CONNECTOR_OPTION_BOTH, CONNECTOR_NEED_ANY, DORV_KEY_DOMAIN},
  };
  for (const auto &k : keys) {
    // An option that is absent or not valid for this connector is skipped, not treated as an
    // error; the remaining rows are still read.
    if (!section_text(section, k.key, &text) ||
        !connector_valid_option(cr, k.key, k.name, k.inout, k.need)) {
      continue;
    }
    // The protocol may refuse a user name or password it cannot send.
    const bool credential = k.key == CONF_CONNECTOR_USERNAME || k.key == CONF_CONNECTOR_PASSWORD;
    // The driver is asked before the value is stored, so a refused one never reaches the options.
    // Rows handled earlier stay stored.
    if (credential && c->driver && c->driver->credential &&
        c->driver->credential(c, k.option, text.c_str()) != 0) {
      return -1;
    }
    connector_option_add(c, k.option, text.c_str());
  }
  // Runs after the loop because the driver's rule may look at several options together. A negative
  // result always refuses; a positive one does so only when cr->test is set.
  const int rule = login_rule(cr, c, editable(c), CONNECTOR_LOGINS_READ);
  if (rule < 0 || (rule > 0 && verify(cr) != 0)) return -1;
  return 0;
}

int connector_setxauth(conf_section_t *section, creation_t *cr) {
  connector_t *c = cr ? cr->connector : nullptr;
  if (!c) return -1;
  connectorconf_t *cf = editable(c);
  std::string text;
  if (section_text(section, CONF_CONNECTOR_XAUTHUSERNAME, &text) &&
      connector_valid_option(cr, CONF_CONNECTOR_XAUTHUSERNAME, "XAUTHUSERNAME",
                             CONNECTOR_OPTION_OUT, CONNECTOR_NEED_ANY)) {
    // A colon anywhere in the name refuses the connector: "a:b" returns -1 before cf->authusername
    // is touched.
    if (text.find(':') != std::string::npos) {
      C_LOG(c, XLOG_DEBUG, "%s: Invalid character in XAUTHUSERNAME %s, connector %s\n", __func__,
            text.c_str(), name_of(c));
      return -1;
    }
    set_text(cf->authusername, text.c_str());
  }
  if (section_text(section, CONF_CONNECTOR_XAUTHPASSWORD, &text) &&
      connector_valid_option(cr, CONF_CONNECTOR_XAUTHPASSWORD, "XAUTHPASSWORD",
                             CONNECTOR_OPTION_OUT, CONNECTOR_NEED_ANY)) {
    set_text(cf->authpassword, text.c_str());
  }
  if (section_text(section, CONF_CONNECTOR_XAUTH, &text)) {
    C_LOG(c, XLOG_DEBUG2, "%s: connector `%s' got xauth `%s'\n", __func__, name_of(c),
          text.c_str());
    if (!c->driver || !c->driver->xauth) {
      C_LOG(c, XLOG_ERROR, "%s: %s Invalid xauth %s\n", __func__, name_of(c), text.c_str());
      return -1;
    }
    // The driver gets the method in a buffer, and cf->xauth is set from that same buffer
    // afterwards, so any change the driver makes to it is what gets stored.
    kyt::Vbuf method(text.c_str());
    if (c->driver->xauth(cr, c, method.get()) != 0) return -1;
    set_text(cf->xauth, vbuf_notnull(method.get()));
  } else if (login_rule(cr, c, cf, CONNECTOR_LOGINS_NO_XAUTH) < 0) {
    return -1;
  }
  // Credentials may come without a method. The field is filled in for them because
  // connector_checklogins looks at these credentials only when cf->xauth is set.
  if ((cf->authusername || cf->authpassword) && !cf->xauth) set_text(cf->xauth, "");
  return 0;
}

// Checks the logins as a whole, so it belongs after the setters above: it reads the options,
// cf->xauth and c->auh they leave behind. One of four cases applies: outgoing with XAUTH, other
// outgoing, incoming with users, incoming with XAUTH but no users. An incoming connector with
// neither passes.
int connector_checklogins(creation_t *cr) {
  connector_t *c = cr ? cr->connector : nullptr;
  if (!c) return -1;
  connectorconf_t *cf = editable(c);
  const char *name = name_of(c);
  int failed = 0;
  if (!incoming(c) && cf->xauth) {
    if (cf->authusername && !cf->authpassword) {
      C_LOG(c, XLOG_ERROR,
            "%s: Must use XAUTHPASSWORD for %s when XAUTHUSERNAME present. Connector disabled.\n",
            __func__, name);
      disable(c);
      failed = 1;
    }
    // This marks the check as failed without disabling the connector: the XAUTH pair is complete
    // enough to use, and PASSWORD is merely redundant.
    if (cf->authusername && has_option(c, DORV_KEY_PASSWORD)) {
      C_LOG(c, XLOG_WARNING,
            "%s: PASSWORD ignored for %s when XAUTHUSERNAME/XAUTHPASSWORD present.\n", __func__,
            name);
      failed = 1;
    }
    // Fails only when both are missing; a USERNAME or a PASSWORD alone passes this test.
    if (!cf->authusername && !has_option(c, DORV_KEY_USERNAME) &&
        !has_option(c, DORV_KEY_PASSWORD)) {
      C_LOG(c, XLOG_ERROR,
            "%s: Must use USERNAME/PASSWORD or XAUTHUSERNAME/XAUTHPASSWORD for %s when XAUTH "
            "present. Connector disabled.\n",
            __func__, name);
      disable(c);
      failed = 1;
    }
  } else if (!incoming(c)) {
    if (login_rule(cr, c, cf, CONNECTOR_LOGINS_OUT) != 0) failed = 1;
  } else if (c->auh) {
    if (login_rule(cr, c, cf, CONNECTOR_LOGINS_USERS) != 0) failed = 1;
  } else if (cf->xauth) {
    C_LOG(c, XLOG_ERROR,
          "%s: Must use USERS/USERDB for %s when XAUTH present. Connector disabled.\n", __func__,
          name);
    disable(c);
    failed = 1;
  }
  // A failed check becomes -1 only when cr->test is set. In a normal run the result is 0, and a
  // disabled connector shows only by its instances being 0 and by the log.
  return failed ? verify(cr) : 0;
}

}  // extern "C"
