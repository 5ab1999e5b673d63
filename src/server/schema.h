/* The database schema of the global profile (DBPROFILE): the version check at every start and the
 * upgrade of --upgradedb and --upgradesql.
 *
 * TODO(stand-in): the check and the upgrade ladder are not built yet. kyt_versioncheck only reads
 * the version from the global profile's kytsystem table into globalprofile_schema (-1 without a
 * profile or a version) and lets the start go on; kyt_upgradeschema does nothing. */
#ifndef KYT_SERVER_SCHEMA_H
#define KYT_SERVER_SCHEMA_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0 to go on, -1 to stop the start. Start-up, main thread. */
int kyt_versioncheck(void);
/* Runs (forreal 1) or prints (0) the upgrade: 0, -1 or the failing command's error. */
int kyt_upgradeschema(int forreal);

#ifdef __cplusplus
}
#endif

#endif
