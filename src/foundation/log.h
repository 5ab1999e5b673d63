/* The log manager. One call names a facility (high four bits of the flags byte) and a level (low
 * four bits); the text begins with the reporting function's name and ": " and ends with "\n" (the
 * manager adds none). Never pass outside text as the format: log it through "%s".
 *
 * Files live in the log directory ($KYTLOGDIR, absolute or under the installation directory,
 * default "log" under it): "general" (FATAL to INFO), "debug" (every level, while any level is
 * above INFO), "profiling", "quorix", and per object "connector.", "pdu.", "plugin.", "wuxa.",
 * "db.", "service.", "group." or "throttle." followed by its name. Each line begins with the local
 * time to the microsecond (with or without the year by LOGYEAR) and a blank; then, by facility,
 * the thread id as 16 hexadecimal digits between bars and the level name padded to nine
 * characters. Files are created 0600 and close-on-exec; they rotate by time and by size.
 *
 * Every log call (xlog and its siblings) leaves errno as it found it: log on an error path, then
 * return, without saving errno around the call. Every entry point returns at once while the
 * manager does not exist, and may be called from any thread.
 *
 * Lock order: the rotation lock (held while rotation participants run), the repeated-message
 * table lock, then the global log lock, then a file's lock. A line is written under its file's
 * lock alone: the global lock guards the table of files, the captures and the time rotation, and
 * is never held while a line waits for its file or is written. A file unused for 5 seconds is
 * closed (by the next line to it or by logserver_flush), so that a file moved or removed from
 * outside is let go and made anew. A fork waits until no other thread holds a log lock (the
 * rotation lock included), so a child may log, flush and register participants. */
#ifndef KYT_FOUNDATION_LOG_H
#define KYT_FOUNDATION_LOG_H

#include <errno.h>
#include <sys/types.h>
#include <time.h>

#include <kyt/pbuf.h>
#include <kyt/vbuftype.h>
#include "foundation/settings.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Levels (low four bits). */
#define XLOG_FATAL 0
#define XLOG_CRITICAL 1
#define XLOG_ERROR 2
#define XLOG_WARNING 3
#define XLOG_INFO 4
#define XLOG_DEBUG 5
#define XLOG_DEBUG2 6

/* Facilities (high four bits). */
#define XLOG_GENERAL 0x00
#define XLOG_CONNECTOR 0x10
#define XLOG_WUXA 0x20
#define XLOG_PLUGIN 0x40
#define XLOG_PDU 0x50
#define XLOG_DLR 0x60
#define XLOG_PROFILING 0x70
#define XLOG_SAT 0x80
#define XLOG_DB 0x90
#define XLOG_SERVICE 0xA0
#define XLOG_QUORIX 0xB0
#define XLOG_GROUP 0xC0
#define XLOG_THROTTLE 0xD0

/* Log rotation parameters: period in seconds, size limit in bytes (0: none), files kept. */
typedef struct rotate_params_s {
  int secs;
  off_t size;
  int count;
} rotate_params_t;

/* A record that lines read while its owner changes it (a connector's ROTATELOGS, changed by a
 * refresh while the connector logs): the owner writes it with log_store_rotate_params, and every
 * line reads it once, field by field, with log_load_rotate_params. A line racing a change may see
 * the old size with the new count: harmless for one line. Any thread; NULL is ignored (stores
 * nothing, loads zeros). */
void log_store_rotate_params(rotate_params_t *to, const rotate_params_t *from);
rotate_params_t log_load_rotate_params(const rotate_params_t *from);

/* Admission check of an object (a connector instance): 1 admits the line. */
typedef int (*xlog_callback_t)(const void *object, int flags);

#if defined(__GNUC__)
#define XLOG_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define XLOG_PRINTF(fmt, args)
#endif

struct wuxa_client_s;

/* Admitted by the general level, DLR and SAT lines also by their own levels, profiling lines
 * while profiling is on. DLR and SAT lines go to the general files. */
