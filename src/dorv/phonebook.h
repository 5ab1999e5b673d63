/* Phonebooks: named lists of addresses per user (or shared), kept in the global database profile
 * and maintained over DORV (operations 20 to 25).
 *
 * TODO(stand-in): phonebooks are not built yet; every action answers 14 (no database result) and a
 * listing adds nothing. */
#ifndef KYT_DORV_PHONEBOOK_H
#define KYT_DORV_PHONEBOOK_H

#include <kyt/dorvtype.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runs PBCREATE .. PBREMOVE (20 .. 24) with the request's options for `user`; `isadmin` 1 allows
 * shared phonebooks and other users' ones. The DORV result code. Any thread. */
int pb_action(const dorv_oh_t *request, int op, const char *user, int isadmin);
/* Appends the PBLIST answer for `user` to `response` (nothing without a database). */
void pb_genlist_to(const dorv_oh_t *request, const char *user, int isadmin, dorv_oh_t *response);

#ifdef __cplusplus
}
#endif

#endif
