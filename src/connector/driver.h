/* connector_driver_t: one protocol as the connector core sees it, one row per protocol of
 * protocols.def. A row says which PROTOCOL= words name the protocol, what the core may do with
 * its connectors (capability bits), what it sends (encodings), its defaults, its own configuration
 * block and keyword rows, and the hooks the core calls where today's behaviour is the protocol's.
 * The core never tests a protocol number: it asks the connector's row (connector_t.driver, set
 * when the connector is created and fixed from then on).
 *
 * Rows live with their drivers (src/smsc, src/web, src/dorv, the DLL row in src/plugin, the
 * router's row in src/connector) as static data; one list registers every row at start
 * (kytd_register_drivers, src/server/drivers.h), before any connector is created and before
 * other threads run. Afterwards the registry is only read: every look-up here is safe from any
 * thread. Look-ups by protocol number or PROTOCOL= word belong to creation and configuration; the
 * per-message road reads the row through connector_t.driver and never searches.
 *
 * Adding a protocol driver touches its own folder (the driver and its row, `<name>_driver.cpp`,
 * in src/smsc, src/web or src/dorv; the protocols that have no driver yet already have a row
 * there to fill), and outside it at most: its row in the list (src/server/drivers.cpp, only for a
 * new row), its tests (tests/<folder>/) and its independent peer (tests/support/). A protocol the
 * table does not know yet also gets its line in src/foundation/protocols.def, and a new
 * configuration key its line in src/foundation/confkeys.def; a row's own keyword rows need no
 * place in the core's pass order (they are applied after the keys the order names). Nothing in
 * the core changes: a test fails when a protocol test appears outside the rows.
 *
 * What a driver's slots and hooks work with at run time (the thread context, the instance's
 * states and handles, the operation records) is connectorview.h; the records a row's defaults and
 * hooks fill (connector_t, connectorconf_t) are connectortype.h. */
#ifndef KYT_CONNECTOR_DRIVER_H
#define KYT_CONNECTOR_DRIVER_H

#include <stdint.h>

#include <kyt/vbuftype.h>
#include "connector/connectorkeywords.h"
#include "connector/connectortype.h"
#include "foundation/dynconf3.h"
#include "foundation/xtime.h"

