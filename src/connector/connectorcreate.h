/* The configuration pass: every CONNECTOR section becomes a configured connector, at start-up and
 * at every refresh or reload. The pass state (creation_t) is shared by all sections of one pass;
 * the setters read one key of a section (inheritance included) into the configuration the pass
 * builds for the section's connector.
 *
 * A pass runs in the thread that loads or refreshes the configuration. Each section's values are
 * built into a new connectorconf_t beside the published one (connector_conf_begin) and published
 * when the section is done, so threads that read the old one keep it until their next safe point;
 * flag words and the few fields of connector_t are written under the connector's `flaglock`. */
#ifndef KYT_CONNECTOR_CONNECTORCREATE_H
#define KYT_CONNECTOR_CONNECTORCREATE_H

#include <stdint.h>
#include <time.h>

#include <kyt/vbuftype.h>
#include "connector/connectorview.h"
#include "foundation/dynconf3.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dynconf3_s;

typedef struct creation_s {
  int disable_messagebody;   /* general DISABLE_MESSAGEBODY */
  int disable_messageoption; /* general DISABLE_MESSAGEOPTION */
  int pdulog;                /* general LOGPDU is positive */
  int pdulogdb;              /* general LOGPDUDB is positive */
  int update;                /* 1: a refresh or reload of a running server */
  int test;                  /* 1: verification mode, where many warnings refuse the section */
  int rc;                    /* 0, or -1 once a section or check failed */
  time_t now;                /* wall-clock seconds when the pass began */
  vbuf_t logdb_events;
  vbuf_t ssl_keyfile;     /* general SSL_KEYFILE */
  vbuf_t ssl_password;    /* general SSL_PASSWORD; a secret */
  int ssl_min_proto;      /* general SSL_MIN_PROTO (ssl_version_by_name), 0 none */
  vbuf_t perl_server;     /* general PERL_SERVER: runs URL handlers given as scripts */
  int connectorlogdb;     /* general CONNECTORLOGDB is positive */
  int log_names;          /* general CONNECTORLOG_NAMES is positive */
  struct dynconf3_s *dc3; /* the configuration being applied */
  connector_t *connector; /* the connector of the section being applied */
  vbuf_t vbuf;            /* scratch */
} creation_t;

/* Clears the record (empty texts, no connector). */
void creation_init(creation_t *cr);
/* The first value of a general key of the pass's configuration (`dc3`; none without one) into
 * `out`, emptied first: 1 when it is a non-empty text. For the general keys protocol rows read. */
int connector_pass_general_text(const creation_t *cr, conf_name_t key, vbuf_t *out);
/* Frees the texts; the record can be initialised again. */
void creation_clear(creation_t *cr);

/* Bits of the connector-log table mask (LOGDB_EVENTS). */
#define CONNECTOR_LOGDB_CONNECT 0x3
#define CONNECTOR_LOGDB_LOGIN 0xc
#define CONNECTOR_LOGDB_MESSAGE 0x3ff0
#define CONNECTOR_LOGDB_ALL ((int32_t)0xffffffffu)

/* The whole pass over `conf` (the store being applied, which must stay unchanged during the pass;
 * NULL changes nothing and gives 1): resets the known connectors, reads the general keys, applies
 * every CONNECTOR section in file order, reroutes the queues of connectors that are gone or forced
 * closed, applies the groups and checks the references. `update` 1 for a refresh or reload of a
 * running server; `test` 1 in verification mode, where many warnings refuse a section. 0, or 1
 * when some section or check failed in verification mode (outside it a failed section only loses
 * its connector). Configuring thread only, with the connector threads paused. */
int connector_createall(struct dynconf3_s *conf, int update, int test);

/* The process-wide values the pass reads from the general keys: ROUTEDLR (a new string the caller
 * frees, NULL when empty) and CONNECTORLOGDB (1 positive). Any thread. */
char *connector_general_routedlr(void);
int connector_general_logdb(void);
/* NOEXPIRE (1 when set): received entries whose validity has run out are not refused. The pass
 * sets it; tools and tests may too. Any thread. */
int connector_general_noexpire(void);
void connector_set_general_noexpire(int noexpire);

