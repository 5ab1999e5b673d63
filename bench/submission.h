// The queue entry of a typical submission for the benchmarks that build one: twenty attributes
// (addresses, text, numbers, concatenation, generic keywords, a custom option) set from text as a
// protocol decoder sets them.
#pragma once

#include "message/dorv.h"
#include "message/queuetype.h"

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

}  // namespace kyt::bench
