/* TLS library services: random numbers (the rest of the TLS layer joins this header). */
#ifndef KYT_FOUNDATION_SSL_H
#define KYT_FOUNDATION_SSL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 8 bytes from the TLS library's generator; from the kernel's (getrandom) when that fails. */
uint64_t ssl_random(void);
void ssl_random_bytes(void *buf, int size);
/* "SSL3" 0x300, "TLS"/"TLS1" 0x301, "TLS1_1" 0x302, "TLS1_2" 0x303, "TLS1_3" 0x304; anything else
 * (or NULL) 0, meaning no minimum. */
int ssl_version_by_name(const char *name);

#ifdef __cplusplus
}
#endif

#endif
