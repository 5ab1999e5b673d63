/* The message-handling keywords of CONNECTOR sections: one declarative table
 * (connectorkeywords.def) says for each keyword where its value goes (a default or forced option, a
 * configuration field, a flag bit, an address cell), on which directions it may be used and what
 * it needs of the connector's protocol row, its default, how its value is read and which checks it
 * makes. A protocol row (driver.h) brings rows of the same form for its own keywords. The
 * configuration pass applies the keywords in its own order through connector_keyword_apply.
 *
 * Every function here runs in the thread that applies the configuration, while the connector's
 * threads are paused; it writes the configuration being built for the connector
 * (connector_conf_begin) and its flag words. */
#ifndef KYT_CONNECTOR_CONNECTORKEYWORDS_H
#define KYT_CONNECTOR_CONNECTORKEYWORDS_H

#include <stdint.h>

#include <kyt/vbuftype.h>
#include "connector/connectorcreate.h"
#include "foundation/dynconf3.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where a keyword's value goes. */
typedef enum connector_kw_kind_e {
  KW_DOPT,       /* default option `target` (text) */
  KW_DOPT_INT,   /* default option `target` (integer) */
  KW_DOPT_POS,   /* default option `target` (integer), only when positive */
  KW_FOPT,       /* forced option `target` (text) */
  KW_FOPT_INT,   /* forced option `target` (integer) */
  KW_INT,        /* int32_t field at offset `target`; absent: the field keeps its value */
  KW_INT_OR,     /* as KW_INT; absent: the value of key `bit`, when that is given */
  KW_CHARCODE,   /* int32_t field at offset `target`, a character code (name or number) */
  KW_STR,        /* owned text field (char *) at offset `target`, copied as written */
  KW_NAME,       /* as KW_STR, an empty value meaning none (connector, group, file, profile) */
  KW_VBUF,       /* owned vbuf_t * field at offset `target` */
  KW_FLAG,       /* bit `bit` of word `target`: positive sets it, 0 or less clears it */
  KW_FLAG_CLEAR, /* bit `bit` of word `target`: positive clears it, else nothing */
  KW_ADDR,       /* address text of addressinfo cell `target` (kind * 4 + which * 2 + direction) */
  KW_ADDR_TON,   /* TON of that cell; absent: the value of the running configuration */
  KW_ADDR_NPI,   /* NPI of that cell; the same */
  KW_TONNPI,     /* tonnpi_values[`target`]; absent: `dflt` (4 and 5: the default source cell) */
  KW_VALUE,      /* read only as another row's value (DEFAULT_DLR, FORCE_DLR) */
  KW_WITH,       /* applied by the row of key `target` (one rule over several keys) */
  KW_SPECIAL     /* the row's function does it all */
} connector_kw_kind_t;

/* What a failing check does. */
typedef enum connector_kw_check_e {
  KW_CHECK_NONE,   /* nothing to check, or a failure is only logged */
  KW_CHECK_VERIFY, /* refuses the section in verification mode, only logged otherwise */
  KW_CHECK_REFUSE  /* refuses the section always */
} connector_kw_check_t;

typedef struct connector_keyword_s connector_keyword_t;
/* A row's own rule: 0, or -1 when the section is refused. */
typedef int (*connector_kw_func_t)(conf_section_t *section, creation_t *cr,
                                   const connector_keyword_t *kw);

/* One row of the table. */
struct connector_keyword_s {
  conf_name_t key;
  const char *name; /* the key's name, as messages show it */
  int inout;        /* CONNECTOR_OPTION_BOTH, _OUT or _IN */
  uint32_t need;    /* what the protocol row must offer (CONNECTOR_NEED_*, connectorcreate.h) */
  connector_kw_kind_t kind;
  int target;  /* option number, field offset, flag word or cell: see the kind */
  int32_t bit; /* flag bit; the fallback key of KW_INT_OR */
  int dflt;    /* the value an unset key leaves (documented and tested) */
  connector_kw_check_t check;
  connector_kw_func_t special; /* KW_SPECIAL only */
};

/* The table, in the order of its data file; the rows live as long as the process. */
extern const connector_keyword_t *const connector_keywords;
extern const int connector_keywords_count;
/* The row of `key`: the table's, else one of a registered protocol row's own (driver.h); NULL. */
const connector_keyword_t *connector_keyword_find(conf_name_t key);

/* One keyword row of a protocol row, as the table writes its rows: `target` an offset into the
 * protocol's block (offsetof) for the kinds that store, or 0 for a row with its own rule. */
#define CONNECTOR_KEYWORD(key, inout, need, kind, target, dflt, check, special)             \
  {                                                                                         \
    CONF_CONNECTOR_##key, #key, (inout), (need), (kind), (int)(target), 0, (dflt), (check), \
        (special)                                                                           \
  }

/* For a row's own rule: the row's key as the rule sees it. 1 when the section (or a parent) has
 * it and it may be used on cr->connector, with its integer in *number and its text in `text`
 * (each when given; the text emptied first); a key that may not be used is logged as
 * connector_valid_option does. 0 when absent or not allowed. */
int connector_keyword_value(conf_section_t *section, creation_t *cr, const connector_keyword_t *kw,
                            long *number, vbuf_t *text);

/* Applies `key` of `section` (inheritance included) to the configuration the pass is building for
 * cr->connector: checks the keyword's direction and what it needs of the protocol (a key that
 * fails is ignored, logged), parses, checks and stores its value, or leaves the key's default when
 * it is absent. A key of another protocol's own rows is ignored (logged unless anyone may give
 * it). 0, or -1 when the value refuses the section (in verification mode for the checks marked
 * so). A key without a row gives 0 and does nothing. REQUIRES: the connector's `flaglock` held
 * (released around loading routing lists). */
int connector_keyword_apply(conf_section_t *section, creation_t *cr, conf_name_t key);

/* Whether the protocol asks the next hop for delivery reports by itself: 0 without a connector;
 * the answer of its row (connector_driver_t.dlr_support), 1 when the row does not say. The default
 * of DLR_SUPPORT. Takes `flaglock`. */
int connector_dlrsupport(connector_t *c);
/* The delivery-report request of an entry being sent: 0 for an entry with ORIGINAL_ID; else
 * FORCE_DLR_OUT when 0 or more (*forced, when given, set to 1); else the entry's DLR, else
 * DEFAULT_DLR_OUT. Logged at DEBUG2 in the DLR facility. */
int connector_getdlrvalue(connectorchild_t *cc, QE *qe, int *forced);
/* (connector_dlrvalue, declared in connectortype.h: the request passed to the next hop. 0 for raw
 * proxying and for reports and deletions; else connector_getdlrvalue, 0 for a made-up request
 * with SUPPRESS_FAKE_DLR; a request is registered with the report store, and the value returned
 * when it was forced or the connector has DLR_SUPPORT or NODLR, else 0.) */

/* The character code of a charset name (GSM7, IA5, GSM-7, 8BIT, LATIN1, LATIN-1, ISO-8859-1,
 * UCS2, UCS-2, UTF8, UTF-8; any case) or of a plain number; -1 after a WARNING naming the connector
 * (NULL: none) and `key` when unknown or empty. */
int connector_parse_charcode(connector_t *c, const char *key, const char *text);

#ifdef __cplusplus
}
#endif

#endif
