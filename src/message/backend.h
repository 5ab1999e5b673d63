/* The store back-ends an entity (queue entries, status information, delivery reports, keyword
 * sessions, keyword store, SAT and SCTS entries, the id counter, connector state) can be kept in.
 * The numbers are what the start-up code hands to each entity's set-up function; they never
 * change. */
#ifndef KYT_MESSAGE_BACKEND_H
#define KYT_MESSAGE_BACKEND_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum backend_e {
  BACKEND_NONE = 0,
  BACKEND_MYSQL = 1,
  BACKEND_FILE = 2,
  BACKEND_TC = 3, /* Tokyo Cabinet files in the spool directory ("FILE" and "TC" select it) */
  BACKEND_LEVELDB = 4,
  BACKEND_SERVICE = 5 /* a remote HTTP service named by a SERVICE section */
} backend_t;

#ifdef __cplusplus
}
#endif

#endif
