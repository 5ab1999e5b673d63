// SMPP options of outgoing PDUs: receipt texts of reports (read back by the receipt parser), the
// network error code, and the TLVs taken from entry options (vendor TLVs, lookup keys, billing),
// each PDU encoded by our codec and decoded by it and by libsmpp34.
#include "smsc/smpp_options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <smpp34.h>
#include <smpp34_structs.h>
// After the structures it names.
#include <smpp34_params.h>
}

#include <kyt/qetype.h>
#include "connector/connectortype.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "smsc/smpp.h"
#include "smsc/smpp_driver.h"
#include "support/connectorfixture.h"
#include "support/hextext.h"

using kyt::test::hex_lower;

namespace {

// 2024-03-05 12:00:45 and 12:02:50 UTC; STARTSECS 2024-03-05 00:53:20 UTC.
constexpr time_t kSubmitted = 1709640045;
// Both times carry odd seconds, 45 here before and 50 in this one, so a receipt that drops the
// seconds reads back as a different value from one that keeps them.
constexpr time_t kDone = 1709640170;
// Earlier than both report times, so a receipt that falls back to it shows 0053 instead of 1200 or
// 1202.
constexpr time_t kStart = 1709600000;

// A record on its own body storage, cleared at the end.
struct Op {
  // The record works on this buffer, so the two have to live and die together. A copied Op would
  // hold a record tied to the other object's storage, which is why copying is deleted.
  char storage[SMPP_BUILD_BUFSIZE];
  smpp_op_t op;
  Op() { smpp_op_init(&op, storage, sizeof storage); }
  ~Op() { smpp_op_clear(&op); }
  Op(const Op &) = delete;
  Op &operator=(const Op &) = delete;
  smpp_op_t *operator->() { return &op; }
  smpp_op_t *get() { return &op; }
};

// Frees the entry when the scope ends, including when a failed ASSERT leaves the test early.
// Copying is deleted because two owners would free the same entry twice.
struct QeOwner {
  QE *qe = qe_create();
  ~QeOwner() { qe_free0(qe); }
  QeOwner() = default;
  QeOwner(const QeOwner &) = delete;
  QeOwner &operator=(const QeOwner &) = delete;
};

// Uses the counted length, so zero bytes inside a TLV value survive into the hex text.
std::string str(const vbuf_t &b) { return std::string(kyt::view(&b)); }

// A plain submit_sm carrying whatever TLVs the record holds, as bytes ("refused" when the codec
// will not write it).
std::string encode_submit(smpp_op_t *op) {
  op->header.command_id = SMPP_SUBMIT_SM;
  op->header.trn = 7;
  // The mandatory fields have fixed values, so PDUs from different rows differ just in their TLVs.
  // They are added after the caller has put its options on the record.
  smpp_add_string(op, SMPP_KEY_SOURCEADDR, "4670000", -1);
  smpp_add_string(op, SMPP_KEY_DESTADDR, "4670001", -1);
  smpp_add_string(op, SMPP_KEY_SHORTMESSAGE, "hi", -1);
  op->sourceaddrton = op->sourceaddrnpi = op->destaddrton = op->destaddrnpi = 1;
  op->esm_class = op->registered_delivery = op->data_coding = 0;
  kyt::Vbuf out;
  // The word stands in for the bytes and is not a PDU, so a caller that expects a refusal to be
  // possible has to compare before decoding.
  if (smpp_op_encode(op, out.get(), 34) != 0) return "refused";
  return out.str();
}

// Our decoder's TLVs of a PDU (tag -> lower-case hex of the value), mandatory fields left out.
std::map<int, std::string> our_tlvs(const std::string &bytes) {
  Op op;
  // The header is the first 16 bytes and the body goes into the record's own buffer, which
  // smpp_parse_data then reads. The input must therefore hold at least a whole header.
  smpp_parse_header(reinterpret_cast<const unsigned char *>(bytes.data()), &op->header);
  vbuf_append2(&op->data, bytes.data() + 16, static_cast<int>(bytes.size() - 16));
  std::map<int, std::string> out;
  if (smpp_parse_data(nullptr, op.get()) != 0) {
    ADD_FAILURE() << "our decoder refused " << hex_lower(bytes);
    return out;
  }
  for (int i = 0; i < op->oh.noptions; i++) {
    const dorv_option_t *o = op->oh.options[i];
    // Tags are 16 bits wide, so a larger key belongs to a mandatory field and would not appear in
    // the library's list. Options that are not strings are skipped too, as they have no bytes to
    // show as hex.
    if (o->key > 0xFFFF || o->valuetype != DORV_TYPE_STRING) continue;
    out[o->key] = hex_lower(str(o->vbuf));
  }
  // Our decoder keeps the network error code and the billing identifier in fields of their own.
  // They are put back under their tags here so that this map can be compared with the one from
  // libsmpp34.
  if (op->network_error_code.len) {
    out[SMPP_TLV_NETWORKERRORCODE] = hex_lower(str(op->network_error_code));
  }
  if (op->billing_id.len) out[SMPP_TLV_BILLINGIDENTIFIER] = hex_lower(str(op->billing_id));
  return out;
}

// libsmpp34's TLVs of a submit_sm, in the same form.
std::map<int, std::string> lib_tlvs(const std::string &bytes) {
  // Zeroed first so that the TLV list starts out as a null pointer and a PDU without options gives
  // an empty map.
  submit_sm_t s;
  std::memset(&s, 0, sizeof s);
  std::map<int, std::string> out;
  if (smpp34_unpack(SUBMIT_SM, &s, reinterpret_cast<const uint8_t *>(bytes.data()),
                    static_cast<int>(bytes.size())) != 0) {
    ADD_FAILURE() << "smpp34_unpack: " << smpp34_strerror;
    return out;
  }
  for (const tlv_t *t = s.tlv; t; t = t->next) {
    // A repeated tag keeps its last value, as it does in our_tlvs, so the two maps stay
    // comparable.
    out[t->tag] = hex_lower(std::string(reinterpret_cast<const char *>(t->value.octet), t->length));
  }
  // The list was allocated by the library while unpacking. The map already holds its own hex
  // copies, so the list can be released here.
  destroy_tlv(s.tlv);
  return out;
}

// Gives each test a connector, a child of it and a writer thread on that child. The receipt and
// vendor TLV builders take the thread, whose connector_flags the tests set directly, while the
// network error, lookup and billing builders take the child.
class SmppOptions : public kyt::test::ConnectorFixture {
 protected:
  // Done once for the suite. The receipt pattern is needed here as well, because the texts that
  // are built get read back by the receipt parser.
  static void SetUpTestSuite() {
    dorv_init_options();
    ASSERT_EQ(smpp_initialize_regexps(), 0);
  }

