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

#ifdef __cplusplus
}
#endif

#endif
