/* The list-valued and structured CONNECTOR keywords a configuration pass hands over: the remote or
 * listening address, prefix replacements, substitution lists, accepted destinations, local domains
 * and IP addresses of incoming SMTP, proxy partners, SAT pools and plug-in chains.
 *
 * Every function runs in the thread that applies the configuration, while the connector's threads
 * are paused. Those that take a section write the configuration being built for the connector
 * (connector_conf_begin) and its flag words: REQUIRES: the connector's `flaglock` held. The
 * parsers return new objects the caller owns (and hands to the configuration). */
#ifndef KYT_CONNECTOR_CONNECTORLISTS_H
#define KYT_CONNECTOR_CONNECTORLISTS_H

#include <kyt/pbuf.h>
#include "connector/connectorcreate.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ADDRESS and SUBADDRESS of a new connector or an outgoing one (`cr->connector`), as its protocol
 * row takes them (driver.h): the mail-exchanger mode, a program the driver runs, or a URL with its
 * path, host, credentials (default options USERNAME and PASSWORD) and what the row makes of its
 * port (SMTP: 465 implicit TLS, 587 STARTTLS, both remembered in `flags3`). *wants_tls (when
 * given) is set to 1 when the address asks for TLS and left alone otherwise. 0, or -1 when the
 * section is refused (logged). A program that others than its owner may change (the file or its
 * directory group- or world-writable) is refused: the server would run whatever they put there.
 * REQUIRES: `flaglock` held. */
int connector_setaddress(conf_section_t *section, creation_t *cr, int *wants_tls);

/* Prefix replacements: every value (vbuf_t *) of REPLACEPREFIX and its siblings parsed in order
 * into one list of replace_t (LISTTYPE_LL, entries in the order written; the list owns them).
 * NULL when no value holds a complete pair. A value is pairs "old/new" separated by commas; white
 * space is skipped; a backslash takes the next character literally. */
list_t *connector_parsereplacelist(const pbuf_t *values);
/* Adds the pairs of one value to *list (created on the first pair). */
void connector_parsereplaceentry(const char *value, list_t **list);

/* A substitution list (sublist.h) of every value in order; a value that is no substitution is
 * dropped. NULL when none is left. */
struct sublist_s *connector_parseregexplist(const pbuf_t *values);
/* VALID_DESTADDR_IN: the values joined as "(v1)|(v2)..." and compiled as one anchored expression
 * (a pcre2_code_8 *, freed with pcre2_code_free). NULL for no value or a compile error (logged),
 * which refuses the section. */
void *connector_compile_regexplist(connector_t *c, const pbuf_t *values);

/* LOCALDOMAINS: the words separated by white space or commas, as owned strings; NULL when there
 * is none. */
pbuf_t *connector_parsedomains(const char *text);
/* LOCALIPS: numeric addresses (hexadecimal digits, "." and ":") with an optional "/width",
 * separated by white space or commas, as an IP access list (accesstype.h). NULL after a parse
 * error or an unusable address (logged at ERROR), or when the text is empty. */
pbuf_t *connector_parseips(const char *text);

/* PROXY and PROXYRAW: partner names separated by commas or white space, optionally followed by
 * "/LB" (load balancing) or "/MULTI"; several partners without LB fail over. NULL for an empty
 * text. The partners are resolved by name when the instances first use them (proxy.h). */
proxyconfig_t *proxy_parse(const char *text);

/* PROXY and PROXYRAW of a section (incoming UCP and SMPP): PROXYRAW, read second, replaces PROXY
 * and marks raw relaying; either turns CMR on. 0 (a key elsewhere is ignored, logged). */
int connector_setproxies(conf_section_t *section, creation_t *cr);
/* LOCALDOMAINS and LOCALIPS of a section (incoming SMTP), which go together: 0, or -1 when only
 * one is given or either does not parse. */
int connector_setlocal(conf_section_t *section, creation_t *cr);
/* SATPOOL_CREATE, SATPOOL_CREATE_IN (a pool that does not exist refuses the section: -1),
 * SATPOOL_LOOKUP and SATPOOL_LOOKUP_IN (connector_findsatpools). */
int connector_setsatpools(conf_section_t *section, creation_t *cr);

/* SATPOOL_LOOKUP and SATPOOL_LOOKUP_IN: the pool of each name (vbuf_t *) in order, an empty slot
 * kept for a name without a pool (logged at INFO); NULL only when there is no name. The array
 * does not own the pools. */
pbuf_t *connector_findsatpools(connector_t *c, const pbuf_t *names);

/* PLUGIN: every value holds "name[:argument]" entries separated by commas; each name must be a
 * PLUGIN section. An array of pluginusage_t (owning them and their arguments); *flags (when
 * given) gets bit 1 when a shared-library plug-in exports before_route. NULL when there is no
 * entry, or when any name fails (each logged at ERROR): the section is refused. */
pbuf_t *connector_loadplugins(connector_t *c, const pbuf_t *values, int *flags);

/* URLHANDLER (HTTP connectors and outgoing ones): every value "prefix:library:function" becomes a
 * URL-handler configuration (plugintype.h); a library path not starting with "/" lies under the
 * installation directory. A library ending in ".pl" is a script run by PERL_SERVER. A handler
 * whose library cannot be used (no PERL_SERVER for a script, a library that does not open, one
 * that others than its owner may change) stays in the array marked unusable, for the installer
 * to drop. An array owning them, or NULL for no value and for an incoming connector of another
 * protocol (logged; `rc` -1 in verification mode). */
pbuf_t *connector_parse_urlhandlers(creation_t *cr, const pbuf_t *values);
void connector_parse_urlhandler(creation_t *cr, const char *value, pbuf_t **array);

/* 1 when a file the server loads or runs can be changed only by its owner: neither it nor its
 * directory is group- or world-writable (a directory with the sticky bit excepted, as /tmp);
 * else 0 with an ERROR line naming `what` and the file. A missing file gives 1 (its user reports
 * that). */
int connector_file_is_private(const char *what, const char *path);

#ifdef __cplusplus
}
#endif

#endif
