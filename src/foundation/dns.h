/* The mail-domain cache: per destination domain its mail exchangers and their addresses (MX, AAAA,
 * A and CNAME records from the system resolver, kept for their time to live) and its sending
 * limits (sessions at once, mails per session, mails per minute, the pause after a failure), set
 * by DOMAIN sections of the configuration with "*" as the defaults.
 *
 * Entries of DOMAIN sections live until dns_destroy. Entries made on demand (the recipients'
 * domains, outside input) are dropped once idle: not asked for by dns_getlockeddomain for
 * DNS_IDLE_SECONDS, no queue entry bound to them, no session open, not paused and no mail in the
 * last minute; the next use makes them afresh. A pointer to an entry therefore stays valid while
 * the caller holds the entry's lock, has bound a queue entry to it (dns_usedomain) or counts a
 * session on it, and not beyond.
 *
 * Functions described "Takes the entry's lock" take and release it themselves: the caller must
 * not hold it. The cache's own locks (one per shard of the domains) are held only to find, create
 * or drop an entry (an indexed look-up, never a walk over the domains) and never while a thread
 * waits for an entry's lock, so a domain whose look-up is slow stalls only the threads that want
 * that domain; an entry's lock may be held while a cache lock is taken.
 *
 * A look-up that finds no such domain, or no MX record for it, delivers to the domain itself (its
 * own addresses, cached an hour). Each thread keeps its TCP connection to the name server; a
 * query that fails without a verdict on the name is asked once more over a new connection (the
 * server may have closed the old one), and a temporary failure that persists (no answer, a server
 * failure) falls back to nothing: the domain is paused for its retry time and looked up again
 * afterwards. */
#ifndef KYT_FOUNDATION_DNS_H
#define KYT_FOUNDATION_DNS_H

#include <kyt/pbuf.h>
#include <kyt/vbuftype.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

#include "foundation/dynconf3.h"
#include "foundation/mutex.h"
#include "foundation/tcp.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mx_record_s;

/* One address of a mail exchanger (port 0). */
typedef struct ip_record_s {
  struct sockaddr_storage addr;
  struct mx_record_s *mx_record; /* the exchanger it belongs to */
} ip_record_t;

/* One mail exchanger. Records are tried by ascending prio, then ascending rnd (drawn once per
 * record, so exchangers of equal preference are tried in an order chosen at random). */
typedef struct mx_record_s {
  int prio;           /* MX preference */
  uint32_t rnd;       /* tie-break among equal preferences */
  time_t valid_until; /* wall-clock second after which the record is dropped; -1: no TTL */
  char *name;         /* host name of the exchanger, owned */
  char *cname_value;  /* alias found for name, owned, or NULL */
  pbuf_t a_records;   /* ip_record_t, owned: IPv6 addresses first as found, then IPv4 */
} mx_record_t;

/* Bit of domaininfo_t.flags: configured by a DOMAIN section. */
#define DOMAININFO_CONFIGURED 0x1

/* Seconds after its last dns_getlockeddomain an unused entry made on demand may be dropped. */
#define DNS_IDLE_SECONDS 3600

/* Mails of the last minute, counted per second (opaque). */
struct dns_minute_count_s;

/* One destination domain and port. */
typedef struct domaininfo_s {
  char *domainname;     /* owned */
  mutex_t *lock;        /* guards every field below up to `port` */
  pbuf_t records;       /* mx_record_t, owned, in the order they are tried */
  int flags;            /* DOMAININFO_CONFIGURED */
  int mailsthissession; /* mails since the open sessions last dropped to 0 */
  int mailspersession;  /* limit of mailsthissession; <= 0: none */
  int mailsperminute;   /* limit of mails within 60 seconds; <= 0: none */
  int mailsthisminute;  /* not used */
  int maxsessions;      /* limit of simultaneous sessions */
  int sessions;         /* sessions open to the domain */
  int retrytime;        /* seconds the domain is paused after a failure */
  int entries;          /* queue entries bound to the domain */
  time_t lookup;        /* monotonic second of the last dns_getlockeddomain */
  time_t lastmail;      /* not used */
  time_t holduntil;     /* monotonic second until which the domain is paused */
  /* Mails of the last minute, held against mailsperminute: owned, NULL until one is counted. */
  struct dns_minute_count_s *minute_count;
  vbuf_t port; /* port text of connections to the domain */
  /* Guarded by the cache lock of the entry's shard: threads between finding the entry and locking
   * it, and the entry's place among those made on demand, least recently asked for first. */
  int pins;
  struct domaininfo_s *idle_prev, *idle_next;
} domaininfo_t;

