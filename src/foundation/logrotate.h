/* Rotation values and the renaming of rotated log files.
 *
 * A rotation value is a period, a number with an optional time unit (s, m, h, d, w; any case),
 * such as "1d"; or a size and a file count, a number with an optional size unit (k, m, g), ":" and
 * the count, such as "100M:5". The same syntax serves the other time-span settings of the system.
 * A period turns at multiples of itself counted from the epoch in local time (1d at local
 * midnight, 1h at full hours); the file is renamed with the stamp of the period that ended. A size
 * rotation renames the file to ".1" after shifting ".1" ... to ".2" ... and dropping ".count". */
#ifndef KYT_FOUNDATION_LOGROTATE_H
#define KYT_FOUNDATION_LOGROTATE_H

#include <time.h>

#include <kyt/vbuftype.h>
#include "foundation/log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds per time unit: none or 's' 1, 'm' 60, 'h' 3600, 'd' 86400, 'w' 604800; another letter
 * is logged at WARNING and counts as 1. */
long dynconf_time_unit(int letter);
/* Bytes per size unit: none 1, 'k' 1024, 'm' 1048576, 'g' 1073741824; another letter as above. */
long dynconf_size_unit(int letter);

/* Parses a rotation value. On success (0) the number goes to values[0], the count to values[1] (0
 * when not given), the number of parts (1 without ":", 2 with it) to *parts and the unit letter
 * (0 when none) to *unit. A syntax error, or a count above 2147483647, is logged at WARNING with
 * "***" marking where the text went wrong, and gives -1. */
int dynconf_parse_rotate_values(const char *keyword, const char *text, long values[2], int *parts,
                                char *unit);

/* Parses a rotation value into *rp: a period sets secs and clears size (count unchanged); a size
 * sets size and count and clears secs. Returns the number of parts, 0 after an error (*rp
 * untouched). */
int log_parse_rotate_values(const char *keyword, const vbuf_t *value, rotate_params_t *rp);

/* The stamp that names a file of the period that ended: `rotated_at` is the local-time second
 * (UTC seconds plus gmt_offset) of the period's last rotation. Appends 14 digits
 * (YYYYMMDDhhmmss) of the period's local start, or the 8 of its date when the period is a day or
 * longer. */
void log_rotate_stamp(vbuf_t *stamp, time_t rotated_at, int period, int gmt_offset);

/* Size rotation of one file: removes "path.count", renames "path.n" to "path.n+1" for n from
 * count - 1 down to 1, and renames the file to "path.1". Failures (missing files) are ignored. */
void log_rotate_series(const char *path, int count);

#ifdef __cplusplus
}
#endif

#endif
