/* The daemon kytd: its process-wide values, the control segment through which a second kytd stops,
 * refreshes or reloads the running one, the start-up report to the waiting parent, the
 * housekeeping pass, the application of a configuration (first at start, then on every refresh or
 * reload) and the selection of each store's back-end.
 *
 * Threads: the values below are written by the option parser and the start sequence while the
 * process is single-threaded, and read afterwards. kytd_refresh and the housekeeping sweeps run
 * under the refresh lock (one at a time, whichever thread asks). */
#ifndef KYT_SERVER_KYTD_H
#define KYT_SERVER_KYTD_H

#include <stdint.h>
#include <stdio.h>

#include "foundation/log.h"
#include "message/backend.h"
#include "message/storesettings.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dbprofile_s;
struct dynconf3_s;
struct connectorchild_s;
struct service_s;

/* Run modes (kytdrunmode). */
enum {
  KYTD_MODE_SERVER = 0,
  KYTD_MODE_STOP = 1,
  KYTD_MODE_REFRESH = 2,
  KYTD_MODE_RELOAD = 3,
  KYTD_MODE_UPGRADEDB = 4,
  KYTD_MODE_UPGRADESQL = 5,
  KYTD_MODE_VERIFY = 6,
  KYTD_MODE_VERSION = 7,
  KYTD_MODE_IMPORTXML = 8,
  KYTD_MODE_EXPORTXML = 10,
  KYTD_MODE_INITDBCONFIG = 12
};

/* Status byte of the control segment. */
enum {
  KYTD_STATUS_STARTING = 0,
  KYTD_STATUS_RUNNING = 1,
  KYTD_STATUS_STOP = 2,
  KYTD_STATUS_REFRESH = 3,
  KYTD_STATUS_RELOAD = 4
};

/* The control segment's size and the key that SHMKEY 0 stands for. */
#define KYTD_SHM_SIZE 1000
#define KYTD_SHM_DEFAULT_KEY 0x98548131

extern int kytdrunmode;
extern int logstdout;       /* log output copied to standard output */
extern int keeptty;         /* stay in the foreground */
extern int loglevelfromcmd; /* --debug: the configuration's log levels are not applied */
extern int yes_entered;     /* --yes */
extern int for_testing;     /* --testing; nothing reads it */
extern int pipefd[2];       /* the start pipe (read end, write end); -1 while there is none */
extern int shmkey;          /* SHMKEY as configured (0: the default key) */
/* The server's attached control segment; NULL in every mode but the server's and before it is
 * obtained. */
extern unsigned char *shmptr;

/* The status byte of `segment`; 0 for NULL. Any thread. */
int kytd_status_get(const unsigned char *segment);
/* Writes the status byte; NULL is ignored. Any thread, the SIGTERM handler included. */
void kytd_status_set(unsigned char *segment, int status);
/* Replaces the byte by `to` only while it still holds `from`: 1 when it did. A stop asked between
 * reading the byte and writing it is never overwritten. */
int kytd_status_swap(unsigned char *segment, int from, int to);
/* Obtains the server's own segment (created when missing, refused while another process is
 * attached), sets shmptr and clears the status byte a dead server may have left. 0 or -1. */
int kytd_shm_obtain(void);

/* The stop client (--stop): the progress and outcome on standard output. 0 when the server
 * stopped, was not running or is already stopping; 1 when it did not stop within the rounds. */
int kytd_signal_stop(void);
/* The refresh client (--refresh with closeall 1, --reload with 0). 0 when the server applied the
 * new configuration, -1 otherwise (no server, stopping, no answer, or the server's result not
 * 0). */
int kytd_signal_refresh(int closeall);
/* Rounds (one second each by default) the clients wait; 0 restores 60 rounds of 1000 ms. Tests
 * shorten them. */
void kytd_set_client_rounds(int rounds, int round_ms);

/* The start-failure report: formats the message (at most 4096 bytes), writes the exit code in
 * decimal to the start pipe when it exists, logs the message at `level`, then, unless logstdout,
 * writes it to the start pipe or, without one, to standard output. */
void pipelog(int exitcode, int level, const char *format, ...) XLOG_PRINTF(3, 4);
/* The detaching fork. Returns in the child only; the parent exits with the outcome of the start. */
void disconnect_tty(void);

/* Every signal that can be held back: all but the synchronous faults (SIGSEGV, SIGBUS, SIGFPE,
 * SIGILL, SIGTRAP, SIGSYS, SIGABRT), which a blocked mask cannot hold and would only hide. */
