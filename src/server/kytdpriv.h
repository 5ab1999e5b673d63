/* What kytd's own files share beyond kytd.h. Main thread unless said otherwise. */
#ifndef KYT_SERVER_KYTDPRIV_H
#define KYT_SERVER_KYTDPRIV_H

#ifdef __cplusplus
extern "C" {
#endif

/* The detaching fork's child takes over the control segment its parent obtained. */
void kytd_shm_adopt(void);
/* Detaches and removes the server's own segment (shutdown); nothing in other processes. */
void kytd_shm_remove(void);
/* Takes over the installation directory text (ovk_free at cleanup2). */
void kytd_set_kytdir(char *dir);
/* After cleanup: releases a start lock still held and clears the total queue size. */
void kytd_after_run(void);
/* The server's answer to a refresh or reload request of the segment: why a configuration was
 * refused (NULL or "": no line to name; cut to fit) and the result into byte 1, then status 1
 * unless a stop was asked meanwhile. */
void kytd_refresh_answer(int request, int result, const char *why);
/* The expiry sweeps of the housekeeping pass. Takes the refresh lock. */
void kytd_expire_sweeps(void);
/* Frees SERVERNAME and DEFAULT_CHARGE (shutdown). */
void kytd_free_settings(void);

#ifdef __cplusplus
}
#endif

#endif
