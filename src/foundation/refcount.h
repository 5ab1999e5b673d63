/* refcounter_t: holder of a replaceable object (a configuration store, a service definition).
 * Readers take a reference and use the object without holding a lock; replacing the object frees
 * the old one only when its last reader lets go. Lock order: the holder's lock before an
 * object's lock. */
#ifndef KYT_FOUNDATION_REFCOUNT_H
#define KYT_FOUNDATION_REFCOUNT_H

#include <kyt/pbuf.h>
#include "foundation/mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

#define REFOBJ_RETIRED 0x1

typedef struct refobj_s {
  int refs;  /* references taken and not released */
  int flags; /* REFOBJ_RETIRED once no longer current */
  mutex_t *lock;
  void *p;
  pbuf_func_free_t func_free; /* NULL: ovk_free; PBUF_NOFREE: not owned */
} refobj_t;

typedef struct refcounter_s {
  mutex_t *lock;
  refobj_t *current;
} refcounter_t;

refcounter_t *refcounter_create(void *object, pbuf_func_free_t func_free);
/* Makes `object` (or nothing) current; the old object goes once its references are released.
 * Takes h->lock, then the old object's lock. */
void refcounter_set(refcounter_t *h, void *object, pbuf_func_free_t func_free);
/* A reference to the current object (stored in *out when given), or NULL when nothing is held.
 * Takes h->lock, then the object's lock. */
refobj_t *refcounter_get(refcounter_t *h, void **out);
/* Gives a reference back; the last one of a retired object frees it. Takes r->lock. */
void refobj_release(refobj_t *r);
void refobj_release_ptr(refobj_t **pr);
void refcounter_free(refcounter_t *h);

#ifdef __cplusplus
}
#endif

#endif