#ifdef __cplusplus
extern "C" {
#endif

struct url_s;

/* Capability bits (connector_driver_t.caps): what the core may do with the protocol's
 * connectors. */
#define CONNECTOR_DRIVER_INCOMING 0x1 /* TYPE=INCOMING is allowed */
#define CONNECTOR_DRIVER_OUTGOING 0x2 /* TYPE=OUTGOING is allowed */
/* The core's router: outgoing without a TYPE key, and an entry routed back to it is a loop. */
#define CONNECTOR_DRIVER_ROUTER 0x4
/* A window of operations in flight: WINDOWSIZE and OPS_MAXPENDING, OPS_MAXOUTSTANDING and
 * OPS_MAXEXPIRED apply. */
#define CONNECTOR_DRIVER_WINDOW 0x8
/* Incoming sessions run the core's session loop over the driver slots (without a serve hook, so do
 * outgoing ones). */
#define CONNECTOR_DRIVER_SESSIONS 0x10
/* A web protocol: an https listening address asks for TLS at every pass, and SUBADDRESS is an
 * obsolete second URL that an outgoing connector takes instead. */
#define CONNECTOR_DRIVER_WEB 0x20
/* ADDRESS is a URL whose path, host and credentials are the connector's. */
#define CONNECTOR_DRIVER_URL_LOGIN 0x40
/* ADDRESS needs no port. */
#define CONNECTOR_DRIVER_ANY_PORT 0x80
/* ADDRESS may be left out. */
#define CONNECTOR_DRIVER_NO_ADDRESS 0x100
/* ADDRESS=MX is allowed: the next hop is found by mail-exchanger lookup. */
#define CONNECTOR_DRIVER_MX 0x200
/* ADDRESS names a local program the driver runs, not a peer: there is no socket to close, to
 * bind locally or to log as disconnected. */
#define CONNECTOR_DRIVER_PROGRAM 0x400
/* The connector delivers mail: SUBADDRESS is the mail destination, the next hop is found by the
 * destination's mail domain, and an incoming EMAIL connector wants a default DOMAIN. */
#define CONNECTOR_DRIVER_MAIL 0x800
/* Named by the refusal line of a keyword that only some protocols may use. */
#define CONNECTOR_DRIVER_LISTED 0x1000
/* DCS_FOR_IA5 and DCS_FOR_LATIN1 give the data coding of GSM and Latin-1 texts a start value. */
#define CONNECTOR_DRIVER_DCS_START 0x2000
/* Texts carry underscore escapes of up to three bytes: a part of a split text never ends in one. */
#define CONNECTOR_DRIVER_UNDERSCORE_ESCAPES 0x4000
/* An entry's MMSDESTADDR, when it has one, is its destination. */
#define CONNECTOR_DRIVER_MMS_DESTINATION 0x8000
/* Texts may be UTF-8 both ways (DEFAULT_CHARCODE_TEXT*). */
#define CONNECTOR_DRIVER_TEXT_UTF8 0x10000
/* Outgoing texts may be UCS-2 (DEFAULT_CHARCODE_TEXT_OUT). */
#define CONNECTOR_DRIVER_TEXT_UCS2 0x20000
/* INTERFACEVERSION is a version text, not a number. */
#define CONNECTOR_DRIVER_VERSION_TEXT 0x40000
/* An incoming connector takes URL handlers (URLHANDLER). */
#define CONNECTOR_DRIVER_URL_HANDLERS 0x80000
/* The connector needs a driver library (LIBRARY). */
#define CONNECTOR_DRIVER_LIBRARY 0x100000
/* The protocol's cancels and status enquiries name the recipient only: the keyword store keys the
 * messages its connectors receive by recipient alone. */
#define CONNECTOR_DRIVER_RECIPIENT_KEYS 0x200000

/* Bits of connector_word_t.flags. */
#define CONNECTOR_WORD_TLS 0x1        /* asks for TLS when the word creates the connector */
#define CONNECTOR_WORD_TLS_ALWAYS 0x2 /* asks for TLS at every pass of the connector */
#define CONNECTOR_WORD_CSM 0x4        /* the dialect can run under the connection state machine */
#define CONNECTOR_WORD_RETIRED 0x8    /* no longer served: refused, `instead` named */
/* The dialect encodes every text itself: no outgoing character code is taken and texts are
 * always converted. */
#define CONNECTOR_WORD_OWN_TEXT 0x10
/* Without an outgoing character code the dialect sends UTF-8. */
#define CONNECTOR_WORD_UTF8_OUT 0x20

/* One PROTOCOL= word: the protocol's dialect it names and what it asks for. */
typedef struct connector_word_s {
  const char *word;    /* as written, case counts */
  int32_t subprotocol; /* the dialect (connector_t.subprotocol); 0 the protocol itself */
  uint32_t flags;      /* CONNECTOR_WORD_* */
  uint32_t encodings;  /* the dialect's output encodings (DORV_ENCODING_*); 0: the row's */
  const char *instead; /* CONNECTOR_WORD_RETIRED: what to configure instead */
} connector_word_t;

/* Steps of the login rules (connector_driver_t.logins). */
#define CONNECTOR_LOGINS_READ 1     /* the credentials and DOMAIN were read */
#define CONNECTOR_LOGINS_NO_XAUTH 2 /* the section gives no XAUTH */
#define CONNECTOR_LOGINS_OUT 3      /* an outgoing connector ends its pass without XAUTH */
#define CONNECTOR_LOGINS_USERS 4    /* an incoming connector with users ends its pass */

typedef struct connector_driver_s connector_driver_t;

/* A row names what it has; every other member is empty (C++ aggregate with designated
 * initializers). */
struct connector_driver_s {
  int32_t protocol{};              /* the number in protocols.def */
  const connector_word_t *words{}; /* the PROTOCOL= words; none for a protocol no word names */
  int32_t nwords{};
  uint32_t caps{};        /* CONNECTOR_DRIVER_* */
  uint32_t encodings{};   /* output encodings a pass starts from (DORV_ENCODING_*) */
  int32_t window_limit{}; /* the highest WINDOWSIZE; 0 none */
  /* The longest password a client's login can carry (characters); 0 none. A users-file line
   * with a longer one is warned about at load: that user could never log in. */
  int32_t password_max{};
  /* How the protocol writes times; NULL: it writes none (drivers pass it to calc_prototime). */
  const prototime_format_t *time_format{};

  /* The protocol's own configuration block: made with each configuration of its connectors
   * (connectorconf_create) with the block's defaults, freed with it. NULL: no block. */
  void *(*conf_create)(void){};
  void (*conf_free)(void *block){};
  /* Keyword rows whose targets (F offsets, KW_SPECIAL rules) are in the block; applied where the
   * pass names their keys. A key of these rows on another protocol's connector is ignored, with
   * the refusal line unless the row's need is CONNECTOR_NEED_ANY. */
  const connector_keyword_t *keywords{};
  int32_t nkeywords{};
  /* Keys of the generic keyword table and of the pass that only some protocols may use
   * (CONNECTOR_NEED_LISTED) which this protocol accepts. */
  const conf_name_t *keys{};
  int32_t nkeys{};

  /* Fills the driver slots of a new connector; once, when it is created. */
  void (*setup)(connector_t *c){};
  /* The protocol's defaults of a pass, after the direction's: 0, or -1 when the section is
   * refused (logged). REQUIRES: `flaglock` held. */
  int (*defaults)(creation_t *cr, connector_t *c, connectorconf_t *cf){};
  /* An ADDRESS was taken as a URL with a port: its port's meaning for the protocol (TLS); 0. */
  int (*address)(connector_t *c, connectorconf_t *cf, const struct url_s *url, int *wants_tls){};
  /* Defaults that depend on the address and TLS, once both are read. */
  void (*address_defaults)(connector_t *c, connectorconf_t *cf){};
  /* USERNAME or PASSWORD (`option` DORV_KEY_USERNAME, DORV_KEY_PASSWORD) as the protocol can use
   * it: 0 takes it, -1 refuses the section (logged). */
  int (*credential)(connector_t *c, int option, const char *text){};
  /* XAUTH's method: checks and may replace `method`; 0, or -1 refuses the section. NULL: the
   * protocol takes no XAUTH (the core refuses it). */
  int (*xauth)(creation_t *cr, connector_t *c, vbuf_t *method){};
  /* The protocol's login rules at `step` (CONNECTOR_LOGINS_*): 0 fine, 1 a failed check (refuses
   * in verification mode), -1 refuses the section. */
  int (*logins)(creation_t *cr, connector_t *c, connectorconf_t *cf, int step){};
  /* Whether the protocol asks the next hop for delivery reports by itself (DLR_SUPPORT's
   * default): 1 or 0. NULL: it does. REQUIRES: `flaglock` held. */
  int (*dlr_support)(const connector_t *c){};

  /* Serves an accepted incoming connection; the core disconnects after. NULL: the core's session
   * loop with CONNECTOR_DRIVER_SESSIONS, else the connection is closed at once. */
  void (*serve_incoming)(connectorthread_t *ct){};
  /* An instance's work instead of the core's session loop (outgoing instances, and incoming ones
   * that reach the loop). */
  void (*serve)(connectorthread_t *ct){};
  /* The next transaction number after `trn`; a pure function (threads numbering at once may call
   * it for the same `trn`). NULL: one up, restarting at 1 rather than turning negative. */
  int32_t (*trn_next)(const connector_t *c, int32_t trn){};
  /* A partner's status `code` (proxying: the partner speaks `partner`'s protocol, not this one)
   * as this protocol answers it; `def` when there is no mapping. `text` (may be NULL) gets the
   * answer's text where the protocol has one. */
  int (*partner_status)(const connectorchild_t *cc, const connector_driver_t *partner, int code,
                        int def, vbuf_t *text){};

  /* Threads an instance of the connector may need beyond its own (the thread count at start). */
  int (*threads)(const connector_t *c){};
  /* Once at the end of every configuration pass that kept the server running. */
  void (*after_pass)(void){};
};

/* Registers a row: 0, or -1 (logged at ERROR) when another row serves its protocol or one of its
 * words. The same row again is no change (0). At start, before other threads run. */
int connector_driver_register(const connector_driver_t *driver);
/* The row of a protocol number; NULL when none serves it. */
const connector_driver_t *connector_driver_by_protocol(int protocol);
/* The row one of whose words is `word` (case counts) and that word (*found, when given); NULL
 * when no row has it. */
const connector_driver_t *connector_driver_by_word(const char *word,
                                                   const connector_word_t **found);
/* The registered rows in registration order: their number, and the row at `index` (NULL out of
 * range). */
int connector_driver_count(void);
const connector_driver_t *connector_driver_at(int index);
/* The name of the row's protocol (protocol_name); "" for NULL. */
const char *connector_driver_name(const connector_driver_t *driver);
/* The word of the connector's row that names its dialect (the first with its `subprotocol`);
 * NULL when it has no row or the row no such word. */
const connector_word_t *connector_dialect(const connector_t *c);
/* The row has `key` among its keys or its keyword rows. 0 for NULL. */
int connector_driver_accepts(const connector_driver_t *driver, conf_name_t key);
/* The keyword row of `key` among the registered rows' own (and its row in *owner, when given);
 * NULL when none has it. */
const connector_keyword_t *connector_driver_keyword(conf_name_t key,
                                                    const connector_driver_t **owner);

/* Makes `c` speak `protocol` in dialect `subprotocol`: its number, dialect and row (NULL when no
 * row serves the number), and a block of the row for its published configuration and the one the
 * calling thread builds, where they have none of it. At creation only, before any other thread
 * reads the connector (the pass, tools, tests). NULL is ignored. */
void connector_set_protocol(connector_t *c, int protocol, int subprotocol);

/* The block of a configuration when `driver` made it; NULL otherwise (NULL included). */
void *connectorconf_driverconf(const connectorconf_t *cf, const connector_driver_t *driver);

/* The connector's capability bits; 0 without a row. */
static inline uint32_t connector_caps(const connector_t *c) {
  return c && c->driver ? c->driver->caps : 0u;
}

/* Hooks several rows share. */
/* dlr_support: the protocol asks for no report. */
int connector_driver_no_reports(const connector_t *c);
/* dlr_support: only an outgoing connector asks for reports. */
int connector_driver_reports_outgoing(const connector_t *c);
/* threads: the session loop's reader thread, unless the state machine runs the instance. */
int connector_driver_reader_thread(const connector_t *c);
/* xauth: the web's method, BASIC (empty: BASIC; another forced to BASIC, a refusal in
 * verification mode). */
int connector_driver_xauth_basic(creation_t *cr, connector_t *c, vbuf_t *method);

#ifdef __cplusplus
}

#include <functional>
#include <string>

namespace kyt::connector {

// The names of the registered rows `pick` selects, joined for a log line: "A, B and C" (`sep`
// ", ", `last` " and "), sorted by name or in registration order.
std::string driver_names(const std::function<bool(const connector_driver_t *)> &pick,
                         const char *sep, const char *last, bool sorted);

}  // namespace kyt::connector
#endif

#endif
