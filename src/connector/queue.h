/* queues.dat, read once at start-up, and the emptying of every queue at shutdown. Both run on the
 * main thread: the load before connector threads are released, the emptying after they stopped. */
#ifndef KYT_CONNECTOR_QUEUE_H
#define KYT_CONNECTOR_QUEUE_H

#include "foundation/list.h"

#ifdef __cplusplus
extern "C" {
#endif

struct connectorchild_s;
struct dirinfo_s;

/* Loads queues.dat from the installation directory into the connector queues and deletes it.
 * Start-up only, before connector threads are released. */
void queues_load(void);
/* Reads one such file (dirname NULL: filename is the path) and deletes it; the entries queued,
 * 0 when there is no file, -1 when the line matcher cannot be built (the file is kept). */
int queues_loadfile(const char *dirname, const char *filename, struct dirinfo_s *dirinfo);
/* Values of the hexadecimal keys longer than this many digits are refused. */
#define QUEUES_MAX_HEX_DIGITS 1024

/* Emptying queues at shutdown. */

/* Empties one list under its caller lock: each entry is saved to the queue-entry store first when
 * `flush` is non-zero, then freed without store removal. `cc` (may be NULL) names the instance in
 * the log line and its connector in the store. */
void queue_clear(struct connectorchild_s *cc, list_t *queue, int flush);
/* The argument of queue_clear_list. */
typedef struct queue_clear_arg_s {
  struct connectorchild_s *cc;
  int flush;
} queue_clear_arg_t;
/* queue_clear on one list (a pbuf_func_foreach_t over a connector's per-user queue tree), then
 * destroys the list. `argument` is a queue_clear_arg_t. */
void queue_clear_list(void *list, void *argument);
/* Empties the queues of every connector not removed by a refresh, then the orphan queue. After
 * the connector threads have stopped. */
void queues_flush(int flush);

#ifdef __cplusplus
}
#endif

#endif