  void SetUp() override {
    // The base class is set up first, then connector, child and thread in that order, since each
    // is made from the one before.
    ConnectorFixture::SetUp();
    c = make("smsc1");
    cc = connector_createchild(c);
    ct = connectorthread_create(cc, CT_ROLE_WRITER);
  }
  void TearDown() override {
    // The thread goes before the base class teardown, the reverse of the order in SetUp.
    connectorthread_free(ct);
    ConnectorFixture::TearDown();
  }

  // Changes are made between begin and publish, so fill must finish its edits before it returns
  // and must not keep the pointer.
  void configure(const std::function<void(connectorconf_t *)> &fill) {
    connectorconf_t *cf = connector_conf_begin(c);
    fill(cf);
    connector_conf_publish(c);
  }

  connector_t *c = nullptr;
  connectorchild_t *cc = nullptr;
  connectorthread_t *ct = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Receipt texts

std::string receipt(const connectorthread_t *ct, const QE *qe) {
  kyt::Vbuf out;
  const int n = smpp_build_dlr_text(ct, qe, out.get());
  // The returned count must equal the bytes written. This holds because out starts empty; the
  // 255-byte test covers a buffer that already has content.
  EXPECT_EQ(n, out.len());
  return out.str();
}

TEST_F(SmppOptions, ReceiptTemplatesReadBack) {
  struct Report {
    int status;
    const char *word;
    const char *err;
  };
  const Report delivered{DORV_STATUS_DELIVERED, "DELIVRD", "000"};
  const Report failed{DORV_STATUS_FAILED, "UNDELIV", "034"};
  // The rows refer to the two reports above and do not copy them, so those have to be declared
  // first and outlive the vector.
  struct Case {
    int format;
    const Report &report;
    const char *want;
  };
  // Formats 0 to 7 appear once as delivered and once as failed. They differ in which of sub and
  // dlvrd, submit date, err and text they carry, and format 7 alone writes fourteen-digit dates
  // with seconds.
  const std::vector<Case> cases = {
      {0, delivered,
       "id:12345 sub:001 dlvrd:001 submit date:2403051200 done date:2403051202 stat:DELIVRD "
       "err:000 text:hello there"},
      {0, failed,
       "id:12345 sub:001 dlvrd:001 submit date:2403051200 done date:2403051202 stat:UNDELIV "
       "err:034 text:hello there"},
      {1, delivered, "id:12345 submit date:2403051200 done date:2403051202 stat:DELIVRD err:000"},
      {1, failed, "id:12345 submit date:2403051200 done date:2403051202 stat:UNDELIV err:034"},
      {2, delivered,
       "id:12345 submit date:2403051200 done date:2403051202 stat:DELIVRD err:000 text:hello "
       "there"},
      {2, failed,
       "id:12345 submit date:2403051200 done date:2403051202 stat:UNDELIV err:034 text:hello "
       "there"},
      {3, delivered, "id:12345 submit date:2403051200 done date:2403051202 stat:DELIVRD"},
      {3, failed, "id:12345 submit date:2403051200 done date:2403051202 stat:UNDELIV"},
      {4, delivered,
       "id:12345 submit date:2403051200 done date:2403051202 stat:DELIVRD text:hello there"},
      {4, failed,
       "id:12345 submit date:2403051200 done date:2403051202 stat:UNDELIV text:hello there"},
      {5, delivered, "id:12345 sub:001 dlvrd:001 done date:2403051202 stat:DELIVRD err:000"},
      {5, failed, "id:12345 sub:001 dlvrd:001 done date:2403051202 stat:UNDELIV err:034"},
      {6, delivered,
       "id:12345 sub:001 dlvrd:001 done date:2403051202 stat:DELIVRD err:000 text:hello there"},
      {6, failed,
       "id:12345 sub:001 dlvrd:001 done date:2403051202 stat:UNDELIV err:034 text:hello there"},
      {7, delivered,
       "id:12345 submit date:20240305120045 done date:20240305120250 stat:DELIVRD err:000"},
      {7, failed,
       "id:12345 submit date:20240305120045 done date:20240305120250 stat:UNDELIV err:034"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE("DLR_TEXT_FORMAT " + std::to_string(k.format) + " " + k.report.word);
    // The format is read from the published configuration, so it is published again for each row
    // before the receipt is built.
    configure([&](connectorconf_t *cf) { cf->dlr_text_format = k.format; });
    QeOwner e;
    qe_option_add(e.qe, DORV_KEY_MESSAGEIDIN, "12345");
    qe_option_replaceint(e.qe, DORV_KEY_STATUS, k.report.status);
    // Error 34 is on the delivered reports too, yet their expected err is 000: the status decides
    // whether the code is shown.
    qe_option_addint(e.qe, DORV_KEY_MESSAGE_ERROR, 34);
    qe_option_addtime(e.qe, DORV_KEY_SUBMITTS, kSubmitted);
    qe_option_addtime(e.qe, DORV_KEY_DONETS, kDone);
    qe_option_add(e.qe, DORV_KEY_SMPP_DLR_TEXT, "hello there");
    const std::string text = receipt(ct, e.qe);
    EXPECT_EQ(text, k.want);

    // What a client's parser makes of it: the same id, status, err and text where the template
    // has them, the dates to the minute (template 7 to the second).
    dlrinfo_t *info = dlrinfo_create();
    info->mess = text.data();
    info->messlen = static_cast<int>(text.size());
    // Set to -1 so that a template without a submit date can be told from one that was parsed: the
    // parser leaves the field alone and -1 remains.
    info->sdate = info->ddate = -1;
    ASSERT_EQ(smpp_handle_dlr_body(nullptr, info), 1);
    EXPECT_EQ(str(info->keyword), "12345");
    EXPECT_EQ(info->status, k.report.status);
    // These flags repeat by hand which fields a template has. A new or changed format needs its
    // row above and the matching condition here.
    const bool has_err = k.format != 3 && k.format != 4;
    EXPECT_EQ(str(info->err), has_err ? k.report.err : "");
    const bool has_text = k.format == 0 || k.format == 2 || k.format == 4 || k.format == 6;
    EXPECT_EQ(str(info->infotext), has_text ? "hello there" : "");
    // Dividing and multiplying by the unit drops the seconds: 1709640045 / 60 * 60 = 1709640000,
    // which is 12:00:00. With unit 1 the value stays whole, as format 7 keeps the seconds.
    const time_t unit = k.format == 7 ? 1 : 60;
    const bool has_submit = k.format != 5 && k.format != 6;
    EXPECT_EQ(info->sdate, has_submit ? kSubmitted / unit * unit : -1);
    EXPECT_EQ(info->ddate, kDone / unit * unit);
    dlrinfo_free(info);
  }
}

// Each row starts from one failed report and changes a detail through fill, so the expected text
// shows the effect of that detail. Format 1 is used where the error matters, 3 where the id, dates
// or status do, and 4 for the text.
TEST_F(SmppOptions, ReceiptFields) {
  struct Case {
    const char *why;
    int format;
    int32_t flags0, flags1;
    std::function<void(QE *)> fill;
    std::string want;
  };
  const std::string dates = " submit date:2403051200 done date:2403051202";
  // 00:53:20 cut to the minute, used for both dates when the entry has neither report time.
  const std::string start_dates = " submit date:2403050053 done date:2403050053";
  // Errors are padded to three digits in either base: 255 is "0ff" or "255", and 8 is "008". With
  // HEXID an id is rewritten in upper-case hexadecimal: "31" becomes 1F, and "010" is read as ten
  // and becomes A, not as octal eight. An id that is no number, or is above 18446744073709551615,
  // is copied unchanged.
  const std::vector<Case> cases = {
      {"hexadecimal error with DLR_ERR_HEX", 1, 0, CONNECTOR_FLAG2_DLR_ERR_HEX,
       [](QE *qe) { qe_option_addint(qe, DORV_KEY_MESSAGE_ERROR, 255); },
       "id:7" + dates + " stat:UNDELIV err:0ff"},
      {"decimal error without it", 1, 0, 0,
       [](QE *qe) { qe_option_addint(qe, DORV_KEY_MESSAGE_ERROR, 255); },
       "id:7" + dates + " stat:UNDELIV err:255"},
      {"BUFFEREDSTATUS before MESSAGE_ERROR", 1, 0, 0,
       [](QE *qe) {
         // Both codes are present, so the row shows which one wins and not just that
         // BUFFEREDSTATUS is read.
         qe_option_addint(qe, DORV_KEY_MESSAGE_ERROR, 255);
         qe_option_addint(qe, DORV_KEY_BUFFEREDSTATUS, 8);
       },
       "id:7" + dates + " stat:UNDELIV err:008"},
      {"a delivered report says 000 whatever the error", 1, 0, 0,
       [](QE *qe) {
         // Replaces the failed status that the loop put on the entry before calling fill.
         qe_option_replaceint(qe, DORV_KEY_STATUS, DORV_STATUS_DELIVERED);
         qe_option_addint(qe, DORV_KEY_MESSAGE_ERROR, 255);
       },
       "id:7" + dates + " stat:DELIVRD err:000"},
      {"HEXID id given in hexadecimal", 3, CONNECTOR_FLAG_HEXID, 0,
       [](QE *qe) { qe_option_replace(qe, DORV_KEY_MESSAGEIDIN, "0x1F"); },
       "id:1F" + dates + " stat:UNDELIV"},
      {"HEXID id given in decimal", 3, CONNECTOR_FLAG_HEXID, 0,
       [](QE *qe) { qe_option_replace(qe, DORV_KEY_MESSAGEIDIN, "31"); },
       "id:1F" + dates + " stat:UNDELIV"},
      {"HEXID: a leading zero is still decimal", 3, CONNECTOR_FLAG_HEXID, 0,
       [](QE *qe) { qe_option_replace(qe, DORV_KEY_MESSAGEIDIN, "010"); },
       "id:A" + dates + " stat:UNDELIV"},
      {"HEXID: an id that is no number stays as it is", 3, CONNECTOR_FLAG_HEXID, 0,
       [](QE *qe) { qe_option_replace(qe, DORV_KEY_MESSAGEIDIN, "ab-12"); },
       "id:ab-12" + dates + " stat:UNDELIV"},
      {"HEXID: an id beyond 64 bits stays as it is", 3, CONNECTOR_FLAG_HEXID, 0,
       [](QE *qe) { qe_option_replace(qe, DORV_KEY_MESSAGEIDIN, "99999999999999999999"); },
       "id:99999999999999999999" + dates + " stat:UNDELIV"},
      {"without HEXID the id is copied", 3, 0, 0,
       [](QE *qe) { qe_option_replace(qe, DORV_KEY_MESSAGEIDIN, "0x1F"); },
       "id:0x1F" + dates + " stat:UNDELIV"},
      {"a missing id", 3, 0, 0, [](QE *qe) { qe_option_delete(qe, DORV_KEY_MESSAGEIDIN); },
       "id:" + dates + " stat:UNDELIV"},
      {"a missing id with HEXID", 3, CONNECTOR_FLAG_HEXID, 0,
       [](QE *qe) { qe_option_delete(qe, DORV_KEY_MESSAGEIDIN); }, "id:" + dates + " stat:UNDELIV"},
      {"SMPP_DLR_TEXT cut at 20 bytes", 4, 0, 0,
       [](QE *qe) { qe_option_add(qe, DORV_KEY_SMPP_DLR_TEXT, "abcdefghijklmnopqrstuvwxyz0123"); },
       "id:7" + dates + " stat:UNDELIV text:abcdefghijklmnopqrst"},
      {"no SMPP_DLR_TEXT", 4, 0, 0, [](QE *) {}, "id:7" + dates + " stat:UNDELIV text:"},
      {"STARTSECS stands in for missing report times", 3, 0, 0,
       [](QE *qe) {
         // Both times have to go, since the entry made by the loop already carries them alongside
         // STARTSECS.
         qe_option_delete(qe, DORV_KEY_SUBMITTS);
         qe_option_delete(qe, DORV_KEY_DONETS);
       },
       "id:7" + start_dates + " stat:UNDELIV"},
      {"a missing STATUS is unknown", 3, 0, 0,
       [](QE *qe) { qe_option_delete(qe, DORV_KEY_STATUS); }, "id:7" + dates + " stat:UNKNOWN"},
      {"an unknown format is format 0", 9, 0, 0, [](QE *) {},
       "id:7 sub:001 dlvrd:001" + dates + " stat:UNDELIV err:000 text:"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.why);
    configure([&](connectorconf_t *cf) { cf->dlr_text_format = k.format; });
    // The thread is shared by the rows, so both flag words are written each time; otherwise HEXID
    // or DLR_ERR_HEX would carry over into the next row.
    ct->connector_flags[0] = k.flags0;
    ct->connector_flags[1] = k.flags1;
    QeOwner e;
    qe_option_add(e.qe, DORV_KEY_MESSAGEIDIN, "7");
    qe_option_replaceint(e.qe, DORV_KEY_STATUS, DORV_STATUS_FAILED);
    qe_option_addtime(e.qe, DORV_KEY_STARTSECS, kStart);
    qe_option_addtime(e.qe, DORV_KEY_SUBMITTS, kSubmitted);
    qe_option_addtime(e.qe, DORV_KEY_DONETS, kDone);
    // Runs last, so a row can replace or delete what the common report has just set.
    k.fill(e.qe);
    EXPECT_EQ(receipt(ct, e.qe), k.want);
  }
}

TEST_F(SmppOptions, ReceiptAtMost255Bytes) {
  QeOwner e;
  // The id alone is over the limit: "id:" takes 3 bytes, which leaves room for 252 of the 300
  // nines, and the rest of the template is never reached.
  qe_option_add(e.qe, DORV_KEY_MESSAGEIDIN, std::string(300, '9').c_str());
  qe_option_add(e.qe, DORV_KEY_SMPP_DLR_TEXT, "hello");
  kyt::Vbuf out;
  // The 5 bytes already in the buffer must stay and must not count: the call returns 255 while the
  // buffer ends up with 260.
  vbuf_append(out.get(), "kept:");
  EXPECT_EQ(smpp_build_dlr_text(ct, e.qe, out.get()), 255);
  EXPECT_EQ(out.str(), "kept:id:" + std::string(252, '9')) << "appended, cut at 255 bytes";
}

// ---------------------------------------------------------------------------------------------
// Network error code

TEST_F(SmppOptions, NetworkErrorCode) {
  struct Case {
    const char *why;
    int network_error, message_error;  // -1: not set
    std::string want;                  // hex of the TLV value, "" none
  };
  // The value is three bytes: 03 for GSM, then the code with its high byte first, so 0x0102 gives
  // 030102 and 0x22 gives 030022. Zero or negative codes count as none, and NETWORK_ERROR goes
  // before MESSAGE_ERROR when it is usable.
  const std::vector<Case> cases = {
      {"NETWORK_ERROR as GSM, high and low byte", 0x0102, 7, "030102"},
      {"NETWORK_ERROR 0 gives way to MESSAGE_ERROR", 0, 0x22, "030022"},
      {"MESSAGE_ERROR alone", -1, 0x1234, "031234"},
      {"neither", -1, -1, ""},
      {"0 and 0", 0, 0, ""},
      {"a negative code is none", -5, -1, ""},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.why);
    QeOwner e;
    // Only -1 means that the option is left off. The row with -5 does put its value on the entry,
    // which is how the negative code gets tested.
    if (k.network_error != -1) qe_option_addint(e.qe, DORV_KEY_NETWORK_ERROR, k.network_error);
    if (k.message_error != -1) qe_option_addint(e.qe, DORV_KEY_MESSAGE_ERROR, k.message_error);
    Op op;
    smpp_set_network_error_code(cc, op.get(), e.qe);
    // Checks the record first and the encoded bytes after, so a failure shows whether the builder
    // or the codec is at fault.
    EXPECT_EQ(hex_lower(str(op->network_error_code)), k.want);
    const std::string bytes = encode_submit(op.get());
    std::map<int, std::string> want;
    // With no code expected the map stays empty, so the TLV has to be absent and not merely empty.
    if (!k.want.empty()) want[SMPP_TLV_NETWORKERRORCODE] = k.want;
    EXPECT_EQ(our_tlvs(bytes), want);
    EXPECT_EQ(lib_tlvs(bytes), want);
  }
}

// ---------------------------------------------------------------------------------------------
// Vendor TLVs from SMPPOPTION and CUSTOM_OPTION

TEST_F(SmppOptions, VendorTlvs) {
  struct Case {
    const char *why;
    std::vector<std::string> smppoptions;
    std::vector<std::pair<std::string, std::string>> custom;  // name, value
    std::map<int, std::string> want;
  };
  // 140000 hex digits make 70000 bytes, more than the 65535 that a TLV's 16-bit length can state.
  const std::string big(2 * 70000, 'A');
  // Keys follow C number forms: 0x1401, 5121 and 012001 are the same tag, since octal 12001 is
  // 4096 + 1024 + 1 = 5121. Tags from 0x1400 to 0xFFFF are accepted. The huge key is 2^64 + 5409
  // and would land on 0x1521, inside the range, if it were allowed to wrap. For custom options the
  // name is the key and the value is sent as it stands, not as hex digits.
  const std::vector<Case> cases = {
      {"hexadecimal key", {"0x1401:414243"}, {}, {{0x1401, "414243"}}},
      {"decimal key", {"5121:414243"}, {}, {{0x1401, "414243"}}},
      {"octal key", {"012001:41"}, {}, {{0x1401, "41"}}},
      {"lower and upper case digits", {"0X1401:aBcD"}, {}, {{0x1401, "abcd"}}},
      {"both ends of the range", {"0x1400:01", "0xFFFF:02"}, {}, {{0x1400, "01"}, {0xFFFF, "02"}}},
      {"below the range", {"0x0200:41"}, {}, {}},
      {"just below the range", {"0x13FF:41"}, {}, {}},
      {"above the range", {"0x10000:41"}, {}, {}},
      {"a key with trailing text", {"0x1400x:41"}, {}, {}},
      {"a key with a blank", {" 0x1401:41"}, {}, {}},
      {"a signed key", {"+5121:41", "-5121:41"}, {}, {}},
      {"no colon", {"0x1401"}, {}, {}},
      {"no key", {":41"}, {}, {}},
      {"bare 0x", {"0x:41"}, {}, {}},
      {"a huge key does not wrap", {"18446744073709557025:41"}, {}, {}},
      {"odd digits", {"0x1401:414"}, {}, {}},
      {"non-hex digits", {"0x1401:41zz"}, {}, {}},
      {"a blank among the digits", {"0x1401:41 42"}, {}, {}},
      {"a value too big for a TLV", {"0x1401:" + big}, {}, {}},
      {"a good option beside a bad one", {"0x1401:zz", "0x1402:43"}, {}, {{0x1402, "43"}}},
      {"custom option named by a number", {}, {{"0x1402", "xyz"}}, {{0x1402, hex_lower("xyz")}}},
      {"custom option named in decimal", {}, {{"5123", "v"}}, {{0x1403, hex_lower("v")}}},
      {"a name of 30 characters",
       {},
       {{"0x" + std::string(24, '0') + "1404", "v"}},
       {{0x1404, hex_lower("v")}}},
      {"a name of 31 characters is ignored", {}, {{"0x" + std::string(25, '0') + "1404", "v"}}, {}},
      {"a name that is no number", {}, {{"colour", "blue"}}, {}},
      {"a number out of range", {}, {{"0x0204", "1"}}, {}},
      {"a value with a line break", {}, {{"0x1405", "a\nb"}}, {{0x1405, hex_lower("a\nb")}}},
  };
  // Set once for all the rows, as nothing in the loop changes the thread's flags.
  ct->connector_flags[1] = CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.why);
    QeOwner e;
    for (const std::string &s : k.smppoptions) {
      qe_option_add2(e.qe, DORV_KEY_SMPPOPTION, s.data(), static_cast<int>(s.size()));
    }
    for (const auto &[name, value] : k.custom) {
      // Name and value are passed with their lengths, so the value with a line break arrives
      // whole.
      qe_option_add_custom(e.qe, name.data(), static_cast<int>(name.size()), value.data(),
                           static_cast<int>(value.size()));
    }
    Op op;
    smpp_add_optionals(ct, op.get(), e.qe);
    const std::string bytes = encode_submit(op.get());
    // Stops the test before decoding: "refused" is 7 bytes, shorter than the 16-byte header that
    // our_tlvs takes off.
    ASSERT_NE(bytes, "refused");
    EXPECT_EQ(our_tlvs(bytes), k.want);
    EXPECT_EQ(lib_tlvs(bytes), k.want);
  }
  // The count runs over the whole table, so a new row with key 0x1401 and a bad value changes it.
  // Options turned down because of their key, or for having no colon, do not add to it.
  EXPECT_EQ(count("custom field 0x1401 ignored"), 5u)
      << "odd, non-hex, blank, too big, zz: the operator learns why a client's TLV went missing";
  // The log shows the line break as \x0A, while the TLV in the table above still carries the raw
  // byte.
  EXPECT_EQ(count("custom option 0x1405 = a\\x0Ab"), 1u) << "a client's text cannot break the line";
}

