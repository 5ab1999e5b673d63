/* Transport security and logins of a CONNECTOR section: whether the connector speaks TLS and its
 * context, the users and IP access list of an incoming connector, the credentials an outgoing one
 * sends (default options USERNAME, PASSWORD, AUTHCODE, SYSTEMTYPE, DOMAIN, AUTHTON, AUTHNPI), the
 * outgoing authentication method (XAUTH) with its credentials, and the checks between them that
 * close the section.
 *
 * Each step runs in the configuring thread, in the order of the configuration pass, on the pass's
 * connector (`cr->connector`) and the configuration being built for it. REQUIRES: the connector's
 * `flaglock` held (connector_setusers releases it around loading a users file). Each returns 0, or
 * -1 when the section is refused (logged); checks marked verify refuse only in verification mode
 * (`cr->test`) and otherwise only log. Secrets (passwords, pass phrases) are never logged. */
#ifndef KYT_CONNECTOR_CONNECTORSSL_H
#define KYT_CONNECTOR_CONNECTORSSL_H

#include "connector/connectorcreate.h"
#include "foundation/dynconf3.h"

#ifdef __cplusplus
extern "C" {
#endif

/* TLS: wanted when *wants_tls is already set (a PROTOCOL word ending in S, an "https" address, an
 * SMTP port), when `flags3` remembers an SMTP port (587 also sets `tls` 1), by TLS (SMTP: "ALLOW"
 * or 1, "FORCE" or 2) or by SSL. The context is built when TLS is wanted or the section names a
 * key file: key file, pass phrase, CA file and minimum version of the section, else the general
 * ones; outgoing sessions check the server unless SSL_VERIFY is 0 or the connector delivers to
 * mail exchangers (ADDRESS=MX). An incoming connector without any key file is refused. */
int connector_settls(conf_section_t *section, creation_t *cr, int *wants_tls);
/* Incoming connectors: USERS or USERDB (USERS_FORCE, USERDB_FORCE override what a parent
 * section set) and ACCESS. A section that sets neither keeps the users of earlier passes. */
int connector_setusers(conf_section_t *section, creation_t *cr);
/* USERNAME, PASSWORD, SYSTEM_ID, SYSTEMTYPE, AUTHNPI, AUTHTON, AUTHCODE and DOMAIN as default
 * options; the protocol's row may refuse a user name or password it cannot send, and checks its
 * login rules once they are read. */
int connector_setcredentials(conf_section_t *section, creation_t *cr);
/* XAUTHUSERNAME, XAUTHPASSWORD and XAUTH, whose method the protocol's row checks (no row rule:
 * refused); without XAUTH the row's login rule may choose one (SMTP: LOGIN for credentials over
 * TLS). */
int connector_setxauth(conf_section_t *section, creation_t *cr);
/* The checks between users, credentials and method at the end of the section, the protocol row's
 * own rules among them; a connector they disable keeps INSTANCES 0. */
int connector_checklogins(creation_t *cr);

#ifdef __cplusplus
}
#endif

#endif
