/* User sources: the users file of a connector and the user tables (`kytuser`, `kytuseraccess`) of
 * a database profile, as the user holder (accesstype.h) reads them.
 *
 * A users file line is a name, a password and optionally keywords separated by commas and blanks
 * (KEYWORD or KEYWORD=value). The first faulty keyword ends the line and the file's load, keeping
 * the users read so far and the failing line's user. Failing lines are shown with the password
 * and the CRYPT_PASSWORD value masked.
 *
 * Database statements quote every text through the profile's live connection; the schema version
 * of the general profile (globalprofile_schema) decides which optional columns are read. */
#ifndef KYT_POLICY_ACCESSLOAD_H
#define KYT_POLICY_ACCESSLOAD_H

#include <kyt/vbuftype.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Appends a users file line as it may be shown: the password and a CRYPT_PASSWORD value as
 * "***". NULL line: nothing. */
void accessuser_mask_line(const vbuf_t *line, vbuf_t *out);

#ifdef __cplusplus
}
#endif

#endif