/* Once per process (until dns_destroy): reads the DOMAIN sections of `conf` ("*" holds the
 * defaults of every other entry; a NULL `conf` leaves the built-in defaults) and creates one
 * configured entry per other section. Not thread-safe: runs before the threads that use the
 * cache. */
void dns_init(dynconf3_t *conf);
/* Frees every entry; no thread may use the cache meanwhile or hold an entry afterwards. */
void dns_destroy(void);

/* The entry of that domain (ASCII case ignored) and, with a non-empty port, that port text; made
 * with the defaults when there is none yet. Without a port, of several entries for the name the
 * least recently asked for. Returned locked; NULL before dns_init or for a NULL name. Takes a
 * cache lock, then the entry's (waiting for it without the cache lock). May drop a few idle
 * entries made on demand. */
domaininfo_t *dns_getlockeddomain(const char *domain, const vbuf_t *port);
/* Lock and unlock the entry; NULL is ignored. */
void dns_domainlock(domaininfo_t *d);
void dns_domainunlock(domaininfo_t *d);
/* One more queue entry bound to the domain. REQUIRES: the entry's lock held. */
void dns_usedomain(domaininfo_t *d);
/* One queue entry less. Takes the entry's lock. */
void dns_releasedomain(domaininfo_t *d);
/* One session less (none below 0); when none are left the per-session mail count starts again.
 * Takes the entry's lock. */
void dns_domainrelease(domaininfo_t *d);
/* One mail sent at the monotonic second `now`. Takes the entry's lock. */
void dns_mailsent(domaininfo_t *d, time_t now);
/* Pauses the domain for its retry time. Takes the entry's lock. */
void dns_pause(domaininfo_t *d);
/* 1 when the domain may be sent one more mail now: not paused, under its mails-per-session and
 * mails-per-minute limits; else 0 (also for NULL). With `lock` set it takes the entry's lock
 * itself, else REQUIRES: the entry's lock held. */
int dns_throttleok(domaininfo_t *d, int lock);
/* The number of entries cached. Takes the cache locks one after the other. */
int dns_domaincount(void);

/* Refreshes the cache and stores the first usable address (port 0), the exchanger's name and its
 * preference in `out`. 1 when there was one, else 0. Takes the entry's lock and resolves under
 * it. */
int domain_get_first(domaininfo_t *d, kyt_ipaddr_t *out);
/* Forgets the address in `result` and stores the next one; 1 or 0. Takes the entry's lock. */
int domain_get_next(domaininfo_t *d, kyt_ipaddr_t *result);
/* Forgets the address in `result` (after a failed delivery). Takes the entry's lock. */
void domain_remove_result(domaininfo_t *d, const kyt_ipaddr_t *result);

/* Closes the calling thread's resolver state when it was opened; dns_init registers it as a
 * thread-exit hook, so registered worker threads call it as they end (a thread that does not is
 * cleaned up at its exit anyway). */
void dns_cleanup_thread(void);

/* Reading DNS answers (outside input). The MX records of an answer go into `records` (a sorted
 * array of mx_record_t, see mx_records_init), valid until now + TTL; the result is the number of
 * MX records the answer held (an exchanger named "." is counted but not kept), -1 when the
 * message does not parse. */
int dns_parse_mx_answer(const unsigned char *answer, int len, time_t now, pbuf_t *records);
/* The A and AAAA records of an answer are added to the record's addresses, and a CNAME record
 * replaces its cname_value; the result is the number of such records, -1 when the message does
 * not parse. */
int dns_parse_address_answer(const unsigned char *answer, int len, mx_record_t *rec);
/* An empty array of mx_record_t kept in the order exchangers are tried; pbuf_destroy frees them. */
void mx_records_init(pbuf_t *records);

#ifdef __cplusplus
}
#endif

#endif
