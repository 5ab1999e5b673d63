// The SMPP codec on the per-PDU path. One iteration handles one PDU (items are PDUs), so
// allocs_per_iter (allocs.h) is the heap allocations per PDU.
//
//  - Encode/<family>: smpp_op_encode of a filled record (its body on 1024 bytes of lent storage,
//    as the builders give it) into a stack buffer, header included.
//  - Decode/<family>: what the reader does once the bytes are in: the body copied into a record
//    on 4096 bytes of lent storage, smpp_parse_data, smpp_op_clear.
//    Families: bind_transmitter, submit_sm (160 characters, three SAR TLVs), submit_sm_resp,
//    deliver_sm receipt (text, receipted_message_id, message_state, network_error_code) and
//    deliver_sm_resp, enquire_link.
//  - DecodeManyTlvs: a 100 000-byte submit_sm body of 25 000 unknown zero-length TLVs.
//  - Receipt/<form>: a receipt text parsed into a fresh delivery-report record, as the reader
//    does per receipt (record created and freed): the common "id:... stat:..." form through the
//    receipt pattern, and the fixed-width form. Both dates go through mktime, which in glibc
//    stats /etc/localtime on every call while TZ is unset: run with TZ set (TZ=:/etc/localtime)
//    to measure the parser rather than that.
//  - PduLine: the two texts of the PDU-log line of the decoded submit_sm, handed to a database
//    row sink that drops them (the file line adds only the log manager's formatting).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include <kyt/qetype.h>
#include "allocs.h"
#include "foundation/vbuf.h"
#include "smsc/smpp.h"

