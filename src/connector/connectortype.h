/* Connectors (configured endpoints) and their instances (connection slots served by one thread
 * each): the records and the functions on them. The part a protocol driver reads (the per-thread
 * context, the driver slots, the operation records and the instance-state accessors) is
 * connectorview.h, included here.
 *
 * A connector is split in two records:
 *  - connector_t holds what lives as long as the connector: its name, protocol and direction
 *    (fixed at creation), its driver slots, run-time state (flag words, counters, queues,
 *    instances, hold times) and locks;
 *  - connectorconf_t holds everything a configuration pass sets: values of the keywords and the
 *    lists, strings, option sets, maps, compiled expressions, TLS context and driver library built
 *    from them. A published configuration is never changed. Threads read it without a lock
 *    through connector_conf, which pins it for the calling thread until its next safe point
 *    (connector_conf_unpin, connector_checkrefresh), so a refresh that publishes a new one frees
 *    the old one only once its last reader has let go.
 *
 * Lock order (outer first): the connector's accepting `lock` before an instance's `threadlock`;
 * `childlock` before an instance's `readerlock` before its `threadlock`; an instance's
 * `refreshlock` before its `threadlock` or its `opssent_lock`; `userlock` before the connector's
 * `sessions_lock` or the logged-in user's own lock; `pending_messages_lock` before
 * `opssent_lock`. `flaglock`, `registerlock`, `reroutelock`, `routechildlock`,
 * `opssent_lock`, the route workers' lock and the registry's lock are leaves. Log calls may be made
 * under any of them: the log manager's locks come last. */
#ifndef KYT_CONNECTOR_CONNECTORTYPE_H
#define KYT_CONNECTOR_CONNECTORTYPE_H

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

#include <kyt/connectorinfo.h>
#include <kyt/dorvtype.h>
#include <kyt/pbuf.h>
#include <kyt/qetype.h>
#include <kyt/udhtype.h>
#include <kyt/vbuftype.h>
#include "connector/connector.h"
#include "connector/connectorview.h"
#include "foundation/cond.h"
#include "foundation/errorfilter.h"
#include "foundation/io.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/mutex.h"
#include "foundation/refcount.h"
#include "foundation/tcp.h"
#include "foundation/threadtype.h"
#include "foundation/tree.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Records of other modules, reached through pointers only. */
struct accessuser_s;
struct accessuserholder_s;
struct connector_driver_s;
struct acl_s;
struct cc_windowsize_s;
struct csm_s;
struct domaininfo_s;
struct filterlist_s;
struct http_pluginconfig_s;
struct mapping_s;
struct proxyinfo_s;
struct qstats_s;
struct routelist_s;
struct satpool_s;
struct sslinfo_s;
struct sublist_s;
struct throttle_s;
struct ucp_trninfo_s;
struct url_s;
struct kytuser_sessionmap_s;

/* Directions (`type`). */
#define CONNECTOR_TYPE_INCOMING 1
#define CONNECTOR_TYPE_OUTGOING 2

/* Connection kinds (`conntype`). */
#define CONNECTOR_CONNTYPE_TCP 1
#define CONNECTOR_CONNTYPE_MODEM 2

/* Connector flag word 0 (`flags`). A bit named after a keyword means what its keyword means. */
#define CONNECTOR_FLAG_MX 0x1 /* ADDRESS "MX": deliver by mail-exchanger lookup */
#define CONNECTOR_FLAG_IGNOREMAXTOTALQUEUESIZE 0x2
#define CONNECTOR_FLAG_PRESERVESAR 0x4
#define CONNECTOR_FLAG_UDHVIAOPTIONAL 0x8
#define CONNECTOR_FLAG_CDMA 0x10 /* CDMA sets and clears it together with UDHVIAOPTIONAL */
#define CONNECTOR_FLAG_SUPPRESS_KYTHEADERS 0x20
#define CONNECTOR_FLAG_MTBILLING 0x40
#define CONNECTOR_FLAG_NOUSERMESSAGEREFERENCE 0x80
#define CONNECTOR_FLAG_DLRIGNOREKEYWORD 0x100
#define CONNECTOR_FLAG_STATIC 0x200
#define CONNECTOR_FLAG_NOBINARYMAPPING 0x400 /* on by default */
#define CONNECTOR_FLAG_NOUCS2MAPPING 0x800   /* on by default */
#define CONNECTOR_FLAG_USESENDER 0x1000
#define CONNECTOR_FLAG_USESUBJECT 0x2000
#define CONNECTOR_FLAG_USEPRIORITY 0x4000
#define CONNECTOR_FLAG_USEDELTIME 0x8000
#define CONNECTOR_FLAG_NODLR 0x10000
#define CONNECTOR_FLAG_CMR 0x20000
#define CONNECTOR_FLAG_FORCECLOSE 0x40000
#define CONNECTOR_FLAG_HOLD 0x80000 /* connector_hold: take no entries for sending; kept */
#define CONNECTOR_FLAG_GSMNOSCA 0x100000
#define CONNECTOR_FLAG_LOGPDU 0x200000
#define CONNECTOR_FLAG_HEXID 0x400000
#define CONNECTOR_FLAG_ALLOWROUTE 0x800000
#define CONNECTOR_FLAG_AUTOMATICTONNPI 0x1000000
#define CONNECTOR_FLAG_USESUBUNIT 0x2000000
#define CONNECTOR_FLAG_SOURCEADDR_GSM 0x4000000
#define CONNECTOR_FLAG_REJECT_EMPTY 0x8000000
#define CONNECTOR_FLAG_REVDLR 0x10000000
#define CONNECTOR_FLAG_REVDLR_IN 0x20000000
#define CONNECTOR_FLAG_DSN 0x40000000
#define CONNECTOR_FLAG_SYSTEM_OPTIONS ((int32_t)0x80000000u)

