/* The state of one configuration pass over the CONNECTOR sections, shared by every section of the
 * pass, and what the per-section steps hand each other.
 *
 * TODO(stand-in): the configuration pass (connector_createall, connector_createone) is not built
 * yet; this holds the pass state its steps read and write (connectorlists.h, connectorssl.h), so
 * that the pass fills it once it exists. Tests fill it by hand. */
#ifndef KYT_CONNECTOR_CONNECTORCREATE_H
#define KYT_CONNECTOR_CONNECTORCREATE_H

#include <time.h>

#include <kyt/vbuftype.h>
#include "connector/connectortype.h"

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
  vbuf_t smpptz;
  vbuf_t logdb_events;
  vbuf_t ucp_merr_to_mers_map;
  vbuf_t ssl_keyfile;     /* general SSL_KEYFILE */
  vbuf_t ssl_password;    /* general SSL_PASSWORD; a secret */
  int ssl_min_proto;      /* general SSL_MIN_PROTO (ssl_version_by_name), 0 none */
  vbuf_t perl_server;     /* general PERL_SERVER: runs URL handlers given as scripts */
  struct dynconf3_s *dc3; /* the configuration being applied */
  connector_t *connector; /* the connector of the section being applied */
  vbuf_t vbuf;            /* scratch */
} creation_t;

/* Clears the record (empty texts, no connector). */
void creation_init(creation_t *cr);
/* Frees the texts; the record can be initialised again. */
void creation_clear(creation_t *cr);

/* Directions of connector_valid_option. */
#define CONNECTOR_OPTION_BOTH 0
#define CONNECTOR_OPTION_OUT 1
#define CONNECTOR_OPTION_IN 2
/* The protocol mask bit of a protocol. */
#define PROTOMASK(p) (1u << (p))

/* 1 when the key may be used on the pass's connector: `inout` CONNECTOR_OPTION_OUT for outgoing
 * connectors only, CONNECTOR_OPTION_IN for incoming ones only; `protomask` the protocols allowed
 * (0: all). Otherwise logs at ERROR why, sets `rc` to -1 in verification mode and returns 0: the
 * key is then ignored. */
int connector_valid_option(creation_t *cr, const char *key, int inout, unsigned protomask);

#ifdef __cplusplus
}
#endif

#endif
