/* Version banner of the daemon and the tools. */
#ifndef KYT_FOUNDATION_VERSION_H
#define KYT_FOUNDATION_VERSION_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The compiled-in release number. */
#define KYT_RELEASE "1.0.0"

/* "Linux 64-bit, x86". */
const char *version_getos(void);
/* Writes "<release>.<build identifier>/<build date>" into `buffer` (cut to `size` bytes, NUL
 * included) and returns it. */
char *version_get(char *buffer, size_t size, const char *release);
/* Prints the banner "<product> <version_get> (<version_getos>)" between two rows of "-" as long
 * as the banner. */
void version_info2(const char *product, const char *release);
/* version_info2 for "KORVALIS" and the compiled-in release. */
void version_info(void);

#ifdef __cplusplus
}
#endif

#endif