/* Connector flag word 1 (`flags2`). */
#define CONNECTOR_FLAG2_USE_RESPONSE 0x1
#define CONNECTOR_FLAG2_DLR_ERR_HEX 0x2
#define CONNECTOR_FLAG2_USE_DCS4_FOR_8BIT 0x4
#define CONNECTOR_FLAG2_RELATIVE_VP 0x8
#define CONNECTOR_FLAG2_NOCHARGEFAILED 0x10
#define CONNECTOR_FLAG2_CHARCODE_CONVERT 0x20
#define CONNECTOR_FLAG2_HEXID_DECIDED 0x40
#define CONNECTOR_FLAG2_BEFORE_ROUTE 0x80 /* a plug-in implements before_route: route workers */
#define CONNECTOR_FLAG2_MERGE 0x100
#define CONNECTOR_FLAG2_SPLIT 0x200
#define CONNECTOR_FLAG2_REMOVED 0x400 /* not (or no longer) in the configuration */
#define CONNECTOR_FLAG2_SAVE_SMSCIDS_IN 0x800
#define CONNECTOR_FLAG2_ACISIONMODE 0x1000
#define CONNECTOR_FLAG2_PRE_SPLIT 0x2000
#define CONNECTOR_FLAG2_CDMA_NO_PORTS 0x4000
#define CONNECTOR_FLAG2_DLR_SUPPORT 0x8000
#define CONNECTOR_FLAG2_FAILOVER_ALL_TO_SELF 0x10000
#define CONNECTOR_FLAG2_INTERFACEVERSION_GIVEN 0x40000
#define CONNECTOR_FLAG2_SET_DLR_TEXT 0x80000
#define CONNECTOR_FLAG2_SAVE_SMSCIDS 0x100000
#define CONNECTOR_FLAG2_SUPPRESS_FAKE_DLR 0x200000
#define CONNECTOR_FLAG2_SOURCEADDR_IN_DLR 0x400000 /* on by default */
#define CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN 0x800000
#define CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT 0x1000000
#define CONNECTOR_FLAG2_FORCED_CLOSE 0x2000000 /* no connections made or accepted; kept */
#define CONNECTOR_FLAG2_LOGPDUDB 0x4000000
#define CONNECTOR_FLAG2_WINDOWSIZE_AUTO 0x8000000
#define CONNECTOR_FLAG2_REROUTE_ON_FAIL 0x10000000
#define CONNECTOR_FLAG2_ALLOW_INJECT_DLR 0x20000000
#define CONNECTOR_FLAG2_DISABLE_UCS2_DOWNGRADE 0x40000000
#define CONNECTOR_FLAG2_DLR_IGNORE_RECEIPTED_MESSAGE_ID ((int32_t)0x80000000u)

/* Connector flag word 2 (`flags3`). */
#define CONNECTOR_FLAG3_CHARGE_SENT_PDUS 0x1
#define CONNECTOR_FLAG3_CSM 0x4 /* instances run under the connection state machine; kept */
#define CONNECTOR_FLAG3_DLL_IGNORE_TRANSPORT_STATUS 0x8
#define CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION 0x10
#define CONNECTOR_FLAG3_GSMNOSCA_IN 0x20 /* on by default */
#define CONNECTOR_FLAG3_ALLOW_QPRIORITY 0x40
#define CONNECTOR_FLAG3_NO_DISCONNECT_ON_EXPIRE 0x100
#define CONNECTOR_FLAG3_MERGE_IN 0x200
#define CONNECTOR_FLAG3_DLR_TO_SAME_IP 0x400
#define CONNECTOR_FLAG3_CACHE_USER_READS 0x800
#define CONNECTOR_FLAG3_BATCH_USER_UPDATES 0x1000
#define CONNECTOR_FLAG3_ALLOW_MULTIPLE_RECIPIENTS 0x2000
#define CONNECTOR_FLAG3_ENABLE_MESSAGEBODY 0x4000
#define CONNECTOR_FLAG3_ENABLE_UCS2_UPGRADE 0x8000
#define CONNECTOR_FLAG3_RELATIVE_DELTIME 0x10000
#define CONNECTOR_FLAG3_LOG_NAMES 0x20000
#define CONNECTOR_FLAG3_MAILPORT_465 0x40000 /* implicit TLS learnt from the port; kept */
#define CONNECTOR_FLAG3_MAILPORT_587 0x80000 /* STARTTLS learnt from the port; kept */

/* What survives when an existing connector is configured again, and the defaults added. */
#define CONNECTOR_FLAGS_KEPT CONNECTOR_FLAG_HOLD
#define CONNECTOR_FLAGS_DEFAULT (CONNECTOR_FLAG_NOBINARYMAPPING | CONNECTOR_FLAG_NOUCS2MAPPING)
#define CONNECTOR_FLAGS2_KEPT CONNECTOR_FLAG2_FORCED_CLOSE
#define CONNECTOR_FLAGS2_DEFAULT CONNECTOR_FLAG2_SOURCEADDR_IN_DLR
#define CONNECTOR_FLAGS3_KEPT \
  (CONNECTOR_FLAG3_CSM | CONNECTOR_FLAG3_MAILPORT_465 | CONNECTOR_FLAG3_MAILPORT_587)
#define CONNECTOR_FLAGS3_DEFAULT CONNECTOR_FLAG3_GSMNOSCA_IN

/* Connector summary states (connector_getstate), the hold and forced-close marks added to them. */
#define CONNECTOR_STATE_HOLD 0x10
#define CONNECTOR_STATE_FORCED_CLOSE 0x1000

/* Instance flag word (connectorchild_t.flags), guarded by `threadlock`. */
#define CC_FLAG_SENDONE 0x1              /* send one queued entry (CIMD2 delivery request) */
#define CC_FLAG_SENDALL 0x2              /* send every queued entry */
#define CC_FLAG_BOUNCE 0x4               /* end the session and connect again */
#define CC_FLAG_ABORT 0x8                /* stop the session now; wakes the I/O handle */
#define CC_FLAG_CLOSE_AFTER_REPLIES 0x10 /* end the session once pending replies are written */
#define CC_FLAG_REFRESH_HOLD 0x20        /* a refresh holds this instance's refresh gate */
#define CC_FLAG_UNCONFIRMED 0x40         /* connected, nothing read yet */
#define CC_FLAG_CSM_CLOSING 0x80         /* the state machine is closing the session */
#define CC_FLAG_FAILED 0x100             /* the reader recorded a failure for the session thread */
#define CC_FLAG_WAITING_LOCK 0x200       /* waiting for or holding the accepting lock */
#define CC_FLAG_TERMINATE 0x400          /* the instance thread must end */
#define CC_FLAG_WRITER_PAUSE 0x800       /* writer pause requested */
#define CC_FLAG_READER_PAUSE 0x1000      /* reader pause requested */
#define CC_FLAG_WRITER_PAUSED 0x2000
#define CC_FLAG_READER_PAUSED 0x4000

/* One address rule: TON and NPI (-1 not given) and the address text (owned, or NULL). */
typedef struct addressinfo_s {
  int32_t ton;
  int32_t npi;
  char *address;
} addressinfo_t;

/* One prefix replacement: `oldstr` replaced by `newstr`; both may be empty. */
typedef struct replace_s {
  vbuf_t oldstr;
  vbuf_t newstr;
} replace_t;

/* One proxy partner: its connector's name and the connector once resolved. */
typedef struct proxyentry_s {
  char *name; /* owned */
  connector_t *connector;
} proxyentry_t;