TEST_F(SmppOptions, VendorTlvsOnlyWithAllowCustomOptionsOut) {
  // Adds a lookup TLV to the test, since smpp_add_optionals writes those as well as the vendor
  // ones and the flag has to hold back both kinds.
  configure([](connectorconf_t *cf) { smpp_conf_edit(cf)->key_for_mcc = 0x1500; });
  QeOwner e;
  qe_option_add(e.qe, DORV_KEY_SMPPOPTION, "0x1401:41");
  qe_option_add_custom(e.qe, "0x1402", 6, "x", 1);
  qe_option_add(e.qe, DORV_KEY_MCC, "240");
  ct->connector_flags[1] = 0;
  Op off;
  smpp_add_optionals(ct, off.get(), e.qe);
  // The entry has three candidates for a TLV, and without the flag none of them may reach the
  // record.
  EXPECT_EQ(off->oh.noptions, 0);
  ct->connector_flags[1] = CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT;
  // A fresh record, so the options found below come from the second call alone. The entry is the
  // same, which leaves the flag as the one difference.
  Op on;
  smpp_add_optionals(ct, on.get(), e.qe);
  EXPECT_EQ(our_tlvs(encode_submit(on.get())),
            (std::map<int, std::string>{
                {0x1401, "41"}, {0x1402, hex_lower("x")}, {0x1500, hex_lower("240")}}));
}