namespace {

void text(smpp_op_t *op, int key, const std::string &v) {
  smpp_add_string(op, key, v.data(), static_cast<int>(v.size()));
}

// The records of the families, filled as the builders fill them.
enum Family { kBind, kSubmit, kSubmitResp, kReceipt, kReceiptResp, kEnquireLink };

void fill(smpp_op_t *op, Family f) {
  op->header.trn = 123456;
  switch (f) {
    case kBind:
      op->header.command_id = SMPP_BIND_TRANSMITTER;
      text(op, SMPP_KEY_SYSTEMID, "esme-account");
      text(op, SMPP_KEY_PASSWORD, "secret12");
      text(op, SMPP_KEY_SYSTEMTYPE, "VMA");
      op->interface_version = 0x34;
      op->addr_ton = op->addr_npi = 1;
      break;
    case kSubmit:
      op->header.command_id = SMPP_SUBMIT_SM;
      text(op, SMPP_KEY_SERVICETYPE, "CMT");
      op->sourceaddrton = 5;
      op->sourceaddrnpi = 0;
      text(op, SMPP_KEY_SOURCEADDR, "Shop");
      op->destaddrton = op->destaddrnpi = 1;
      text(op, SMPP_KEY_DESTADDR, "46701234567");
      op->esm_class = 0;
      op->registered_delivery = 1;
      op->data_coding = 0;
      text(op, SMPP_KEY_SHORTMESSAGE, std::string(160, 'm'));
      op->sar_msg_ref_num = 42;
      op->sar_total_segments = 2;
      op->sar_segment_seqnum = 1;
      break;
    case kSubmitResp:
      op->header.command_id = SMPP_SUBMIT_SM | SMPP_RESP;
      text(op, SMPP_KEY_MESSAGEID, "5f3c2a1b-0000-4d1e-9a7b-0123456789ab");
      break;
    case kReceipt:
      op->header.command_id = SMPP_DELIVER_SM;
      op->sourceaddrton = op->sourceaddrnpi = 1;
      text(op, SMPP_KEY_SOURCEADDR, "46701234567");
      op->destaddrton = 5;
      op->destaddrnpi = 0;
      text(op, SMPP_KEY_DESTADDR, "Shop");
      op->esm_class = 4;
      op->registered_delivery = 0;
      op->data_coding = 0;
      text(op, SMPP_KEY_SHORTMESSAGE,
           "id:1234567890 sub:001 dlvrd:001 submit date:2403011200 done date:2403011201 "
           "stat:DELIVRD err:000 text:hello");
      op->message_state2 = 2;
      text(op, SMPP_TLV_RECEIPTEDMESSAGEID, std::string("1234567890", 11));
      text(op, SMPP_TLV_NETWORKERRORCODE, std::string("\x03\x00\x00", 3));
      break;
    case kReceiptResp:
      op->header.command_id = SMPP_DELIVER_SM | SMPP_RESP;
      break;
    case kEnquireLink:
      op->header.command_id = SMPP_ENQUIRE_LINK;
      break;
  }
}

const char *name_of(Family f) {
  static const char *const names[] = {
      "bind",        "submit_sm", "submit_sm_resp", "deliver_sm_receipt", "deliver_sm_resp",
      "enquire_link"};
  return names[f];
}

void BM_Encode(benchmark::State &state) {
  const auto f = static_cast<Family>(state.range(0));
  char storage[SMPP_BUILD_BUFSIZE];
  smpp_op_t op;
  smpp_op_init(&op, storage, sizeof storage);
  fill(&op, f);
  state.SetLabel(name_of(f));
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    kyt::StackVbuf<SMPP_BUILD_BUFSIZE> out;
    if (smpp_op_encode(&op, out.get(), 34) != 0) state.SkipWithError("refused");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  smpp_op_clear(&op);
}
BENCHMARK(BM_Encode)->DenseRange(kBind, kEnquireLink);

std::string encoded(Family f, bool sar = true) {
  smpp_op_t op;
  smpp_op_init(&op, nullptr, 0);
  fill(&op, f);
  if (!sar) op.sar_msg_ref_num = op.sar_total_segments = op.sar_segment_seqnum = -1;
  kyt::Vbuf out;
  smpp_op_encode(&op, out.get(), 34);
  smpp_op_clear(&op);
  return out.str();
}

// What smpp_read_operation does with a PDU whose bytes arrived, into an initialised record.
int decode(const smpp_ctx_t *ctx, const std::string &pdu, smpp_op_t *op) {
  smpp_parse_header(reinterpret_cast<const unsigned char *>(pdu.data()), &op->header);
  vbuf_append2(&op->data, pdu.data() + SMPP_HEADER_SIZE,
               static_cast<int>(pdu.size()) - SMPP_HEADER_SIZE);
  return op->data.len > 0 ? smpp_parse_data(ctx, op) : 0;
}

void decode_loop(benchmark::State &state, const std::string &pdu) {
  smpp_ctx_t ctx{};
  ctx.nameno = "(smsc1,0)";
  ctx.interfaceversion = 34;
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    char storage[SMPP_READ_BUFSIZE];
    smpp_op_t op;
    smpp_op_init(&op, storage, sizeof storage);
    if (decode(&ctx, pdu, &op) != 0) state.SkipWithError("undecodable");
    benchmark::DoNotOptimize(op.oh.noptions);
    smpp_op_clear(&op);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Decode(benchmark::State &state) {
  const auto f = static_cast<Family>(state.range(0));
  state.SetLabel(name_of(f));
  decode_loop(state, encoded(f));
}
BENCHMARK(BM_Decode)->DenseRange(kBind, kEnquireLink);

void BM_DecodeManyTlvs(benchmark::State &state) {
  std::string pdu = encoded(kSubmit, false);
  const size_t fixed = pdu.size() - SMPP_HEADER_SIZE;
  for (int i = 0; pdu.size() - SMPP_HEADER_SIZE + 4 <= 100000; i++) {
    const int tag = 0x1400 + i % 0x2000;
    pdu += static_cast<char>(tag >> 8);
    pdu += static_cast<char>(tag & 0xFF);
    pdu += std::string(2, '\0');
  }
  const uint32_t len = static_cast<uint32_t>(pdu.size());
  for (int i = 0; i < 4; i++) pdu[i] = static_cast<char>(len >> (24 - 8 * i));
  state.SetLabel(std::to_string((pdu.size() - SMPP_HEADER_SIZE - fixed) / 4) + " TLVs");
  decode_loop(state, pdu);
}
BENCHMARK(BM_DecodeManyTlvs)->Unit(benchmark::kMicrosecond);

void BM_PduLine(benchmark::State &state) {
  char storage[SMPP_READ_BUFSIZE];
  smpp_op_t op;
  smpp_op_init(&op, storage, sizeof storage);
  smpp_ctx_t ctx{};
  ctx.interfaceversion = 34;
  decode(&ctx, encoded(kSubmit), &op);
  ctx.logpdu = SMPP_LOGPDU_DB;
  size_t total = 0;
  ctx.pdurow_arg = &total;
  ctx.pdurow = [](void *arg, int, int, int, const char *operation, const char *params) {
    *static_cast<size_t *>(arg) +=
        std::char_traits<char>::length(operation) + std::char_traits<char>::length(params);
  };
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) smpp_pdudump(&ctx, &op.header, &op, 1);
  state.SetItemsProcessed(state.iterations());
  benchmark::DoNotOptimize(total);
  smpp_op_clear(&op);
}
BENCHMARK(BM_PduLine);

void BM_Receipt(benchmark::State &state) {
  smpp_initialize_regexps();
  const std::string text =
      state.range(0) == 0
          ? "id:1234567890 sub:001 dlvrd:001 submit date:2403011200 done date:2403011201 "
            "stat:DELIVRD err:000 text:hello"
          // id, sub, dlvrd, submit date, done date, status, error
          : "123456789000100124030112002403011201DELIVRD000";
  state.SetLabel(state.range(0) == 0 ? "id: form" : "fixed width");
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    dlrinfo_t *info = dlrinfo_create();
    info->mess = text.data();
    info->messlen = static_cast<int>(text.size());
    if (smpp_handle_dlr_body(nullptr, info) != 1) state.SkipWithError("not handled");
    benchmark::DoNotOptimize(info->status);
    dlrinfo_free(info);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Receipt)->Arg(0)->Arg(1);

}  // namespace