void xlog(int flags, const char *format, ...) XLOG_PRINTF(2, 3);
/* Admitted when cb(object, flags) is 1 (no callback admits), DLR and SAT lines also by their own
 * levels; the general level is not consulted. `rp` governs connector and PDU files when it sets a
 * size or a period; it is read with log_load_rotate_params, so its owner may change it meanwhile
 * (as for every `rp` below). */
void xlog_cb(xlog_callback_t cb, const void *object, const rotate_params_t *rp, int flags,
             const char *format, ...) XLOG_PRINTF(5, 6);
/* Admitted when there is no callback or it returns 1; written to the facility's file of `name`. */
void xlog_cb2(xlog_callback_t cb, const void *object, const char *name, int flags,
              const char *format, ...) XLOG_PRINTF(5, 6);
void xlog_cb3(xlog_callback_t cb, const void *object, const char *name, const rotate_params_t *rp,
              int flags, const char *format, ...) XLOG_PRINTF(6, 7);
/* A connector event line, already formatted (no prefix is added), stamped `now` by the caller;
 * the file follows the connector's own rotation (`rp`) or the global one. */
void xlogconnector(int flags, const char *name, const rotate_params_t *rp, const char *line,
                   time_t now);
void xlog_group(const char *name, const char *format, ...) XLOG_PRINTF(2, 3);
/* Admitted when `level` is at most the client's own log level; nothing is written until the
 * client's reader is registered. */
void xlog_wuxa(const struct wuxa_client_s *client, int level, const char *format, ...)
    XLOG_PRINTF(3, 4);
/* The WUXA client belongs to the server subsystem, which registers at start how the log manager
 * reads a client: the reader returns the client's name (the file is "wuxa." and the name; NULL
 * writes to the general files) and stores its log level in *loglevel. NULL unregisters. */
typedef const char *(*xlog_wuxa_reader_t)(const struct wuxa_client_s *client, int *loglevel);
void xlog_set_wuxa_reader(xlog_wuxa_reader_t reader);
/* Always admitted: the caller decides. */
void xlog_throttle(const char *name, int level, const char *format, ...) XLOG_PRINTF(3, 4);

/* Life cycle: logserver_alloc is the first thing main does, logserver_free the last. */
void logserver_alloc(void);
void logserver_free(void);

/* Applying the configuration (see settings.h). logserver_initvalues_from resets the global
 * rotation parameters and reads NOLOGSERVER and LOGYEAR; log_setlevels_from does nothing when
 * both fromcmd and first are set; log_update_rotate_values_from reads ROTATELOGS and
 * ROTATELOGS_DEBUG (a value that does not parse keeps the defaults). */
void logserver_initvalues_from(const foundation_settings_t *s);
void log_setlevels_from(const foundation_settings_t *s, int fromcmd, int first);
void log_update_rotate_values_from(const foundation_settings_t *s);
/* The same, read from the general keys of a configuration store (NULL: the active one). */
void logserver_initvalues(struct dynconf3_s *store);
void log_setlevels(struct dynconf3_s *store, int fromcmd, int first);
void log_update_rotate_values(struct dynconf3_s *store);

/* The command line's --debug and --debug2: general, connector and DLR levels to `level`. */
void log_setlevels_fromcmd(int level);
/* Copies every line to standard output (--debug) or stops doing so (--nostdout). */
void log_setstdout(int on);
/* 1 while lines are copied to standard output. */
int log_getstdout(void);
/* Current levels, read without the lock. */
int log_get_xloglevel(void);
int log_get_cc_loglevel(void);
int log_get_dlr_loglevel(void);
int log_get_sat_loglevel(void);

/* Ends the start-up phase in which every line is flushed at once. */
void log_enable_flushlogs(void);
/* Flushes every open file, closes those unused for 5 seconds, and runs the time-rotation check;
 * once a second from housekeeping. Takes the global lock and each file's lock, not both at once. */
void logserver_flush(void);

