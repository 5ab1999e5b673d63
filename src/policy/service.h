/* External HTTP services: the SERVICE sections of the configuration. */
#ifndef KYT_POLICY_SERVICE_H
#define KYT_POLICY_SERVICE_H

#ifdef __cplusplus
extern "C" {
#endif

// TODO(stand-in): the external services are not built yet; the type stays opaque and service_find
// finds nothing, so a profile's CREDIT_SERVICE names no service until they are.
typedef struct service_s service_t;

/* The configured service of that name, or NULL. */
service_t *service_find(const char *name);

#ifdef __cplusplus
}
#endif

#endif