/* Proxy partner flags (proxyconfig_t.flags). */
#define PROXYCONFIG_LB 0x2
#define PROXYCONFIG_FAILOVER 0x4
#define PROXYCONFIG_RAW 0x8
#define PROXYCONFIG_MULTI 0x10

/* A connector's proxy partners (PROXY, PROXYRAW). */
typedef struct proxyconfig_s {
  int next;        /* rotation index, starts 0; guarded by `lock` */
  int flags;       /* PROXYCONFIG_* */
  mutex_t *lock;   /* owned */
  pbuf_t *entries; /* owned proxyentry_t */
} proxyconfig_t;

/* The adaptive window of one instance (WINDOWSIZE auto). */
typedef struct cc_windowsize_s {
  int32_t ws;    /* current window size, 1 to 99 */
  int32_t wsmax; /* highest size reached */
  int32_t delta; /* +1 or -1: direction of the next change */
  int32_t nops;  /* responses in the current measurement */
  int32_t start_msecs;
  time_t start; /* monotonic second the measurement began; 0 none running */
  int32_t mps[100];
  int32_t usage[100];
} cc_windowsize_t;

/* Sessions per user and remote IP. */
typedef struct kytuser_ips_s {
  int32_t count;
} kytuser_ips_t;

/* The route workers of a connector (received entries waiting in `unrouted`). Their thread loop
 * calls connector_routeworker_checkrefresh at its safe point and reports waiting for work with
 * connector_routeworker_setidle. */
typedef struct connector_routeworkers_s {
  ovkcond_t *cond;   /* its mutex guards the fields below; a leaf */
  int running;       /* threads between connector_routeworker_enter and _exit */
  int idle;          /* of those, waiting for work (a refresh tolerates them) */
  int paused;        /* of those, paused by a refresh */
  int pause;         /* a refresh asks them to pause */
  unsigned released; /* releases so far: a worker let go leaves even if the next refresh began */
  int stop;          /* the connectors are being cleared: end */
} connector_routeworkers_t;

struct connector_s {
  int32_t current_instances; /* instance records in `children`; guarded by `childlock` */
  /* The flag words and INSTANCES are written under `flaglock` and read without it (see
   * connector_getflags); a configuration pass marks itself in `flagseq`. */
  std::atomic<int32_t> flags;     /* word 0 */
  std::atomic<int32_t> flags2;    /* word 1 */
  std::atomic<int32_t> instances; /* configured INSTANCES; 0 when a refresh begins */
  int32_t inuse;                  /* instances holding a session; guarded by `registerlock` */
  int32_t loglevel;    /* LOGLEVEL (initially the global connector level); see connector_logcheck */
  int32_t maxinuse;    /* highest `inuse`; guarded by `registerlock` */
  protocol_t protocol; /* fixed at creation */
  int32_t queue_size;  /* entries in the remote queue-entry store; guarded by `queuesizelock` */
  int32_t subprotocol; /* dialect (the PROTOCOL suffix); fixed at creation */
  /* The protocol's row (driver.h); NULL for a number without one. Fixed at creation
   * (connector_set_protocol): read without a lock. */
  const struct connector_driver_s *driver;
  int32_t type;         /* CONNECTOR_TYPE_*; fixed at creation */
  int32_t dlr_loglevel; /* DLR_LOGLEVEL; see connector_logcheck */
  /* Next queue expiry (seconds): changed under `expire_at_lock`, read without it by a queueing
   * thread first (an entry that expires later changes nothing). */
  std::atomic<int64_t> expire_at;
  int64_t expire_merge_after; /* next check of partial merged entries (seconds) */
  int64_t last_reroute;       /* monotonic seconds of the last queue reroute; 0 forces the next */
  int64_t oldest;             /* interval handed to queue-entry matching */
  int64_t recount_at;         /* next recount of `queue_size` */
  int64_t refreshat;          /* wall-clock seconds of the last configuration */
  struct accessuserholder_s *auh; /* users allowed to log in; owned */
  char *name;                     /* owned; key of the registry */
  connectorchild_t *dummychild;   /* pseudo instance -1 for queue work outside sessions; owned */
  fdinfo_t fd;                    /* listening sockets of an incoming TCP connector */
  char *listening_on;             /* "host port" the sockets were made for; owned, with `fd` */
  list_t *queue;                  /* AVL list in queue order */
  list_t *unrouted;       /* received entries waiting for a route worker (with BEFORE_ROUTE) */
  mutex_t *childlock;     /* guards `children`, `deathrow`, `current_instances` */
  mutex_t *flaglock;      /* guards `flags`, `flags2`, `flags3`, `instances`; a leaf */
  mutex_t *lock;          /* accepting lock of an incoming connector */
  int32_t lock_wanted;    /* callers other than instances waiting for `lock`; atomic */
  mutex_t *mergelock;     /* guards merging of multipart entries */
  mutex_t *queuelock;     /* guards the queues */
  mutex_t *queuesizelock; /* guards queue-size counting */
  mutex_t *registerlock;  /* guards `inuse`, `maxinuse`; a leaf */
  mutex_t *reroutelock;   /* guards queue reroutes; a leaf */
  pbuf_t *children;       /* instance records by number (slots may be empty) */
  pbuf_t *deathrow;       /* instance records whose threads ended; destroys them */
  pbuf_t *urlhandlers;    /* URL handlers of a web connector */
  struct qstats_s *qstats;
  tree_t *parts;  /* partial multipart entries being merged, by key */
  tree_t *queues; /* per-user queues (user name, " " for none) -> list_t, not owned */
  /* The " " list of `queues` once made, for a size look without `queuelock` (atomic pointer; NULL
   * again before queues_flush destroys it). */
  list_t *shared_queue;
  /* Counts the lists made in `queues`: a reader waiting for its user's list to exist looks it up
   * again only after a change. Atomic. */
  uint32_t queues_made;
  /* Counts the times queues_flush destroyed the lists: a list remembered from before is gone.
   * Atomic. */
  uint32_t queues_flushed;
  /* 1 from when the shared list reached MAXQUEUESIZE_PAUSE until it is down to half of it: the
   * incoming sessions that route here stop reading meanwhile. Atomic. */
  int32_t backlogged;
  /* Instances marked idle (their `idle` non-zero) or run by the state machine: while it is 0 a
   * queued entry has nobody to wake, and the instances are not looked at. Atomic. */
  int32_t idle_instances;
  connector_func_keepalive_t func_keepalive;
  connector_func_login_t func_login;
  connector_func_logout_t func_logout;
  connector_func_pollreceive_t func_pollreceive;
  connector_func_readoperation_t func_readoperation;
  connector_func_send_t func_send;
  connector_func_clear_trn_t func_clear_trn;
  connector_func_trninfo_free_t func_trninfo_free;
  connector_func_trninfo_init_t func_trninfo_init;
  connector_func_update_id_t func_update_id;
  connector_func_update_retries_t func_update_retries;
  int64_t retry_offset; /* retry order counter; guarded by `retry_offset_lock` */
  mutex_t *retry_offset_lock;
  mutex_t *expire_at_lock;
  /* Monotonic microseconds, 0 none: no connect or send before (connector_holduntil). Every
   * send asks: an atomic, not a look under a lock. */
  std::atomic<int64_t> holduntil_us;
  std::atomic<int32_t> flags3; /* word 2; written under `flaglock` */
  /* Odd while a configuration pass rewrites the flag words under `flaglock`: readers that see
   * it odd or changed take the lock, so they never see a pass half done. */
  std::atomic<uint32_t> flagseq;
  mutex_t *merge_in_lock;                /* guards `merge_in_entries` */
  pbuf_t *merge_in_entries;              /* received parts waiting to be merged */
  struct kytuser_sessionmap_s *sessions; /* user -> sessions per remote IP; owned */
  mutex_t *sessions_lock;                /* guards `sessions` */
  mutex_t *log_lock;                     /* guards the connector log file */
  rotate_params_t *rotate_params;        /* ROTATELOGS of the connector log; owned */
  /* The published configuration (connectorconf_t), read through connector_conf. */
  refcounter_t *conf;
  uint64_t conf_generation; /* raised by every publication (atomic) */
  connectorconf_t *newconf; /* the configuration a pass is building, or NULL */
  pthread_t newconf_thread; /* the thread building it */
  uint64_t serial;          /* unique per connector of the process */
  connector_routeworkers_t routeworkers;
  /* Pseudo instances (number -1) lent to connector_route2, one call each at a time, so that the
   * user a call attaches is seen by that call alone; owned. Guarded by `routechildlock`, a leaf. */
  pbuf_t *routechildren;
  mutex_t *routechildlock;
};

