// connector_split, the step every sent entry goes through: bodies of 160, 612 and 1,600 characters
// (one short message, four full parts, and eleven or more) in GSM-7 onto a GSM-only connector and
// in UCS-2 onto a UCS-2-only connector (UCS-2 bodies of 1,600 characters are 3,200 bytes, 24
// parts). LONGMESSAGE is 255 so every part is made. The units' array is reused and emptied after
// each call (its units freed), as a sending instance would; the figures are the split itself with
// the body's conversion, the addresses and a header per part. allocs_per_iter counts what one call
// allocates: one per unit and one per header copy, nothing per body byte.
#include <benchmark/benchmark.h>

#include <string>

#include "allocs.h"
#include "connector/connectorsplit.h"
#include "connector/connectortype.h"
#include "foundation/charset.h"
#include "foundation/list.h"
#include "message/dorv.h"
#include "message/queuetype.h"

namespace {

connectorchild_t *bench_instance(uint32_t encodings) {
  static connector_t *c = [] {
    list_register_defaults();
    connector_init();
    connector_t *made = connector_create("bench");
    connector_add(made);
    return made;
  }();
  connectorconf_t *cf = connector_conf_begin(c);
  cf->supported_output_encodings = encodings;
  cf->longmessage = 255;
  connector_conf_publish(c);
  static connectorchild_t *cc = connector_createchild(c);
  return cc;
}

void split(benchmark::State &state, int charcode, uint32_t encodings) {
  const int chars = static_cast<int>(state.range(0));
  std::string body;
  for (int i = 0; i < chars; i++) {
    const char ch = static_cast<char>('a' + i % 26);
    if (charcode == CHARSET_UCS2) body += '\x04';  // Cyrillic, which GSM-7 lacks
    body += ch;
  }
  connectorchild_t *cc = bench_instance(encodings);
  QE *qe = qe_create();
  qe_option_add(qe, DORV_KEY_SOURCEADDR, "4512345678");
  qe_option_add(qe, DORV_KEY_DESTADDR, "4587654321");
  qe_option_add2(qe, DORV_KEY_MESSAGE, body.data(), static_cast<int>(body.size()));
  qe_option_addint(qe, DORV_KEY_CHARCODE, charcode);
  pbuf_t *units = qepdu_array_create();
  int parts = 0;
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) {
      if (connector_split(cc, units, qe, nullptr) != 0) state.SkipWithError("split failed");
      parts = pbuf_size(units);
      pbuf_clear(units);
    }
  }
  state.counters["parts"] = parts;
  state.SetItemsProcessed(state.iterations() * chars);
  pbuf_free(units);
  qe_free0(qe);
  connector_conf_unpin();
}

void BM_SplitGsm7(benchmark::State &s) { split(s, CHARSET_GSM, DORV_ENCODING_GSM_DEFAULT); }
void BM_SplitUcs2(benchmark::State &s) { split(s, CHARSET_UCS2, DORV_ENCODING_UTF16); }

}  // namespace

BENCHMARK(BM_SplitGsm7)->Arg(160)->Arg(612)->Arg(1600);
BENCHMARK(BM_SplitUcs2)->Arg(160)->Arg(612)->Arg(1600);
