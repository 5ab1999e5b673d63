/*
 * Lets readers keep using an object while another thread replaces it. Each object has its own
 * count and lock, apart from the holder's; whichever of refcounter_set and refobj_release finds it
 * both retired and unreferenced destroys it, after unlocking, because the lock goes too.
 */
#include "foundation/refcount.h"

#include <kyt/memory.h>

namespace {

void destroy_object(refobj_t *r) {
  if (r->func_free != PBUF_NOFREE && r->p) {
    if (r->func_free) {
      r->func_free(r->p);
    } else {
      ovk_free(r->p);
    }
  }
  mutex_destroy(r->lock);
  ovk_free(r);
}

}  // namespace

extern "C" {

refcounter_t *refcounter_create(void *object, pbuf_func_free_t func_free) {
  auto h = static_cast<refcounter_t *>(ovk_calloc(1, sizeof(refcounter_t)));
  h->lock = mutex_create();
  refcounter_set(h, object, func_free);
  return h;
}

void refcounter_set(refcounter_t *h, void *object, pbuf_func_free_t func_free) {
  if (!h) return;
  refobj_t *fresh = nullptr;
  if (object) {
    fresh = static_cast<refobj_t *>(ovk_calloc(1, sizeof(refobj_t)));
    fresh->lock = mutex_create();
    fresh->p = object;
    fresh->func_free = func_free;
  }
  mutex_lock(h->lock);
  refobj_t *old = h->current;
  h->current = fresh;
  bool release_now = false;
  if (old) {
    // Count and retired bit are decided together under the object's lock, so a reader letting
    // go at this moment and this retirement release it exactly once.
    mutex_lock(old->lock);
    old->flags |= REFOBJ_RETIRED;
    release_now = old->refs == 0;
    mutex_unlock(old->lock);
  }
  mutex_unlock(h->lock);
  if (release_now) destroy_object(old);
}

refobj_t *refcounter_get(refcounter_t *h, void **out) {
  if (out) *out = nullptr;
  if (!h) return nullptr;
  mutex_lock(h->lock);
  refobj_t *r = h->current;
  if (r) {
    // Counted while h->lock is still held; otherwise a replacement in between could destroy r
    // before its count rises.
    mutex_lock(r->lock);
    r->refs++;
    mutex_unlock(r->lock);
    if (out) *out = r->p;
  }
  mutex_unlock(h->lock);
  return r;
}

void refobj_release(refobj_t *r) {
  if (!r) return;
  mutex_lock(r->lock);
  r->refs--;
  // A current object stays at zero references. The decision is kept in a local because, once
  // unlocked, r may be retired and freed by another thread.
  const bool release_now = r->refs == 0 && (r->flags & REFOBJ_RETIRED);
  mutex_unlock(r->lock);
  if (release_now) destroy_object(r);
}

void refobj_release_ptr(refobj_t **pr) {
  if (!pr) return;
  refobj_release(*pr);
  *pr = nullptr;
}

// References still out stay valid, as releasing them uses only the object's lock.
void refcounter_free(refcounter_t *h) {
  if (!h) return;
  refcounter_set(h, nullptr, nullptr);
  mutex_destroy(h->lock);
  ovk_free(h);
}

}  // extern "C"