struct connectorconf_s {
  connector_t *connector; /* the connector it configures */
  /* The protocol's own block (connector_driver_t.conf_create) and the row that made it, which
   * frees it; both NULL without one. */
  const struct connector_driver_s *driver;
  void *driverconf;
  int32_t default_msgtype; /* DEFAULT_MSGTYPE (dorv_msgtype_t); 1 normal */
  int32_t conntype;        /* CONNECTOR_CONNTYPE_* */
  int32_t default_dlr_in;  /* dlrvalue_t */
  int32_t default_dlr_out;
  int32_t default_vp; /* INT32_MIN unset */
  int32_t delayfirstmessage;
  int32_t destport_in;
  int32_t dlr_expires_status; /* dorv_status_t */
  int32_t dlrminmatchlength;
  int32_t dlr_idstrip;
  int32_t dlr_text_format;
  int32_t error_limit_interval;
  int32_t error_limit_maxcount;
  int32_t first_trn;
  int32_t force_charcode;
  int32_t force_dcs; /* -1 none */
  int32_t force_dlr_in;
  int32_t force_dlr_out; /* -1 none */
  int32_t force_vp;      /* INT32_MIN unset */
  int32_t idletimeout;
  int32_t interfaceversion;
  int32_t keepalive;
  int32_t logdb_mask;
  int32_t logmessage;
  int32_t longmessage;
  int32_t maxfailedconnects;
  int32_t maxfailedsleep;
  int32_t maxmessagelength;
  int32_t messagelength;
  int32_t messages_per_request;
  int32_t mms_charcode;
  int32_t mode; /* bind type of outgoing sessions */
  int32_t modem_bps;
  int32_t msgdelay; /* milliseconds */
  int32_t opsentexpires;
  int32_t opsmaxexpired;
  int32_t opsmaxoutstanding;
  int32_t opsmaxpending;
  int32_t opsmaxpersession;
  int32_t pollreceive;
  int32_t prefixlength;
  int32_t qemaxtries;
  int32_t qpriority;
  int32_t retrytime;
  int32_t simulate;
  int32_t smscop; /* dorv_operation_t */
  int32_t sourceport_in;
  int32_t throughput;
  int32_t tls;               /* 0 implicit when a TLS context exists, 1 ALLOW, 2 FORCE */
  int32_t waitbeforeconnect; /* tenths of a second */
  int32_t waitdelay;         /* tenths of a second */
  struct acl_s *aclblack;
  struct acl_s *aclwhite;
  refobj_t *general_acls; /* the general lists when created (security.h); a reference, or NULL */
  char *address;
  char *authpassword;
  char *authusername;
  char *dlr_failover;
  char *dynamic_dlr_route;
  char *failover;
  char *failover_all;
  char *initstring;
  char *interfaceversion_str;
  char *masqkey;
  char *messageid_prefix;
  char *mimeboundary;
  char *modem;
  char *parsemessage;
  char *redirect;
  char *url;
  char *urlhost;
  char *waitfor;
  char *xauth;
  char *subaddress;
  struct filterlist_s *charges;         /* not owned */
  struct http_pluginconfig_s *perlinfo; /* script-server driver configuration */
  pbuf_t *localdomains;
  list_t *replacements; /* replace_t */
  list_t *replacements_in;
  list_t *replacements_source;
  list_t *replacements_source_in;
  list_t *retryscheme;
  struct mapping_s *mapping;
  dorv_oh_t oh_default; /* default options */
  dorv_oh_t oh_forced;  /* forced options */
  pbuf_t *aah;          /* IP access list */
  pbuf_t *localips;
  pbuf_t *plugins;           /* pluginusage_t, the plug-in chain */
  pbuf_t *satpool_lookup;    /* not owning the pools */
  pbuf_t *satpool_lookup_in; /* not owning the pools */
  void *wap_regexp_in;       /* pcre2_code_8 * */
  void *wap_regexp_in_utf8;  /* pcre2_code_8 * */
  struct sublist_s *regexp_destaddr;
  struct sublist_s *regexp_destaddr_in;
  struct sublist_s *regexp_keyword;
  struct sublist_s *regexp_message;
  struct sublist_s *regexp_sourceaddr;
  struct sublist_s *regexp_sourceaddr_in;
  struct protodriver_s *protodriver; /* driver-library table; created empty */
  proxyconfig_t *proxies;
  struct routelist_s *routelist;       /* not owned */
  struct satpool_s *satpool_create;    /* not owned */
  struct satpool_s *satpool_create_in; /* not owned */
  struct sslinfo_s *sslinfo;
  struct throttle_s *throttle; /* send throttle */
  vbuf_t *default_protocolid;  /* option key 43 */
  vbuf_t *force_protocolid;    /* option key 43 */
  vbuf_t *prompt;
  vbuf_t *route; /* option key 38 */
  void *dllconfig;
  void *dllhandle;
  void *errorcode_map;
  int32_t tonnpi_values[6]; /* short code TON, NPI; alphanumeric TON, NPI; default TON, NPI */
  addressinfo_t addressinfo[2][2][2]; /* [default, forced][source, destination][in, out] */
  int32_t maxqueuesize;               /* -1 none */
  int32_t maxqueuesize_soft;          /* -1 none */
  /* MAXQUEUESIZE_PAUSE: at this many entries on the connector's shared list the incoming sessions
   * whose last submission went here stop reading until it is down to half; 0 none. */
  int32_t maxqueuesize_pause;
  char *note;
  void *valid_destaddr_in; /* pcre2_code_8 * */
  int32_t max_vp;          /* -1 none */
  int32_t force_dcs_text;  /* -1 none */
  int32_t default_charcode_text_in;
  int32_t default_charcode_text_in_soft;
  int32_t default_charcode_text_out;
  char *dbprofile_name;
  int32_t dcs_for_latin1; /* default 3 */
  int32_t dcs_for_ia5;    /* default 1 */
  pbuf_t *notifiers;
  void *flood_filter;
  struct url_s *full_url;
  int32_t longmode;                       /* dorv_longmode_t */
  struct routelist_s *redirect_routelist; /* not owned */
  uint32_t supported_output_encodings;
  char *copy_to;
  int32_t persistent_instances;
  pbuf_t *throttle_in;  /* names (char *), owned */
  pbuf_t *throttle_out; /* names (char *), owned */
};

