/* The installation directory and the other directories and files of an installation. */
#ifndef KYT_FOUNDATION_DIRS_H
#define KYT_FOUNDATION_DIRS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The installation directory as a new string (ovk_free): $KYTDIR, else "/etc/kyt". */
char *kytdir_init(void);

#ifdef __cplusplus
}
#endif

#endif
