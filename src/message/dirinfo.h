/* The legacy spool tree: one record per directory, counting the files in it.
 *
 * TODO(stand-in): the spool-tree issue builds the tree (roots, file names, the start-up walk,
 * clean-up) and replaces this file; until then a record only counts its files. */
#ifndef KYT_MESSAGE_DIRINFO_H
#define KYT_MESSAGE_DIRINFO_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dirinfo_s {
  int files; /* files counted in the directory */
} dirinfo_t;

/* One more file in the directory; nothing for NULL. */
void dirinfo_addchild(dirinfo_t *d);
/* Deletes the file at `path` and counts one fewer in `d` (may be NULL); nothing without a path
 * or when the file cannot be deleted. */
void dirinfo_unlink(dirinfo_t *d, const char *path);

#ifdef __cplusplus
}
#endif

#endif