/* Starts a capture for the calling thread: from now on the texts (without prefix) of admitted
 * lines of level WARNING or worse from every thread are collected into the returned list. Captures
 * of several threads run side by side, each with its own list; a thread that calls again while
 * its capture runs gets its running list. log_get_captured stops the calling thread's capture and
 * hands its list (heap strings) to the caller (pbuf_free); NULL when the thread started none. */
pbuf_t *log_capture(void);
pbuf_t *log_get_captured(void);

/* "DEBUG2" 6, "DEBUG" 5, "INFO" 4, "WARNING" 3, "ERROR" 2, "CRITICAL" 1, any other text 3,
 * NULL -1. */
int getloglevelfromstr(const char *text);

/* Appends `len` bytes of `text` (len < 0: up to its NUL) that a peer sent, for a log line, the way
 * the protocol logs write such text: bytes below 0x21, DEL and the backslash as "\xHH" (upper-case
 * hexadecimal), every other byte as it is. Text from outside then can neither end the line and
 * start a forged entry, nor split it into forged fields, nor pass for an escape. Every text a
 * peer controls goes through here before a log call prints it. NULL text or `out` appends
 * nothing. Any thread; takes no lock. */
void xlog_append_escaped(vbuf_t *out, const char *text, int len);

/* Writes the current time stamp of log lines with a terminating NUL into `buffer` (room for 27
 * bytes), stores the wall-clock seconds (TIME_OFFSET included) in *now when given, and returns
 * the stamp's length plus one. Takes the global log lock: never call it with that lock held (a
 * rotation participant, a caller between log_lock and log_unlock). */
int log_gettime(char *buffer, time_t *now);

/* Writes the calling thread's id as the line prefixes show it: the eight bytes of its pthread_t in
 * memory order, each as two upper-case hexadecimal digits, and a NUL (room for 17 bytes). NULL
 * writes nothing. Any thread; takes no lock. */
void log_threadid(char *buffer);

/* Takes (log_lock) and releases (log_unlock) the global log lock, for a caller that must see the
 * manager's state unchanged across several steps; log no line in between. */
void log_lock(void);
void log_unlock(void);

/* Rotation participants. When a period of local time ends, the manager renames the general,
 * debug, profiling and Quorix files at once; at the next logserver_flush it calls every
 * registered participant, which names the files of its objects that rotate by time by calling
 * `rename_file` once per file (facility XLOG_CONNECTOR, XLOG_PDU, XLOG_WUXA, XLOG_PLUGIN, XLOG_DB,
 * XLOG_GROUP ... and the object's name), and renames those with the same stamp. Participants run
 * in the housekeeping thread without the log manager's locks: they may take their own locks and
 * log, but must not register or unregister, and nobody may unregister a participant while
 * holding a lock that the participant takes. */
typedef void (*log_rotate_file_t)(int facility, const char *name, void *rotation);
typedef void (*log_rotate_participant_t)(void *arg, log_rotate_file_t rename_file, void *rotation);
/* 0, or -1 while the manager does not exist. */
int log_rotate_register(log_rotate_participant_t participant, void *arg);
void log_rotate_unregister(log_rotate_participant_t participant, void *arg);

#ifdef __cplusplus
}

#include <string_view>

#include "foundation/vbuf.h"

namespace kyt {

// A peer's text escaped for one log call (xlog_append_escaped): c_str() goes to a "%s".
class LogText {
 public:
  explicit LogText(std::string_view text) {
    xlog_append_escaped(buf_.get(), text.data(), static_cast<int>(text.size()));
  }
  explicit LogText(const vbuf_t *text) : LogText(kyt::view(text)) {}
  explicit LogText(const char *text)
      : LogText(text ? std::string_view(text) : std::string_view()) {}
  const char *c_str() const { return buf_.c_str(); }

 private:
  StackVbuf<128> buf_;
};

// Keeps errno as it was across clean-up on a failure path (closing a descriptor, freeing a
// session) so that the caller still sees why the operation failed. Log calls need none.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper &) = delete;
  ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

 private:
  int saved_;
};

}  // namespace kyt
#endif

#endif
