// The GSM 03.40 codec on the per-PDU path of the modem driver. One iteration handles one PDU (items
// are PDUs), so allocs_per_iter (allocs.h) is the heap allocations per PDU.
//
//  - Pack/{hex,raw}, Unpack/{hex,raw}: 160 septets packed and unpacked, each into a stack buffer,
//    as hexadecimal text (gsm_encode, gsm_decode: the modem driver's) and as raw octets
//    (gsm_encode2, gsm_decode2: OIS's).
//  - EncodePdu/{gsm,ucs2_header}: gsm_encodepdu of one unit into a buffer on lent stack storage, as
//    the driver sends it: 160 GSM characters; UCS-2 (67 characters) behind an 8-bit concatenation
//    header. The data coding is computed per PDU as the driver does.
//  - UnpackTpdu: gsm_unpack_tpdu of an SMS-DELIVER of 160 characters into a new entry, which is
//    freed. Entry: a copy of that decoded entry (qe_duplicate) and its free, what the entry and
//    its options take by themselves; UnpackTpdu's count above Entry's is the decoder's own.
#include <benchmark/benchmark.h>

#include <string>

#include "allocs.h"
#include "connector/connectortype.h"
#include "connector/driver.h"
#include "foundation/charset.h"
#include "foundation/list.h"
#include "foundation/threadtype.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "smsc/gsm.h"

namespace {

struct Setup {
  connectorchild_t *cc = nullptr;
  connectorthread_t *ct = nullptr;
  Setup() {
    dorv_init_options();
    list_register_defaults();
    ovkthread_init();
    connector_init();
    connector_t *c = connector_create("gsm");
    c->type = CONNECTOR_TYPE_OUTGOING;
    connector_set_protocol(c, PROTOCOL_GSM, 0);
    connector_add(c);
    connector_clearflags(c, 2, CONNECTOR_FLAG3_GSMNOSCA_IN);
    cc = connector_createchild(c);
    ct = connectorthread_create(cc, CT_ROLE_WRITER);
    ct_update(ct);
  }
};

Setup &setup() {
  static Setup s;
  return s;
}

const std::string k160 =
    "The quick brown fox jumps over the lazy dog, then rests a while by the river bank; it "
    "watches the ducks, counts to 1234567890 and goes home before the sun goes down.....";

enum Form { Hex, Raw };

void BM_Pack(benchmark::State &state, Form form) {
  char hex[2 * 140 + 1];
  unsigned char raw[140];
  kyt::bench::CountAllocations count(state);
  if (form == Hex) {
    for (auto _ : state) {
      benchmark::DoNotOptimize(gsm_encode(k160.data(), hex, 160, 0));
      benchmark::ClobberMemory();
    }
  } else {
    for (auto _ : state) {
      benchmark::DoNotOptimize(gsm_encode2(k160.data(), raw, 160, 0));
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Pack, hex, Hex);
BENCHMARK_CAPTURE(BM_Pack, raw, Raw);

void BM_Unpack(benchmark::State &state, Form form) {
  char hex[2 * 140 + 1];
  gsm_encode(k160.data(), hex, 160, 0);
  unsigned char raw[140];
  gsm_encode2(k160.data(), raw, 160, 0);
  char text[161];
  kyt::bench::CountAllocations count(state);
  if (form == Hex) {
    for (auto _ : state) {
      benchmark::DoNotOptimize(gsm_decode(hex, 280, text, 160, 0));
      benchmark::ClobberMemory();
    }
  } else {
    for (auto _ : state) {
      benchmark::DoNotOptimize(gsm_decode2(raw, 140, text, 160, 0));
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Unpack, hex, Hex);
BENCHMARK_CAPTURE(BM_Unpack, raw, Raw);

void BM_EncodePdu(benchmark::State &state, bool ucs2) {
  Setup &s = setup();
  QE *qe = qe_create();
  udh_t *udh = nullptr;
  std::string body = k160;
  if (ucs2) {
    body.clear();
    for (int i = 0; i < 67; i++) body += std::string("\x04\x10", 2);  // Cyrillic A
    udh = udh_create(0);
    udh->concatref = 42;
    udh->concatmax = 3;
    udh->concatseq = 1;
  }
  const int charcode = ucs2 ? CHARSET_UCS2 : CHARSET_GSM;
  kyt::StackVbuf<512> out;
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(gsm_encodepdu(out.get(), s.ct, qe, charcode, udh, "46701234567",
                                           body.data(), static_cast<int>(body.size())));
  }
  state.SetItemsProcessed(state.iterations());
  udh_free(udh);
  qe_free0(qe);
}
BENCHMARK_CAPTURE(BM_EncodePdu, gsm, false);
BENCHMARK_CAPTURE(BM_EncodePdu, ucs2_header, true);

// An SMS-DELIVER of 160 characters with a service-centre field, as a modem lists it.
std::string deliver160() {
  kyt::Vbuf pdu;
  pdu.append("07919471000000F0040B916407281553F8000062215102737300A0");
  char hex[2 * 140 + 1];
  gsm_encode(k160.data(), hex, 160, 0);
  pdu.append(hex);
  return pdu.str();
}

void BM_UnpackTpdu(benchmark::State &state) {
  Setup &s = setup();
  const std::string text = deliver160();
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    QE *qe = gsm_unpack_tpdu(s.cc, text.data(), static_cast<int>(text.size()));
    benchmark::DoNotOptimize(qe);
    qe_free0(qe);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnpackTpdu);

void BM_Entry(benchmark::State &state) {
  Setup &s = setup();
  const std::string text = deliver160();
  QE *decoded = gsm_unpack_tpdu(s.cc, text.data(), static_cast<int>(text.size()));
  if (!decoded) {
    state.SkipWithError("the PDU did not decode");
    return;
  }
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    QE *qe = qe_duplicate(decoded);
    benchmark::DoNotOptimize(qe);
    qe_free0(qe);
  }
  state.SetItemsProcessed(state.iterations());
  qe_free0(decoded);
}
BENCHMARK(BM_Entry);

}  // namespace
