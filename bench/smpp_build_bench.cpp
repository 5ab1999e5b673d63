// The SMPP builders on the per-PDU path: one iteration builds and encodes one PDU body from a
// queue-entry unit, as the sending instance does for every unit (the argument record on the
// stack, its body on the record's 1024 bytes), so allocs_per_iter (allocs.h) is the heap
// allocations per PDU.
//
//  - PlainSubmit: submit_sm of a 160-character text, a report wish, a service type and a
//    validity period.
//  - ConcatenatedPart: the first of three parts with its 6-byte concatenation header in the text.
//  - ReportDeliver: a delivery report to a client as deliver_sm: receipt text from the template,
//    message_state, receipted_message_id and network_error_code.
// The connector is SMPP 3.4 with the settings a configuration pass gives it (vendor TLVs allowed
// out, though the entries carry none).
#include <benchmark/benchmark.h>

#include <string>

#include "allocs.h"
#include "connector/connectorsplit.h"
#include "connector/connectortype.h"
#include "foundation/charset.h"
#include "foundation/list.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "smsc/smpp_build.h"

namespace {

connectorthread_t *bench_thread(int type) {
  static bool once = [] {
    list_register_defaults();
    connector_init();
    return true;
  }();
  (void)once;
  connector_t *c = connector_create(type == CONNECTOR_TYPE_INCOMING ? "bench-in" : "bench-out");
  c->type = type;
  c->protocol = PROTOCOL_SMPP;
  c->flags2 |= CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN | CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT;
  connector_add(c);
  connectorconf_t *cf = connector_conf_begin(c);
  cf->interfaceversion = 34;
  cf->addressinfo[0][1][1].ton = cf->addressinfo[0][1][1].npi = 1;
  connector_conf_publish(c);
  connectorchild_t *cc = connector_createchild(c);
  smpp_set_interfaceversion(cc, 34);
  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_WRITER);
  ct->connector_flags[0] = c->flags;
  ct->connector_flags[1] = c->flags2;
  ct->connector_flags[2] = c->flags3;
  return ct;
}

enum Kind { kPlain, kPart, kReport };

void build(benchmark::State &state, Kind kind) {
  connectorthread_t *ct =
      bench_thread(kind == kReport ? CONNECTOR_TYPE_INCOMING : CONNECTOR_TYPE_OUTGOING);
  QE *qe = qe_create();
  qe_set_id(qe, 70000, "70000");
  qe_option_addtime(qe, DORV_KEY_STARTSECS, 1709640000);
  qepdu_t *pdu = qepdu_create();
  pdu->qe = qe;
  pdu->charcode = CHARSET_GSM;
  pdu->seqno = 1;
  vbuf_append(&pdu->sourceaddr, "4670000001");
  vbuf_append(&pdu->destaddr, "46701234567");
  uint32_t command = SMPP_SUBMIT_SM;
  switch (kind) {
    case kPlain:
      vbuf_append(&pdu->msg, std::string(160, 'm').c_str());
      pdu->dlr = 1;
      qe_option_add(qe, DORV_KEY_SERVICETYPE, "CMT");
      qe_option_addint(qe, DORV_KEY_VP, 86400);
      break;
    case kPart:
      vbuf_append(&pdu->msg, std::string(153, 'p').c_str());
      pdu->udh = udh_create(0);
      pdu->udh->concatref = 42;
      pdu->udh->concatmax = 3;
      pdu->udh->concatseq = 1;
      pdu->dlr = 1;
      break;
    case kReport:
      command = SMPP_DELIVER_SM;
      qe_option_addint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_DLR);
      qe_option_addint(qe, DORV_KEY_STATUS, DORV_STATUS_DELIVERED);
      qe_option_add(qe, DORV_KEY_MESSAGEIDIN, "5f3c2a1b");
      qe_option_addint(qe, DORV_KEY_NETWORK_ERROR, 0x0102);
      break;
  }
  int64_t bytes = 0;
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) {
      smpp_build_arg_t arg;
      smpp_build_arg_init(&arg);
      arg.command_id = static_cast<int>(command);
      arg.qepdu = pdu;
      if (smpp_build_submit(ct, &arg) != 0) state.SkipWithError("refused");
      bytes = arg.op.data.len;
      benchmark::DoNotOptimize(arg.op.data.ptr);
      smpp_build_arg_destroy(&arg);
    }
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
  qepdu_free(pdu);
  qe_free0(qe);
  connector_conf_unpin();
}

void BM_PlainSubmit(benchmark::State &s) { build(s, kPlain); }
void BM_ConcatenatedPart(benchmark::State &s) { build(s, kPart); }
void BM_ReportDeliver(benchmark::State &s) { build(s, kReport); }

}  // namespace

BENCHMARK(BM_PlainSubmit);
BENCHMARK(BM_ConcatenatedPart);
BENCHMARK(BM_ReportDeliver);
