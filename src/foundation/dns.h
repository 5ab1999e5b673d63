/* The DNS cache and the per-thread resolver state. */
#ifndef KYT_FOUNDATION_DNS_H
#define KYT_FOUNDATION_DNS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Closes the calling thread's resolver state when it was opened; registered worker threads call
 * it as they end. */
void dns_cleanup_thread(void);

#ifdef __cplusplus
}
#endif

#endif
