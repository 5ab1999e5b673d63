/* The log manager's entry points. One call names a facility (high four bits of the flags byte)
 * and a level (low four bits); the text begins with the reporting function's name and ": " and
 * ends with "\n" (the manager adds none). Never pass outside text as the format. */
#ifndef KYT_FOUNDATION_LOG_H
#define KYT_FOUNDATION_LOG_H

#include <kyt/vbuftype.h>
#include <sys/types.h>
#include <time.h>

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

/* Admission check of an object (a connector instance): 1 admits the line. */
typedef int (*xlog_callback_t)(const void *object, int flags);

#if defined(__GNUC__)
#define XLOG_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define XLOG_PRINTF(fmt, args)
#endif

void xlog(int flags, const char *format, ...) XLOG_PRINTF(2, 3);
void xlog_cb(xlog_callback_t cb, const void *object, const rotate_params_t *rp, int flags,
             const char *format, ...) XLOG_PRINTF(5, 6);
void xlog_cb2(xlog_callback_t cb, const void *object, const char *name, int flags,
              const char *format, ...) XLOG_PRINTF(5, 6);
void xlog_cb3(xlog_callback_t cb, const void *object, const char *name, const rotate_params_t *rp,
              int flags, const char *format, ...) XLOG_PRINTF(6, 7);

void logserver_alloc(void);
void logserver_free(void);

#ifdef __cplusplus
}
#endif

#endif
