// The SMTP protocol as the connector core sees it: its row and its login rules.
#include <strings.h>

#include <cstddef>
#include <iterator>
#include <string_view>

#include <kyt/memory.h>
#include "connector/connectorpriv.h"
#include "connector/connectorsection.h"
#include "connector/connectortype.h"
#include "foundation/charset.h"
#include "foundation/protocol.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "web/smtp.h"
#include "web/web_driver.h"

namespace {

using kyt::connector::name_of;
using kyt::connector::set_text;

// Presence is a non-null lookup; the text of the value is not looked at.
bool has_option(const connector_t *c, int key) { return connector_option_get(c, key) != nullptr; }

// What an SMTP connector's configuration holds of its own.
struct SmtpConf {
  char *separator;      // SEPARATOR of incoming mail, owned; " " unless set
  // Stays NULL unless the keyword is configured, because conf_create allocates the block zeroed.
  char *quotedsubject;  // QUOTEDSUBJECT: the two characters around a quoted subject, owned
};

// The default separator is a heap copy, not a literal, because conf_free releases whatever pointer
// stands there, be it the default or a configured value.
void *conf_create() {
  auto block = static_cast<SmtpConf *>(ovk_calloc(1, sizeof(SmtpConf)));
  block->separator = xstrdup(" ");
  return block;
}

// Both texts belong to the block and go before it. quotedsubject may still be NULL here, when no
// QUOTEDSUBJECT was given.
void conf_free(void *p) {
  auto block = static_cast<SmtpConf *>(p);
  ovk_free(block->separator);
  ovk_free(block->quotedsubject);
  ovk_free(block);
}

// Returns 0 when the section gives no value or the value was taken, and -1 when its length is
// wrong; in that case the configuration block is left as it was.
int kw_quotedsubject(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw) {
  kyt::Vbuf text;
  if (!connector_keyword_value(section, cr, kw, nullptr, text.get())) return 0;
  // The size is counted in bytes: `[]` passes, while a single quote character or `[[]` is refused.
  if (text.view().size() != 2) {
    C_LOG(cr->connector, XLOG_ERROR,
          "%s: Invalid value for QUOTEDSUBJECT, must be a string with 2 characters\n", __func__);
    return -1;
  }
  // This is the driver's own block, as conf_create made it. Without a block the checked value is
  // dropped and the keyword still succeeds.
  void *block = connectorconf_driverconf(kyt::connector::editable(cr->connector), &smtp_driver);
  // kw->target is a byte offset into SmtpConf, hence the step through char * before the field is
  // addressed as a char * of its own.
  if (block)
    set_text(*reinterpret_cast<char **>(static_cast<char *>(block) + kw->target), text.c_str());
  return 0;
}

// SEPARATOR is plain text stored straight at its offset. QUOTEDSUBJECT needs its length checked
// first, so it goes through kw_quotedsubject, which uses the same offset.
constexpr connector_keyword_t kKeywords[] = {
    CONNECTOR_KEYWORD(SEPARATOR, CONNECTOR_OPTION_IN, CONNECTOR_NEED_LISTED, KW_STR,
                      offsetof(SmtpConf, separator), 0, KW_CHECK_NONE, nullptr),
    // The rule stores where `target` says, as the table's rows do.
    CONNECTOR_KEYWORD(QUOTEDSUBJECT, CONNECTOR_OPTION_OUT, CONNECTOR_NEED_LISTED, KW_SPECIAL,
                      offsetof(SmtpConf, quotedsubject), 0, KW_CHECK_REFUSE, kw_quotedsubject),
};

// Incoming connectors keep the general defaults; outgoing ones get Latin-1 as the text charset
// together with the flag that turns conversion on.
int smtp_defaults(creation_t *, connector_t *c, connectorconf_t *cf) {
  if (c->type == CONNECTOR_TYPE_OUTGOING) {
    cf->default_charcode_text_out = CHARSET_LATIN1;
    c->flags2 |= CONNECTOR_FLAG2_CHARCODE_CONVERT;
  }
  return 0;
}

// The submission ports: 465 speaks TLS from the start, 587 turns to it (STARTTLS).
int smtp_address(connector_t *c, connectorconf_t *cf, const url_t *url, int *wants_tls) {
  // The port is compared as text, so only these exact spellings match; a port written 0465 gets
  // neither treatment.
  const std::string_view port = kyt::view(&url->port);
  if (port == "465") {
    C_LOG(c, XLOG_DEBUG, "%s: connector %s uses port 465, enabling TLS\n", "connector_setaddress",
          name_of(c));
    // Port 465 is reported through the flag and wants_tls, while cf->tls stays untouched, unlike
    // port 587 below.
    c->flags3 |= CONNECTOR_FLAG3_MAILPORT_465;
    if (wants_tls) *wants_tls = 1;
  } else if (port == "587") {
    C_LOG(c, XLOG_DEBUG, "%s: connector %s uses port 587, enabling STARTTLS\n",
          "connector_setaddress", name_of(c));
    // smtp_logins later reads this value: above 0 it counts as an encrypted connection when a
    // default login method is chosen.
    cf->tls = 1;
    c->flags3 |= CONNECTOR_FLAG3_MAILPORT_587;
    if (wants_tls) *wants_tls = 1;
  }
  return 0;
}

// A mail exchanger may be slow to answer a whole message.
void smtp_address_defaults(connector_t *c, connectorconf_t *cf) {
  // The length limit is set for every connector that comes here, the idle timeout only for those
  // with the MX flag.
  cf->maxmessagelength = 30000;
  if (c->flags & CONNECTOR_FLAG_MX) cf->idletimeout = 300;
}

// The SASL methods the mail client and server know.
int smtp_xauth(creation_t *cr, connector_t *c, vbuf_t *method) {
  C_LOG(c, XLOG_DEBUG, "%s: %s Using xauth `%s'\n", "connector_setxauth", name_of(c),
        vbuf_notnull(method));
  // Case is ignored, so `plain` is accepted like `PLAIN`, and an accepted method keeps the
  // spelling it came with.
  for (const char *known : {"", "PLAIN", "LOGIN", "CRAM-MD5"}) {
    if (strcasecmp(vbuf_notnull(method), known) == 0) return 0;
  }
  C_LOG(c, XLOG_ERROR, "%s: Invalid XAUTH=%s for connector %s, forcing CRAM-MD5\n",
        "connector_setxauth", vbuf_notnull(method), name_of(c));
  // With cr->test set, an unknown method is an error and the buffer keeps its text; otherwise the
  // call succeeds with the replacement below.
  if (cr->test) return -1;
  // Cutting the whole length off the head empties the buffer. Without this, `FOO` would become
  // `FOOCRAM-MD5`.
  vbuf_truncatehead(method, vbuf_length(method));
  vbuf_append(method, "CRAM-MD5");
  return 0;
}

// Called with one step at a time. It returns 1 where it logs a missing setting as a warning or
// error, and 0 in the other cases, including the silent choice of LOGIN.
int smtp_logins(creation_t *, connector_t *c, connectorconf_t *cf, int step) {
  switch (step) {
    case CONNECTOR_LOGINS_READ:
      if ((c->flags & CONNECTOR_FLAG_MX) && !has_option(c, DORV_KEY_DOMAIN)) {
        C_LOG(c, XLOG_WARNING, "%s: Missing default domain for MX connector %s\n",
              "connector_setcredentials", name_of(c));
        return 1;
      }
      return 0;
    case CONNECTOR_LOGINS_NO_XAUTH:
      // Credentials over an encrypted connection log in without being asked to.
      if (c->type == CONNECTOR_TYPE_OUTGOING &&
          (has_option(c, DORV_KEY_USERNAME) || cf->authusername) &&
          (has_option(c, DORV_KEY_PASSWORD) || cf->authpassword) && (cf->tls > 0 || cf->sslinfo)) {
        // Reached when a username and a password are both known, each from either the options or
        // cf, and the connection is encrypted. On a plain connection cf->xauth stays as it was.
        set_text(cf->xauth, "LOGIN");
        C_LOG(c, XLOG_DEBUG,
              "%s: No XAUTH given for connector %s, defaulting to %s as %s is set.\n",
              "connector_setxauth", name_of(c), "LOGIN", cf->tls > 0 ? "TLS" : "SSL");
      }
      return 0;
    // This step goes by the username option alone and does not look at cf->xauth, in contrast to
    // the USERS step.
    case CONNECTOR_LOGINS_OUT:
      if (!has_option(c, DORV_KEY_USERNAME)) return 0;
      set_text(cf->xauth, "CRAM-MD5");
      C_LOG(c, XLOG_ERROR, "%s: Must use XAUTH for %s when USERNAME present. Using default %s.\n",
            "connector_checklogins", name_of(c), "CRAM-MD5");
      return 1;
    case CONNECTOR_LOGINS_USERS:
      // A method that is already set wins; CRAM-MD5 only fills the gap.
      if (cf->xauth) return 0;
      set_text(cf->xauth, "CRAM-MD5");
      C_LOG(c, XLOG_WARNING,
            "%s: Must use XAUTH for %s when USERS/USERDB present. Using default %s.\n",
            "connector_checklogins", name_of(c), "CRAM-MD5");
      return 1;
    default:
      return 0;
  }
}

// Reports come back as delivery status notifications, when DSN asks for them.
int smtp_dlr_support(const connector_t *c) { return (c->flags & CONNECTOR_FLAG_DSN) != 0; }

// Both words select this driver; SMTPS additionally carries the TLS mark.
constexpr connector_word_t kWords[] = {
    {"SMTP", 0, 0, 0, nullptr},
    {"SMTPS", 0, CONNECTOR_WORD_TLS, 0, nullptr},
};

// Keys that only some protocols may use, which this one takes.
constexpr conf_name_t kKeys[] = {
    CONF_CONNECTOR_DSN,
    CONF_CONNECTOR_MIMEBOUNDARY,
    CONF_CONNECTOR_MAXMESSAGELENGTH,
    CONF_CONNECTOR_SUPPRESS_KYTHEADERS,
    CONF_CONNECTOR_USESENDER,
    CONF_CONNECTOR_USESUBJECT,
    CONF_CONNECTOR_USEPRIORITY,
    CONF_CONNECTOR_PRE_SPLIT,
    CONF_CONNECTOR_TLS,
    CONF_CONNECTOR_LOCALDOMAINS,
    CONF_CONNECTOR_LOCALIPS,
};

}  // namespace

extern "C" {

// The declaration in web_driver.h gives this const object external linkage. The initializers must
// follow the member order of connector_driver_t, and slots not named here are left empty.
const connector_driver_t smtp_driver = {
    .protocol = PROTOCOL_SMTP,
    .words = kWords,
    .nwords = std::size(kWords),
    .caps = CONNECTOR_DRIVER_INCOMING | CONNECTOR_DRIVER_OUTGOING | CONNECTOR_DRIVER_MX |
            CONNECTOR_DRIVER_MAIL | CONNECTOR_DRIVER_LISTED,
    .encodings = DORV_ENCODING_UTF8 | DORV_ENCODING_LATIN1,
    .conf_create = conf_create,
    .conf_free = conf_free,
    .keywords = kKeywords,
    .nkeywords = std::size(kKeywords),
    .keys = kKeys,
    .nkeys = std::size(kKeys),
    .setup = smtp_func_setup,
    .defaults = smtp_defaults,
    .address = smtp_address,
    .address_defaults = smtp_address_defaults,
    .xauth = smtp_xauth,
    .logins = smtp_logins,
    .dlr_support = smtp_dlr_support,
    .serve_incoming = smtp_server,
    .serve = smtp_serve,
};

}  // extern "C"