struct connectorchild_s {
  int32_t authprotocols;
  /* bindtype_t; -1 until a bind. The instance's state words (`bindtype`, `flags`, the thread
   * states, `proxy_state`) are changed under `threadlock` and read without it. */
  std::atomic<int32_t> bindtype;
  int32_t failedconnects;
  int32_t failedevent;
  int32_t failedflags;
  int32_t failedlevel;
  int32_t failedstatus;
  std::atomic<int32_t> flags; /* CC_FLAG_*; changed under `threadlock` */
  int32_t instance;           /* 0 upwards; -1 for the pseudo instance */
  int32_t lastcommand;
  int32_t lasterror;
  int32_t lastlevel;
  int32_t maxfailedconnects;
  int32_t maxfailedsleep;
  int32_t nexpired;
  int32_t nopssentsession;
  std::atomic<thread_state_t> readerthreadstate; /* changed under `threadlock` */
  int32_t reason;
  int32_t retryflags;
  int32_t retrytime;
  int32_t sessionid;                       /* 1 while counted in the connector's `inuse` */
  std::atomic<thread_state_t> threadstate; /* changed under `threadlock` */
  std::atomic<int32_t> trn;                /* the next operation number: cc_trninc */
  int32_t unbindreceived;
  int64_t lastop;          /* monotonic seconds of the last activity; cc_getlastop, cc_setlastop */
  int64_t lastpollreceive; /* monotonic seconds */
  int64_t maxfailedtime;   /* monotonic seconds */
  std::atomic<int64_t> reader_alive_at; /* monotonic seconds; written by the reader alone */
  struct accessuser_s *au;              /* logged-in user; guarded by `userlock` */
  char *remoteip;                       /* guarded by `userlock` */
  char *systemid;
  char *username; /* guarded by `userlock` */
  /* Set under `userlock` to a new value (session_user_generation, unique in the process) by every
   * change of `au`, `username`, `remoteip` or `remoteport`, read without it: a thread's copy of
   * them is taken again only when the generation it copied differs. */
  std::atomic<uint64_t> username_generation;
  connectorinfo_t *info;
  connector_t *connector;
  struct domaininfo_s *domaininfo;
  kyt_ipaddr_t inaddr;
  kyt_ipaddr_t remoteaddr;
  error_filter_t *error_limit;
  FaxData *FD;
  pbuf_t *opssent; /* opsent_t; guarded by `opssent_lock` */
  mutex_t *opssent_lock;
  /* Under `opssent_lock`: the number of the operation last listed, and whether each listed since
   * the list was last empty had a higher one than the one before (no number is listed twice). */
  int32_t opssent_last_trn;
  bool opssent_trns_rising;
  mutex_t *pending_messages_lock;
  mutex_t *pending_replies_lock;
  /* The sizes of `opssent`, `pending_messages` and `pending_replies` as their last holder left
   * them, stored under the list's lock by kyt::connector::OpListLock as it releases it: a thread's
   * snapshot (ct_update2) reads them without the locks. */
  std::atomic<int32_t> nopssent;
  std::atomic<int32_t> npending_messages;
  std::atomic<int32_t> npending_replies;
  mutex_t *readerlock;
  mutex_t *refreshlock; /* the refresh gate's lock (see refresh_closed) */
  mutex_t *threadlock;
  mutex_t *userlock;
  /* The registered reader thread, NULL when none; guarded by `readerlock`. The reader clears it
   * as its last touch of the instance (after setting its state DEAD). */
  ovkthread_t *readerthread;
  pbuf_t *pending_messages;
  pbuf_t *pending_replies;
  struct proxyinfo_s *proxyinfo;
  std::atomic<int32_t> proxy_state; /* proxy_state_t; changed under `threadlock` */
  QE *failedqe;
  std::atomic<QE *> qe; /* the current entry; swapped and cleared atomically (cc_swap_qe) */
  struct qstats_s *qstats;
  struct ucp_trninfo_s *trndata;
  void *driverinfo;
  void *plugininfo;
  void *transportinfo;
  /* Guarded by `threadlock`; the pointer may be tested without it (NULL: fixed window). */
  std::atomic<cc_windowsize_t *> wsinfo;
  char *nameno; /* "(name,number)": names the instance in every log line */
  struct timeval holddelay;
  ovkcond_t *cond; /* the session thread waits on it for work */
  struct csm_s *csm;
  char *remoteport; /* guarded by `userlock` */
  vbuf_t namenobuf; /* storage of `nameno` */
  /* Whole requests a paused SMPP reader took off the wire to reach the answers behind them, in
   * arrival order; the reader's alone. Emptied when a session starts. */
  vbuf_t parked;
  uint64_t max_message_size;
  /* The refresh gate: closed while a refresh keeps the instance paused; `refresh_opened` counts
   * its openings, so a thread let go by one release leaves even when the next refresh has closed
   * the gate again. Guarded by `refreshlock`; paused threads wait on `refreshcond` with it. */
  int32_t refresh_closed;
  uint32_t refresh_opened;
  ovkcond_t *refreshcond;
  /* The registry record of the instance's own thread while it runs (connectorchild_setthread,
   * connector_retirechild); guarded by the connector's `childlock`. */
  ovkthread_t *thread;
  /* SMPP: the session's interface version, decimal (33, 34, 50); 0 before a bind. Set by the
   * bind, read by the builders of the session's threads (relaxed atomic access). */
  int32_t interfaceversion;
  /* Every PDU or frame written to the connection goes out whole under this lock, whichever
   * thread writes it (cc_write_whole). A leaf. */
  mutex_t *writelock;
  /* Advanced by every new connection (cc_new_connection): answers that complete later carry it and
   * are dropped once the session they belong to is gone. */
  std::atomic<uint32_t> session_generation;
  /* Names the record for threads that may outlive it (cc_handle, cc_pin); set once at creation,
   * never 0, never reused. */
  uint64_t handle;
  /* Set by every wake-up (cc_wakeup), taken by the idle wait (connector_waitfornext): a wake-up
   * that came while the session thread was busy ends its next wait at once instead of being lost.
   * The word the waiting thread sleeps on (a futex); atomic access. */
  int32_t woken;
  /* 1 while the session thread sleeps on `woken` (or is about to): a wake-up then wakes the word.
   * Atomic. */
  int32_t sleeping;
  /* What the session thread waits for, set before its last look at the queue: CC_IDLE_BOUND (a
   * session that would take an entry), CC_IDLE_CONNECT (no session: an entry may make it
   * connect), 0 busy or waiting for something else (a window to open). A queued entry wakes only
   * idle instances, and claims one by clearing it. Atomic. */
  int32_t idle;
  /* While the session thread waits: a response wakes it only once fewer operations than this are
   * sent and unanswered; 0: every response wakes it; negative: none does. A
   * thread whose window is full waits for a quarter of it to open, so that it fills the window
   * with one pass rather than one wake-up per answer; one idle for work has no use for window
   * room. Set and cleared by the session thread around its wait (connector_set_response_wake);
   * atomic. */
  int32_t response_wake_under;
  /* The connector the last entry received on this instance was queued on (NULL: none yet): the
   * reader pauses while that one is backlogged. Connectors live until exit. Atomic pointer. */
  struct connector_s *last_target;
};

