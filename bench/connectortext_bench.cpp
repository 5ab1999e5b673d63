// connector_formatmessage2 on the way out, the conversion every sent message goes through: texts of
// 160 characters (one SMS) and 1,000 characters (a long concatenated message) into a GSM-only, a
// Latin-1-only and a UCS2-only mask of encodings, on a configured connector without mapping or
// substitutions. The source is UTF-8 text with an accent and GSM extension characters (braces,
// brackets), so it fits all three targets; UCS2 source into the SMPP mask (GSM, UCS2, Latin-1)
// is the narrowing a received UCS2 message meets. The output buffer is reused: the figures are the
// conversion itself; allocs_per_iter counts what one call allocates.
#include <benchmark/benchmark.h>

#include <string>

#include <kyt/vbuftype.h>
#include "allocs.h"
#include "connector/connectortext.h"
#include "connector/connectortype.h"
#include "connector/mapping.h"
#include "foundation/charset.h"
#include "foundation/list.h"
#include "foundation/vbuf.h"
#include "foundation/xstring.h"
#include "message/dorv.h"
#include "message/queuetype.h"

namespace {

// `chars` characters of the pattern, in UTF-8 or UCS-2.
std::string text(int chars, int charset) {
  const std::string pattern = "Hello {world}, meet me at 10:30 near the caf\xC3\xA9 at [gate 5]. ";
  std::string utf8;
  while (static_cast<int>(utf8.size()) < chars * 2) utf8 += pattern;
  vbuf_t *ucs2 =
      xstrcharset(utf8.data(), static_cast<int>(utf8.size()), CHARSET_UTF8, CHARSET_UCS2);
  vbuf_t *out = xstrcharset(ucs2->ptr, chars * 2, CHARSET_UCS2, charset);
  std::string s(kyt::view(out));
  vbuf_destroy(ucs2);
  vbuf_destroy(out);
  return s;
}

connector_t *bench_connector() {
  static connector_t *c = [] {
    list_register_defaults();
    connector_init();
    connector_t *made = connector_create("bench");
    connector_add(made);
    return made;
  }();
  return c;
}

void format(benchmark::State &state, int from, uint32_t mask) {
  const std::string in = text(static_cast<int>(state.range(0)), from);
  connector_t *c = bench_connector();
  QE *qe = qe_create();
  kyt::StackVbuf<4096> out;
  int code = 0;
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    code = connector_formatmessage2(c, qe, from, from, mask, MAPPINGTYPE_OUT, in.data(),
                                    static_cast<int>(in.size()), out.get());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["charcode"] = code;
  state.SetItemsProcessed(state.iterations() * state.range(0));
  qe_free0(qe);
}

void BM_Utf8ToGsm(benchmark::State &s) { format(s, CHARSET_UTF8, DORV_ENCODING_GSM_DEFAULT); }
void BM_Utf8ToLatin1(benchmark::State &s) { format(s, CHARSET_UTF8, DORV_ENCODING_LATIN1); }
void BM_Utf8ToUcs2(benchmark::State &s) { format(s, CHARSET_UTF8, DORV_ENCODING_UTF16); }
void BM_Ucs2ToSmppMask(benchmark::State &s) {
  format(s, CHARSET_UCS2, DORV_ENCODING_GSM_DEFAULT | DORV_ENCODING_UTF16 | DORV_ENCODING_LATIN1);
}

}  // namespace

BENCHMARK(BM_Utf8ToGsm)->Arg(160)->Arg(1000);
BENCHMARK(BM_Utf8ToLatin1)->Arg(160)->Arg(1000);
BENCHMARK(BM_Utf8ToUcs2)->Arg(160)->Arg(1000);
BENCHMARK(BM_Ucs2ToSmppMask)->Arg(160)->Arg(1000);