// ---------------------------------------------------------------------------------------------
// Lookup TLVs and billing

TEST_F(SmppOptions, LookupTlvs) {
  struct Case {
    const char *why;
    const char *mnc, *mcc, *msc, *imsi;  // nullptr: not on the entry
    std::map<int, std::string> want;
  };
  // The combined TLV joins MNC and MCC in that order, "01" + "240" = "01240", and is left out
  // unless both have a value. The single TLVs do not depend on one another.
  const std::vector<Case> cases = {
      {"every key",
       "01",
       "240",
       "46700",
       "240011234567890",
       {{0x1501, hex_lower("01")},
        {0x1502, hex_lower("240")},
        {0x1503, hex_lower("01240")},
        {0x1504, hex_lower("46700")},
        {0x1505, hex_lower("240011234567890")}}},
      {"MNC alone: no MNC+MCC", "01", nullptr, nullptr, nullptr, {{0x1501, hex_lower("01")}}},
      {"MCC alone: no MNC+MCC", nullptr, "240", nullptr, nullptr, {{0x1502, hex_lower("240")}}},
      {"an empty MNC counts as none", "", "240", nullptr, nullptr, {{0x1502, hex_lower("240")}}},
      {"nothing found", nullptr, nullptr, nullptr, nullptr, {}},
  };
  // Five different tags, so a value written under the wrong key shows up in the comparison. The
  // rows share this configuration and differ just in the entry.
  configure([](connectorconf_t *cf) {
    smpp_conf_edit(cf)->key_for_mnc = 0x1501;
    smpp_conf_edit(cf)->key_for_mcc = 0x1502;
    smpp_conf_edit(cf)->key_for_mncmcc = 0x1503;
    smpp_conf_edit(cf)->key_for_msc = 0x1504;
    smpp_conf_edit(cf)->key_for_imsi = 0x1505;
  });
  for (const Case &k : cases) {
    SCOPED_TRACE(k.why);
    QeOwner e;
    const std::pair<int, const char *> values[] = {{DORV_KEY_MNC, k.mnc},
                                                   {DORV_KEY_MCC, k.mcc},
                                                   {DORV_KEY_MSC, k.msc},
                                                   {DORV_KEY_IMSI, k.imsi}};
    for (const auto &[key, v] : values) {
      // A null pointer leaves the option off, while "" is added as an empty option. The row with
      // the empty MNC therefore tests an option that is present but has no value.
      if (v) qe_option_add(e.qe, key, v);
    }
    Op op;
    smpp_add_hlr_optional(cc, op.get(), e.qe);
    const std::string bytes = encode_submit(op.get());
    EXPECT_EQ(our_tlvs(bytes), k.want);
    EXPECT_EQ(lib_tlvs(bytes), k.want);
  }
}

