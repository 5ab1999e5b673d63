// The queue entry of a typical submission for the benchmarks that build one: twenty attributes
// (addresses, text, numbers, concatenation, generic keywords, a custom option) set from text as a
// protocol decoder sets them; and the delivery-report wait record such a submission leaves.
#pragma once

#include <kyt/memory.h>
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/dlrtype.h"

namespace kyt::bench {

inline void fill_submission(QE *qe) {
  qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
  qe_option_add(qe, DORV_KEY_SOURCEADDRTON, "1");
  qe_option_add(qe, DORV_KEY_SOURCEADDRNPI, "1");
  qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
  qe_option_add(qe, DORV_KEY_DESTADDRTON, "1");
  qe_option_add(qe, DORV_KEY_DESTADDRNPI, "1");
  qe_option_add(qe, DORV_KEY_MESSAGE,
                "Hello, this is a message of some eighty characters in length!!");
  qe_option_add(qe, DORV_KEY_DLR, "1");
  qe_option_add(qe, DORV_KEY_CHARCODE, "3");
  qe_option_add(qe, DORV_KEY_VP, "1440");
  qe_option_add(qe, DORV_KEY_ROUTE, "smpp-out");
  qe_option_add(qe, DORV_KEY_USERNAME, "client1");
  qe_option_add(qe, DORV_KEY_CONNECTOR, "smpp-in");
  qe_option_add(qe, DORV_KEY_CONCATSMSREF, "42");
  qe_option_add(qe, DORV_KEY_CONCATSMSSEQ, "1");
  qe_option_add(qe, DORV_KEY_CONCATSMSMAX, "2");
  qe_option_add(qe, DORV_KEY_BILLINGID, "campaign-2024-17");
  qe_option_add(qe, DORV_KEY_SERVICETYPE, "CMT");
  qe_option_add(qe, DORV_KEY_PROTOCOLID, "0");
  qe_option_add_custom(qe, "tracking", 8, "a b&c", 5);
}

// Both addresses, the next hop's id, route, user, report address, two parts and three options.
inline dlr_t *typical_dlr() {
  dlr_t *d = dlr_create();
  d->id = xstrdup("1234567890");
  d->status = 1;
  d->flags = DLR_FLAG_SAVE;
  d->created = 1700000000;
  d->expires = 1700262800;
  d->submitted = 1700000001;
  d->sourceaddr = xstrdup("4670000000");
  d->sourceaddrin->ton = d->sourceaddrin->npi = 1;
  vbuf_append(&d->sourceaddrin->address, "4670000000");
  d->destaddr = xstrdup("46701234567");
  d->destaddrin->ton = d->destaddrin->npi = 1;
  vbuf_append(&d->destaddrin->address, "46701234567");
  d->keyword = xstrdup("0a1b2c3d4e5f");
  d->keywordin = xstrdup("1234567890");
  d->connectorname = xstrdup("smpp-in");
  d->route = xstrdup("smpp-in");
  d->xusername = xstrdup("client1");
  d->dlraddress = xstrdup("http://client.example/dlr");
  dlr_addpart(d, "1234567891", 10);
  dlr_addpart(d, "1234567892", 10);
  dorv_option_add(&d->options, DORV_KEY_IMSI, "240011234567890");
  dorv_option_addint(&d->options, DORV_KEY_MCC, 240);
  dorv_option_addint(&d->options, DORV_KEY_MNC, 1);
  return d;
}

}  // namespace kyt::bench
