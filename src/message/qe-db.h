/* The queue-entry store: queued messages survive a restart because every entry that enters a
 * connector queue is written to it and removed when it leaves.
 *
 * TODO(stand-in): the stores issue builds the store (Tokyo Cabinet, LevelDB and remote back-ends,
 * loading, export) and replaces this file. Until then the two dispatchers below call hooks that
 * are empty unless a test sets them; the marks they test are the real ones. */
#ifndef KYT_MESSAGE_QE_DB_H
#define KYT_MESSAGE_QE_DB_H

#include <kyt/qetype.h>
#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

struct connector_s;

typedef int (*qe_db_save_func_t)(struct connector_s *connector, QE *qe, vbuf_t *buf);
typedef int (*qe_db_remove_func_t)(QE *qe);

/* Stores the entry unless it is marked never to be stored (then 0 without a call). `connector`
 * and `buf` may be NULL. 0, or -1. */
int qe_db_save(struct connector_s *connector, QE *qe, vbuf_t *buf);
/* Removes the entry from the stores its marks name; 0 without a mark. */
int qe_db_remove(QE *qe);
/* TODO(stand-in): sets the hooks (NULL: none). Set before threads use the store. */
void qe_db_set_hooks(qe_db_save_func_t save, qe_db_remove_func_t remove);

#ifdef __cplusplus
}
#endif

#endif