TEST_F(SmppOptions, LookupKeysUnsetOrBeyondATag) {
  // Three kinds of key that must give no TLV: zero, negative, and one too large for a 16-bit tag.
  // The entry has a value for all three, so it is the key that stops them.
  configure([](connectorconf_t *cf) {
    smpp_conf_edit(cf)->key_for_mnc = 0;
    smpp_conf_edit(cf)->key_for_mcc = SMPP_KEY_SOURCEADDR;  // a mandatory field's key, not a tag
    smpp_conf_edit(cf)->key_for_msc = -3;
  });
  QeOwner e;
  qe_option_add(e.qe, DORV_KEY_MNC, "01");
  qe_option_add(e.qe, DORV_KEY_MCC, "240");
  qe_option_add(e.qe, DORV_KEY_MSC, "46700");
  Op op;
  // The source address is set beforehand as a probe: writing the MCC under key_for_mcc without a
  // range check would replace "4670000" with "240".
  smpp_add_string(op.get(), SMPP_KEY_SOURCEADDR, "4670000", -1);
  smpp_add_hlr_optional(cc, op.get(), e.qe);
  // The source address does not count here, because mandatory fields are stored outside the option
  // list.
  EXPECT_EQ(op->oh.noptions, 0);
  EXPECT_EQ(str(op->sourceaddr), "4670000");
}

