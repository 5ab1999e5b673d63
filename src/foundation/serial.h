/* Serial lines (modems, GSM devices): speed, framing, flow control, DTR, modem command lines, and
 * UUCP lock files that keep two processes from opening the same tty.
 *
 * A lock file lives in the lock directory (default "/var/lock"), named "LCK.." followed by the
 * device path without the device prefix (default "/dev/"), with every "/" of a device in a
 * subdirectory turned into "_" ("/dev/pts/3" locks as "LCK..pts_3"), and holds the locking pid
 * as ten right-aligned digits and a line feed. */
#ifndef KYT_FOUNDATION_SERIAL_H
#define KYT_FOUNDATION_SERIAL_H

#include <stdio.h>

#include "foundation/io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The termios speed code of a rate in bit/s, -1 for a rate the lines do not support. */
int get_speed(int baud);
/* Applies the handle's baud, databits and parity to the tty, raw; -1 for an unknown speed
 * (the tty untouched) or when the settings cannot be applied. */
int set_termio(int fd, const FaxData *FD);
/* 0 IXON/IXOFF off, 1 IXON only, 2 IXOFF only, 3 both, 5 CLOCAL off, 6 CLOCAL on, anything else
 * re-applies the settings unchanged; -1 when they cannot be applied. */
int set_flow(int fd, int mode);
/* Drops DTR, pauses, raises DTR (the modem hangs up). Lines without modem control (a pty) are
 * left as they are. */
void toggle_dtr(int fd);
/* Sends a modem command line byte by byte with its escapes and a final carriage return:
 * \d and \p pause, \c sends nothing, \n and \r, \0NN the byte of decimal NN, a backslash before
 * any other character sends one backslash (and drops the character). Bytes with the high bit set
 * are never sent. Returns 0. */
int send_line(FaxData *fb, const char *message);
/* Pause lengths in milliseconds: \d (2000), \p (1000) and the DTR drop (1000). */
void serial_set_pauses(int d_ms, int p_ms, int dtr_ms);

/* -1 when the device cannot be examined; 0 when unlocked (a stale lock of a dead process, or of
 * pid 0, is removed); 1 when a live process, or an unreadable pid, holds the lock. */
int is_locked(const char *tty);
/* 0 when this process now holds the lock, else -1. The file is created exclusively, so two
 * processes cannot both succeed. */
int create_lock(const char *tty);
void remove_lock(const char *tty);
/* Where lock files live and which device prefix their names leave out; NULL restores the
 * default. Set before lines are opened. */
void serial_set_lockdir(const char *dir);
void serial_set_devprefix(const char *prefix);

/* Skips white space and comments from one "#" to the next; returns the next character, unread
 * (EOF as -1). */
int fskip_space(FILE *fp);
/* Skips as fskip_space does, reads decimal digits and stores their value in *val only when some
 * digit was read and a character other than EOF follows; returns that character. */
int fget_int(FILE *fp, int *val);

#ifdef __cplusplus
}
#endif

#endif