/* ---- Registry, records and instances ---- */

/* The registry: every connector ever created, in creation order, owning them (NULL until the
 * first). Appended to only by the configuring thread; read it through connector_foreach,
 * connector_getbyname or connectors_copy. */
extern pbuf_t *connectors;

/* Once at start: the connectors' share of the log manager (connector_log_init). Idempotent. Takes
 * the log manager's rotation lock. */
void connector_init(void);
/* A zeroed connector with its locks, queue, trees, session map, rotation record, an empty
 * published configuration and the pseudo instance -1; `conntype` TCP, `loglevel` the global
 * connector level. Owned by the caller until connector_add. NULL name: "". */
connector_t *connector_create(const char *name);
/* Appends the connector to the registry (which owns it afterwards) and enters its name in the
 * name tree; a connector already there is left as it is. Takes the registry lock. */
void connector_add(connector_t *c);
/* Without `everything`: starts an empty configuration as the calling thread's draft
 * (connector_conf_begin), which the other threads see only once the caller publishes it; the
 * published one stays until then. With `everything` (the connector goes): publishes an empty
 * configuration (the old one goes once its readers let go) and frees the core parts: users, name,
 * counters, locks but `childlock`, queues, URL handlers and merge lists. Logs "enter" at DEBUG. */
void connector_clear(connector_t *c, int everything);
/* Everything of the connector and the connector itself. NULL is ignored. No other thread may run
 * on its instances or still pin its configuration (connectors_clear sees to it). Its instance
 * handles go first: it waits for the pins of other threads (cc_pin). */
void connector_free(connector_t *c);
/* At exit: withdraws the connectors' rotation participant, stops the instance threads, readers and
 * route workers of every connector and waits for them (the shutdown rounds of
 * connector_set_timing); frees every instance whose thread ended, the connectors and the registry.
 * A connector with a thread that did not end is logged and left allocated, never freed under that
 * thread. */
void connectors_clear(void);
/* Frees each replace_t of the list and empties it; NULL is ignored. */
void connector_clear_replacements(list_t *list);
replace_t *replace_create(void);
void replace_destroy(replace_t *r);
/* Frees a partner configuration: its entries and lock. NULL is ignored. */
void proxy_clear(proxyconfig_t *proxies);
void proxyentry_free(proxyentry_t *entry);
/* Calls the driver library's shutdown entry with the connector and closes the library of the
 * configuration; logs "done" at DEBUG2 when it did anything. The configuration's free does it;
 * call it only on a configuration no thread reads. */
void connector_unload_plugins(connectorconf_t *cf);

/* The connector of that name, trailing blanks ignored; without `find_removed` one with the
 * removed bit is not found. NULL for NULL or an unknown name. Takes the registry lock and the
 * connector's flaglock. */
connector_t *connector_getbyname2(const char *name, int find_removed);
connector_t *connector_getbyname(const char *name);
const char *connector_name(const connector_t *c);
/* Byte-wise order of the names of two connectors given by reference (connector_t **), for
 * sorting arrays of connectors. */
int connector_order_by_name(const void *a, const void *b);
/* A new array (not owning its items) of the registry's connectors; NULL when there is none. The
 * connectors live until exit. Takes the registry lock. */
pbuf_t *connectors_copy(void);
/* Where an entry routed to `target` goes: the live connector `target`'s REDIRECT names (logged at
 * DEBUG), else the result of its REDIRECT_ROUTING list, else `target`; NULL for no target. */
connector_t *connector_follow_redirect(connectorchild_t *cc, connector_t *target, QE *qe);
/* For every connector without the removed bit, func(instance, arg) for each instance record under
 * the connector's `childlock` (flaglock is released before). */
void connector_foreach(void (*func)(connectorchild_t *cc, void *arg), void *arg);
/* A new array (not owning them) of the instance records, empty slots left out; NULL for NULL.
 * Takes `childlock`. */
pbuf_t *connector_get_children(connector_t *c);
/* The record in that slot, or NULL. Takes `childlock`. */
connectorchild_t *connector_getchild(connector_t *c, int number);
connectorchild_t *connector_getdummychild(connector_t *c);
const connectorinfo_t *connectorchild_getinfo(const connectorchild_t *cc);

/* A new instance record in the lowest free slot of `children` (created on first use), in state
 * IDLE, counted in `current_instances`, with its plug-in facts and cleared error fields. Takes
 * `childlock`. */
connectorchild_t *connector_createchild(connector_t *c);
/* Gives the instance its state machine (`csm`, on its condition), before its thread starts: every
 * entry queued on the connector then wakes it (`idle_instances` counts it). */