TEST_F(SmppOptions, BillingOnlyAbove49) {
  struct Case {
    const char *why;
    int prefix;  // -1: BILLING_PREFIX not configured
    int version;
    const char *billingid;
    std::string want;
  };
  // The value is one prefix byte followed by the id's bytes, so prefix 1 and "acct-9" give 01 and
  // then the text in hex. The version must be above 49: 50 carries the TLV, 49 and 34 do not.
  const std::vector<Case> cases = {
      {"5.0 with a prefix", 1, 50, "acct-9", "01" + hex_lower("acct-9")},
      {"5.0 without prefix: the vendor-specific 0x80", -1, 50, "acct-9",
       "80" + hex_lower("acct-9")},
      {"3.4 carries none", 1, 34, "acct-9", ""},
      {"version 49 carries none", 1, 49, "acct-9", ""},
      {"no BILLINGID", 1, 50, nullptr, ""},
      {"an empty BILLINGID", 1, 50, "", ""},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.why);
    configure([&](connectorconf_t *cf) {
      // With -1 nothing is set. That row follows one that set prefix 1 and still expects 80, so
      // the configuration being edited has to start from the defaults and not from the one
      // published last.
      if (k.prefix >= 0) smpp_conf_edit(cf)->billing_prefix = static_cast<int8_t>(k.prefix);
    });
    QeOwner e;
    if (k.billingid) qe_option_add(e.qe, DORV_KEY_BILLINGID, k.billingid);
    Op op;
    // The version given here decides whether the identifier goes on the record. encode_submit
    // encodes with 34 in all the rows, so a TLV that is missing from the bytes was held back by
    // this call.
    smpp_add_billingid(cc, op.get(), e.qe, k.version);
    const std::string bytes = encode_submit(op.get());
    std::map<int, std::string> want;
    if (!k.want.empty()) want[SMPP_TLV_BILLINGIDENTIFIER] = k.want;
    EXPECT_EQ(our_tlvs(bytes), want);
    EXPECT_EQ(lib_tlvs(bytes), want);
  }
}

}  // namespace
