// The plain records beside queue entries: message_t, address_t and dlrinfo_t.
#include <climits>

#include <kyt/memory.h>
#include "message/dorv.h"
#include "message/queuetype.h"

namespace {

// Lists the buffers by index and returns null past the last one, here at i = 7, which ends the
// loops in message_create and message_destroy. A buffer added to this list is both initialised and
// released; one left out gets neither.
vbuf_t *message_buffers(message_t *m, int i) {
  vbuf_t *all[] = {&m->sourceaddr, &m->destaddr,     &m->message, &m->udh,
                   &m->keyword,    &m->messageid_in, &m->username};
  return i < static_cast<int>(sizeof all / sizeof all[0]) ? all[i] : nullptr;
}

// Serves dlrinfo_create and dlrinfo_free in the same way, with null from index 12 on.
vbuf_t *dlrinfo_buffers(dlrinfo_t *d, int i) {
  vbuf_t *all[] = {&d->keyword,  &d->err,        &d->infotext,     &d->mcc,
                   &d->mnc,      &d->msc,        &d->imsi,         &d->sourceaddr,
                   &d->destaddr, &d->statustext, &d->service_type, &d->part_id};
  return i < static_cast<int>(sizeof all / sizeof all[0]) ? all[i] : nullptr;
}

}  // namespace

extern "C" {

message_t *message_create(void) {
  auto m = static_cast<message_t *>(ovk_calloc(1, sizeof(message_t)));
  // The allocation is zeroed, so only fields whose initial state must differ from a real 0 are set
  // here. For vp the mark is INT_MIN, which keeps -1 distinct as well.
  m->concatsmsmax = m->concatsmsref = m->concatsmsseq = -1;
  m->destaddr_npi = m->destaddr_ton = m->sourceaddr_npi = m->sourceaddr_ton = -1;
  m->destport = m->sourceport = -1;
  m->vp = INT_MIN;
  dorv_oh_init(&m->oh, 4);
  for (int i = 0; vbuf_t *b = message_buffers(m, i); i++) vbuf_init0(b);
  return m;
}

// Releases what the message holds but not its own block, which message_free does afterwards. The
// three texts are set to null so that no stale pointers remain in a block that outlives this call.
void message_destroy(message_t *m) {
  if (!m) return;
  ovk_free(m->id);
  ovk_free(m->receipt);
  ovk_free(m->itemid);
  m->id = m->receipt = m->itemid = nullptr;
  dorv_oh_destroy(&m->oh);
  pbuf_free_ptr(&m->pdus);
  for (int i = 0; vbuf_t *b = message_buffers(m, i); i++) vbuf_freeptr(b);
}

void message_free(message_t *m) {
  if (!m) return;
  message_destroy(m);
  ovk_free(m);
}

// A null *pm is fine, since message_free ignores it. Clearing the caller's pointer keeps it from
// being used or freed again.
void message_free_ptr(message_t **pm) {
  if (!pm) return;
  message_free(*pm);
  *pm = nullptr;
}

address_t *address_create(void) {
  auto a = static_cast<address_t *>(ovk_calloc(1, sizeof(address_t)));
  // These -1 values mark fields not yet filled in, as 0 from the zeroed block could be taken for a
  // real setting.
  a->msgtype = -1;
  a->addrtype = DORV_ADDRTYPE_PN;
  a->dlr = -1;
  vbuf_init0(&a->orig);
  vbuf_init0(&a->formatted);
  return a;
}

void address_free(address_t *a) {
  if (!a) return;
  vbuf_freeptr(&a->orig);
  vbuf_freeptr(&a->formatted);
  ovk_free(a);
}

dlrinfo_t *dlrinfo_create(void) {
  auto d = static_cast<dlrinfo_t *>(ovk_calloc(1, sizeof(dlrinfo_t)));
  d->bufferedstatus = d->network_error = d->npdus = -1;
  for (int i = 0; vbuf_t *b = dlrinfo_buffers(d, i); i++) vbuf_init0(b);
  return d;
}

void dlrinfo_free(dlrinfo_t *d) {
  if (!d) return;
  for (int i = 0; vbuf_t *b = dlrinfo_buffers(d, i); i++) vbuf_freeptr(b);
  // This must come before the block is freed, because proxydata is read from it.
  qe_completion_release(d->proxydata);
  ovk_free(d);
}

void dlrinfo_free_ptr(dlrinfo_t **pd) {
  if (!pd) return;
  dlrinfo_free(*pd);
  *pd = nullptr;
}

}  // extern "C"