/* 1 for a connector that is not incoming; for an incoming one a WARNING that `keyword` is only
 * used for outgoing connectors, and 0. */
int connector_outok(connector_t *c, const char *keyword);

/* The setters. Each reads `key` of the section (inheritance included) and acts only when the key
 * is present; those with `inout` and `need` first check connector_valid_option and ignore the key
 * when it fails. The targets belong to the configuration being built for `cr->connector`;
 * REQUIRES: its `flaglock` held. */
/* Stores the integer; absent keeps *value. */
void connector_update_if_set(conf_section_t *section, conf_name_t key, int32_t *value);
/* A positive value sets `bit` in *flags, 0 or negative clears it; absent keeps it. */
void connector_set_flag(conf_section_t *section, conf_name_t key, int32_t *flags, int32_t bit);
/* As connector_set_flag; 1 when found and valid. */
int connector_set_flag2(conf_section_t *section, creation_t *cr, conf_name_t key, int inout,
                        uint32_t need, int32_t *flags, int32_t bit);
/* Stores the integer; 1 when found and valid. */
int connector_set_int2(conf_section_t *section, creation_t *cr, conf_name_t key, int inout,
                       uint32_t need, int32_t *value);
/* Copies the text (an empty value gives an empty buffer); 1 when found. */
int connector_set_vbuf(conf_section_t *section, conf_name_t key, vbuf_t *value);
/* Copies the text; found but not valid empties the buffer. 1 when found and valid. */
int connector_set_vbuf2(conf_section_t *section, creation_t *cr, conf_name_t key, int inout,
                        uint32_t need, vbuf_t *value);
/* Replaces *value (owned) with a copy of the text; absent makes it NULL. 1 when found. */
int connector_set_string(conf_section_t *section, creation_t *cr, conf_name_t key, char **value);
/* Replaces *value with a copy of the text; absent keeps it. 1 when found and valid. */
int connector_set_string2(conf_section_t *section, creation_t *cr, conf_name_t key, int inout,
                          uint32_t need, char **value);
/* Adds the text as default option `keyword`; 1 when found (and valid). */
int connector_set_option(conf_section_t *section, creation_t *cr, conf_name_t key, int keyword);
int connector_set_option2(conf_section_t *section, creation_t *cr, conf_name_t key, int inout,
                          uint32_t need, int keyword);
/* Adds the text as forced option `keyword`. */
void connector_set_foption(conf_section_t *section, creation_t *cr, conf_name_t key, int keyword);

/* Directions of connector_valid_option. */
#define CONNECTOR_OPTION_BOTH 0
#define CONNECTOR_OPTION_OUT 1
#define CONNECTOR_OPTION_IN 2

/* What a key needs of the protocol row of the pass's connector (driver.h), as `need`:
 * CONNECTOR_NEED_ANY nothing; capability bits (CONNECTOR_DRIVER_*) a row with any of them;
 * CONNECTOR_NEED_WITHOUT and capability bits a row with none of them; CONNECTOR_NEED_LISTED a
 * row that lists the key (connector_driver_t.keys or its keyword rows). A connector without a row
 * meets no need but CONNECTOR_NEED_ANY. */
#define CONNECTOR_NEED_ANY 0u
#define CONNECTOR_NEED_LISTED 0x80000000u
#define CONNECTOR_NEED_WITHOUT 0x40000000u

/* 1 when the key (`key`, shown as `name`) may be used on the pass's connector: `inout`
 * CONNECTOR_OPTION_OUT for outgoing connectors only, CONNECTOR_OPTION_IN for incoming ones only;
 * its row meets `need`. Otherwise logs at ERROR why (naming the protocols that may use the key),
 * sets `rc` to -1 in verification mode and returns 0: the key is then ignored. */
int connector_valid_option(creation_t *cr, conf_name_t key, const char *name, int inout,
                           uint32_t need);
/* Whether `driver` (NULL: a connector without a row) meets `need` for `key`. */
struct connector_driver_s;
int connector_need_met(const struct connector_driver_s *driver, conf_name_t key, uint32_t need);

#ifdef __cplusplus
}
#endif

#endif