#include <signal.h>
void kytd_blockable_signals(sigset_t *set);
/* Blocks every signal but SIGKILL, SIGSTOP and SIGTERM (and SIGINT in the foreground) in the
 * calling thread and installs caught_signal for them: threads created afterwards inherit the
 * mask. */
void setup_signals(void);
/* The stop handler: writes status 2. */
void caught_signal(int signo);

/* Logs the number of threads the configured server will use. */
void count_threads(void);
/* --threadcount: creates threads with 512 KiB stacks until one fails, prints the number to
 * standard error, then releases and joins them. */
void kyt_countthreads(void);

/* The command line from argv[1] on; returns the index of the first word not beginning with '-'.
 * --help and --threadcount end the process; an unknown option or a bad --seqno exits 1. */
int get_options(int argc, char **argv);
void print_program_help(void);
void print_program_info(void);

/* The start sequence, the housekeeping loop and the mode's work on the loaded store (taken over:
 * made active once the server is set up, discarded on every other way out). The exit code. */
int run(struct dynconf3_s *conf);
/* One housekeeping pass: 0 to go on, -1 when a stop was requested. Main thread. */
int do_things(void);
/* The shutdown sequence, and its last stage (the process-wide tables and texts), which main runs
 * once the children are reaped. Main thread. */
void cleanup(void);
void cleanup2(void);

/* The housekeeping pass's pause in ms (default 1000; 0 restores it). Tests shorten it. */
void kytd_set_pass_ms(int ms);
/* Passes since the last expiry sweep; the number of sweeps run so far (for tests). */
int kytd_expire_counter(void);
long kytd_sweeps_run(void);

/* Reads the configuration files anew and applies them: closeall 1 closes every connection first
 * (refresh), 0 keeps them (reload). `initiator` (NULL: none) is neither closed nor paused. 0, or
 * the error code (1 unreadable files, 14 plug-ins or SAT pools, 17 the instances could not be
 * paused, or the connector module's result); on failure the old store stays active. Any thread;
 * takes the refresh lock (a second request waits). */
int kytd_refresh(int closeall, struct connectorchild_s *initiator);
/* Applies `conf` (first 1: at start, nothing paused). 0 or an error code. REQUIRES: the refresh
 * lock held. On return *conf is the store to keep or discard (a database configuration may have
 * replaced it). */
int server_refresh(struct dynconf3_s **conf, int first, int closeall,
                   struct connectorchild_s *initiator);
/* Creates or updates the plug-ins, SAT pools and connectors from *conf, from the database's
 * tables with DBCONFIG (the last good tables when the new ones fail). 0 or an error code. */
int update_connectors(struct dynconf3_s **conf, int update, int testonly, int init_db);
int update_connectors_and_deps(struct dynconf3_s *conf, int update, int testonly, int init_db);

/* The back-end that `key` (else BACKEND, else `def`) names: BACKEND_TC for "FILE" and "TC",
 * BACKEND_LEVELDB for "LEVELDB" (exact), BACKEND_SERVICE for an HTTP service's name when
 * `service` is given (*service set); 0 on error (reported through pipelog). */
backend_t backend_from_key(struct dynconf3_s *conf, int key, backend_t def,
                           struct dbprofile_s **profile, struct service_s **service);
/* Selects a store's back-end: `install` gets the number, or `install_service` (NULL: the store
 * takes none) the service. 0 or -1. */
int kyt_backend_set(struct dynconf3_s *conf, int key, backend_t def,
                    void (*install_service)(struct service_s *service),
                    void (*install)(backend_t backend));

/* --exportxml: writes kyt.xml in the current directory, never over an existing file. 0, or 1 when
 * the file exists or cannot be written (a partial file is removed). */
int export_spool(void);
/* Loads the SAT entries and keyword sessions: 0 or the failing loader's result. */
int load_sat_and_kwsession(void);

/* SERVERNAME ("KYT" when empty) and DEFAULT_CHARGE ("0.0001"): copied into `out` (NUL
 * terminated, cut to `size`). Any thread: a refresh replaces them without disturbing a reader. */
void kytd_servername(char *out, size_t size);
void kytd_default_charge(char *out, size_t size);
/* DISABLE_CREDITS, REFRESH_SLEEP and EXPIRE_INTERVAL as last applied. Any thread. */
int kytd_disable_credits(void);

/* Tests: the refresh wait rounds (45) of connector_lockall are the connector module's. The
 * refresh lock for in-process tests that call the sweeps beside a refresh. */
void kytd_refresh_lock(void);
void kytd_refresh_unlock(void);

#ifdef __cplusplus
}
#endif

#endif
