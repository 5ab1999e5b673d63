/* Configuration held in the database. With the general option DBCONFIG, connectors, plug-ins, SAT
 * pools and general options also come from five tables of the profile that DBPROFILE names
 * (cfg_connectors, cfg_connectoroptions, cfg_plugins, cfg_satpools, cfg_general, each behind
 * TABLE_PREFIX). Every change is exported once into a directory of configuration files,
 * dbconfig/<20YY-MM-DD_hh:mm:ss of the newest change> under the installation directory, which is
 * read into the store after server.cfg, so the files' values win. The last export that loaded and
 * applied is remembered by the symbolic link dbconfig/lastok and a row of kytsystem, and serves
 * when a newer one fails. --initdbconfig copies the file configuration's sections into the tables.
 *
 * The exported files are read by the configuration parser, so what goes into them is checked: a
 * name or value holding CR, LF or NUL, and a name holding white space, "<", ">" (or, for an
 * option, "="), is refused with a WARNING and its option or section left out. dbconfig and the
 * export directories are made 0700 and the files 0600, whatever the umask: they hold passwords.
 *
 * The server's configuration step calls these, one call at a time. */
#ifndef KYT_MESSAGE_DBCONFIG_H
#define KYT_MESSAGE_DBCONFIG_H

#include <dirent.h>

#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

struct dynconf3_s;

/* Exports the tables of the profile that the store's DBPROFILE names when they changed since the
 * last export. `name` gets the new export's name, or is emptied when nothing new was exported or
 * the export failed (a failed export's directory stays, so the same change is not tried again).
 * 0 on success (also when nothing was exported); 14 without a profile or when a table cannot be
 * read; -1 when a directory cannot be made, or the failing file's result. */
int dynconf_load_from_db(struct dynconf3_s *store, vbuf_t *name);
/* Reads the ".cfg" files of the export `name` into the store, or of lastok when `name` is NULL,
 * empty or its directory cannot be opened. 0, a file's failing result, or -1 when a named export
 * and lastok both cannot be opened (without a name a missing lastok is fine: 0). */
int dynconf_read_dbconfig(struct dynconf3_s *store, const char *name);
/* Points lastok at the export (replaced in one step). */
void dynconf_update_lastok(const char *name);
/* Removes the link dbconfig/current after an export could not be used. */
void dynconf_remove_current(void);
/* Records the export as kytsystem's "dbconfig_lastok" (with "_<NODEID>" when NODEID > 0). */
void dynconf3_update_dbconfig(struct dynconf3_s *store, const char *name);
/* --initdbconfig: copies the store's connector, plug-in and SAT-pool sections into the tables in
 * one transaction; the first failing statement rolls everything back. 0 or -1. */
int dynconf_init_dbconfig(struct dynconf3_s *store);
/* Reads every file of the open directory whose name ends in ".cfg" (and is longer than four
 * characters) with dynconf3_parsefile; the first failing result is returned. */
int dynconf_parsedir(struct dynconf3_s *store, DIR *dir, const char *dirname);

/* Applies a store read with the database's configuration: 0 when it was applied. */
typedef int (*dynconf_apply_t)(struct dynconf3_s *store, void *arg);
/* The configuration step with DBCONFIG set in *store (a store just read from the files): exports,
 * reads the export (or lastok) into *store and applies it. When reading or applying fails it
 * removes `current`, replaces *store by a fresh store from the files (dynconf3_new; the failed
 * export's options must not stay in it), reads lastok into that and applies again. A new export
 * that was read and applied becomes lastok and is recorded in kytsystem. Returns the result of
 * the last step; *store is the caller's either way (NULL when no fresh store could be read).
 * Without DBCONFIG it only applies *store. */
int dynconf_update_from_db(struct dynconf3_s **store, dynconf_apply_t apply, void *arg);

#ifdef __cplusplus
}
#endif

#endif