void connectorchild_attach_csm(connectorchild_t *cc);
/* The instance's thread records itself as it starts. Takes `childlock`. */
void connectorchild_setthread(connectorchild_t *cc, ovkthread_t *self);
/* Takes an ended instance out of its slot and puts it on `deathrow` (which destroys it with the
 * connector), forgetting its thread; `current_instances` becomes the number of records left. The
 * connector's next expiry sweep is due at once: entries bound to the instance fail there. The
 * thread's last touch of the record. Takes `expire_at_lock`, then `childlock`. */
void connector_retirechild(connectorchild_t *cc);
/* An instance record numbered `number` of the connector (NULL: none), with its I/O handle, arrays,
 * locks, conditions, proxy record, rate counter and name "(name,number)". Its reader state is
 * DEAD. */
connectorchild_t *connectorchild_create(connector_t *c, int number);
/* Waits for the record's pins, then destroys it. NULL is ignored. */
void connectorchild_destroy(connectorchild_t *cc);

/* ---- Configuration snapshots ---- */

/* The configuration of the connector as the calling thread sees it: the one it pinned since its
 * last safe point, else the current one, which it pins; for the thread building one with
 * connector_conf_begin, that one. Never NULL for a live connector; NULL for NULL. Valid for the
 * calling thread until it calls connector_conf_unpin (connector_checkrefresh does). */
const connectorconf_t *connector_conf(const connector_t *c);
/* A safe point: the calling thread lets go of configurations that were replaced since it pinned
 * them; it must hold no pointer into them. */
void connector_conf_unpin(void);
/* A configuration with the defaults of an unconfigured connector (no keywords applied). */
connectorconf_t *connectorconf_create(connector_t *c);
/* Frees a configuration and all it owns (driver library included). NULL is ignored. */
void connectorconf_free(connectorconf_t *cf);
/* Starts a configuration for the calling thread to fill (a fresh one), which its own
 * connector_conf and the option setters then use; one builder per connector at a time. */
connectorconf_t *connector_conf_begin(connector_t *c);
/* Makes the configuration being built the published one; the old one is freed when the last
 * thread that pinned it lets go. */
void connector_conf_publish(connector_t *c);
/* Drops the configuration being built; the published one stays. */
void connector_conf_discard(connector_t *c);

/* ---- Instance bookkeeping ---- */

/* Raise or lower `inuse` under `registerlock` (raising also lifts `maxinuse`); logged at DEBUG. */
void connector_registerinstance(connectorchild_t *cc);
void connector_unregisterinstance(connectorchild_t *cc);
/* Counts the instance once (sessionid 1) when it was not counted. */
void cc_register_instance(connectorchild_t *cc);
/* 1 when the instance was counted (and no longer is), else 0. */
int cc_unregister_instance(connectorchild_t *cc);
void connector_instances_inuse(connector_t *c, int *inuse, int *maxinuse);
/* Attaches a connected descriptor to the instance's I/O handle (unless it is the handle's own
 * connection already, as a modem line is), restarts `trn` at FIRST_TRN, clears
 * `unbindreceived` and calls `func_trninfo_init`. */
void cc_new_connection(connectorchild_t *cc, int fd);
/* With a logged-in user, adds 1 to the sessions of (user, remoteip). Takes `userlock` then
 * `sessions_lock`. */
void cc_add_session(connectorchild_t *cc);
/* Subtracts 1 from an existing count of (user, remoteip); never creates one. Takes `userlock`
 * then `sessions_lock`. */
void cc_remove_session(connectorchild_t *cc);
/* Appends to `ips` (owning char * copies) every other IP of the same user with sessions. Takes
 * `userlock` then `sessions_lock`. */
void cc_get_other_ips(connectorchild_t *cc, pbuf_t *ips);
/* The sessions counted for (user, ip); 0 when none. Takes `sessions_lock`. */
int connector_sessions_count(connector_t *c, const char *user, const char *ip);
/* Logs the user in: its name is copied under the user's lock (the user module's), then
 * `au` and `username` are set under `userlock`. */
void connector_set_au(connectorchild_t *cc, struct accessuser_s *au);
/* Replace `username` with a copy (NULL clears); the first takes `userlock`, the second REQUIRES:
 * `userlock` held. */
void connector_set_username(connectorchild_t *cc, const char *username);
void connector_set_username_locked(connectorchild_t *cc, const char *username);
/* Takes `au` away, releases the user and clears `username`. Takes `userlock`. */
void connector_logout(connectorchild_t *cc);

/* ---- Summary state (an instance's own states: connectorview.h) ---- */

/* Summary state for operators: 4 without records; else 8 any bound, 1 any connected, 2 all idle,
 * 3 all in error, else 4; plus CONNECTOR_STATE_HOLD when on hold; when force-closed 2 becomes 4
 * and CONNECTOR_STATE_FORCED_CLOSE is added. 4 for NULL. Takes `childlock`, then `flaglock`. */
int connector_getstate(connector_t *c);

/* ---- Plug-in facts ---- */

/* The facts handed to plug-ins: instance number, the connector's log level, its name and the
 * default options USERNAME and PASSWORD. Owned by the caller (connectorinfo_free). */
connectorinfo_t *connectorinfo_create(connectorchild_t *cc);
void connectorinfo_free(connectorinfo_t *info);
/* Fills `out` (cleared first with connectorinfo_clear) with copies of the instance's facts for a
 * call of `plugin`: the password only for a plug-in that runs inside this process, never for HTTP
 * and WUXA plug-ins, whose calls leave it. */
void connectorinfo_copy_for(connectorinfo_t *out, const connectorchild_t *cc,
                            const struct http_pluginconfig_s *plugin);
/* Frees the texts of `info`, leaving it zeroed. */
void connectorinfo_clear(connectorinfo_t *info);

/* ---- Logging ---- */

/* Admission of a connector's diagnostic line by its level byte: the DLR facility by
 * DLR_LOGLEVEL, the rest by LOGLEVEL; 1 without a connector. Any thread. */
int connector_logcheck(const connector_t *c, int flags);
int connectorchild_logcheck(const connectorchild_t *cc, int flags);
/* LOGLEVEL (1 without a connector) and DLR_LOGLEVEL. */
int connector_get_loglevels(const connector_t *c, int *dlr_loglevel);
/* Sets both levels (the configuration pass). */
void connector_set_loglevels(connector_t *c, int loglevel, int dlr_loglevel);

/* ---- Flag words and option sets ---- */

/* Set or clear the bits of word 0, 1 or 2 (taking `flaglock`), or read them (without it, unless a
 * configuration pass is rewriting them: then under it); another index does nothing (reads 0), and
 * so does a missing connector. Any thread. */
void connector_setflags(connector_t *c, int word, int32_t bits);
void connector_clearflags(connector_t *c, int word, int32_t bits);
int32_t connector_getflags(connector_t *c, int word);
/* Copies the three words, as one configuration left them, into flags[3] (read as
 * connector_getflags reads); for a missing connector only flags[0] is written, as 0. */
void connector_get_all_flags(connector_t *c, int32_t *flags);
/* Bracket a configuration pass's rewriting of the flag words and INSTANCES: between them readers
 * wait for `flaglock` instead of reading half a pass. Not nested. REQUIRES: `flaglock` held. */
void connector_flags_pass_begin(connector_t *c);
void connector_flags_pass_end(connector_t *c);
/* The reset before a connector is configured again: each word keeps its kept bits and gets its
 * defaults (CONNECTOR_FLAGS*_KEPT, CONNECTOR_FLAGS*_DEFAULT). Takes `flaglock`. */
void connector_resetflags(connector_t *c);
/* Sets INSTANCES to 0 and the removed bit: a refresh begins. Takes `flaglock`. */
void connector_reset_instances(connector_t *c);
/* INSTANCES, read as connector_getflags reads; 0 for NULL. */
int connector_get_instances(connector_t *c);
void connector_set_instances(connector_t *c, int instances);
/* XAUTH is empty or "basic" (any case). */
int connector_uses_xauth(const connector_t *c);
/* A UCS-2 or UTF-8 text whose header (NULL: none) does not make it one of several parts may not
 * be downgraded (DISABLE_UCS2_DOWNGRADE). */
int connector_disabled_downgrade(connector_t *c, int charcode, const udh_t *udh);
/* A GSM or Latin-1 text may not be upgraded to UCS-2: the allowed encodings hold any of 0x1a7
 * and ENABLE_UCS2_UPGRADE is not set. */
int connector_disabled_upgrade(connector_t *c, int charcode, uint32_t allowed);

/* Default and forced options. Keys 38 (ROUTE) and 43 (PROTOCOLID) and, as integers, 18 (VP) live
 * in their own fields. The texts belong to the configuration the calling thread sees (see
 * connector_conf); lengths are set to 0 when there is none. Setters write the configuration being
 * built (connector_conf_begin), else the published one: only while nothing reads it (creation,
 * the tools). */
const char *connector_option_get2(const connector_t *c, int key, int *len);
const char *connector_option_get(const connector_t *c, int key);
const char *connector_option_getnonnull(const connector_t *c, int key);
int connector_option_getint(const connector_t *c, int key, int def);
void connector_option_add(connector_t *c, int key, const char *text);
void connector_option_addint(connector_t *c, int key, int value);
void connector_option_delete(connector_t *c, int key);
const char *connector_foption_get2(const connector_t *c, int key, int *len);
const char *connector_foption_get(const connector_t *c, int key);
const char *connector_foption_getnonnull(const connector_t *c, int key);
int connector_foption_getint(const connector_t *c, int key, int def);
void connector_foption_add(connector_t *c, int key, const char *text);
void connector_foption_addint(connector_t *c, int key, int value);
void connector_foption_delete(connector_t *c, int key);
/* The entry's option, else the default one. */
const char *connector_qeoption_get2(const connector_t *c, const QE *qe, int key, int *len);
const char *connector_qeoption_get(const connector_t *c, const QE *qe, int key);
/* The forced option, else the entry's, else the default one. */
const char *connector_fqeoption_get2(const connector_t *c, const QE *qe, int key, int *len);
const char *connector_fqeoption_get(const connector_t *c, const QE *qe, int key);
int connector_fqeoption_getint(const connector_t *c, const QE *qe, int key, int def);

/* ---- Driver-library tables ---- */

struct protodriver_s *protodriver_create(void);
void protodriver_free(struct protodriver_s *pd);

/* ---- Route workers ---- */

/* A route-worker thread of the connector starts or ends. */
void connector_routeworker_enter(connector_t *c);
void connector_routeworker_exit(connector_t *c);
/* The worker waits for work (1) or has work again (0); waiting workers do not hold up a refresh. */
void connector_routeworker_setidle(connector_t *c, int idle);
/* The worker's safe point: while a refresh asks them to pause, it waits; 1 when it paused (its
 * configuration pins are renewed). Call it holding no lock: it is also where a pending
 * cancellation of the thread takes effect. */
int connector_routeworker_checkrefresh(connector_t *c);
/* 1 once the connectors are being cleared: the worker ends. */
int connector_routeworker_shouldstop(connector_t *c);

/* ---- Services of later connector modules ---- */

/* The delivery-report request is built with the message-handling keywords (connectorkeywords.h).
 * Text conversion and keywords are in connectortext.h, validity and TON/NPI in
 * connectorvalidity.h, mappings and substitution lists in mapping.h and sublist.h, the proxy
 * runtime in proxy.h. */

/* The delivery-report request passed to the next hop for the entry (connectorkeywords.h). */
int connector_dlrvalue(connectorchild_t *cc, QE *qe, const char *source, const char *destination);
/* PROTOCOLID: forced, else the entry's, else the default, else `def`. Built with splitting
 * (connectorsplit.h), not a stand-in. */
int connector_getprotocolid(const connector_t *c, const QE *qe, int def);

#ifdef __cplusplus
}

namespace kyt::connector {

/* The operation lists of an instance, each under its own lock. */
enum class OpList { sent, messages, replies };

/* Holds the lock of one of an instance's operation lists for a scope and, as it releases it,
 * stores the list's size in the list's count (`nopssent`, `npending_messages`,
 * `npending_replies`), so the count is what the last holder left. Every change of those lists is
 * made under one of these (a swap of the list pointer included: the size is read at release). */
class OpListLock {
 public:
  OpListLock(connectorchild_t *cc, OpList which)
      : lock_(which == OpList::sent       ? cc->opssent_lock
              : which == OpList::messages ? cc->pending_messages_lock
                                          : cc->pending_replies_lock),
        list_(which == OpList::sent       ? cc->opssent
              : which == OpList::messages ? cc->pending_messages
                                          : cc->pending_replies),
        count_(which == OpList::sent       ? cc->nopssent
               : which == OpList::messages ? cc->npending_messages
                                           : cc->npending_replies) {
    mutex_lock(lock_);
  }
  ~OpListLock() {
    count_.store(pbuf_size(list_), std::memory_order_release);
    mutex_unlock(lock_);
  }
  OpListLock(const OpListLock &) = delete;
  OpListLock &operator=(const OpListLock &) = delete;

 private:
  mutex_t *lock_;
  pbuf_t *&list_;
  std::atomic<int32_t> &count_;
};

}  // namespace kyt::connector
#endif

#endif
