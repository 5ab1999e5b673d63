// The SMPP builders: queue-entry units and connector settings in, PDU bodies out, each body
// decoded by two independent codecs, libsmpp34 (linked in) and the npm package `smpp` (run by
// node from tests/support), and their fields compared with one table of expectations.
#include "smsc/smpp_build.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <smpp34.h>
#include <smpp34_structs.h>
// After the structures it names.
#include <smpp34_params.h>
}

#include <kyt/memory.h>
#include "connector/connectorcreate.h"
#include "connector/connectorsplit.h"
#include "connector/connectortype.h"
#include "foundation/charset.h"
#include "foundation/dynconf3.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "smsc/gsm.h"
#include "smsc/smpp_driver.h"
#include "support/clocks.h"
#include "support/connectorfixture.h"
#include "support/hextext.h"
#include "support/loopback.h"
#include "support/process.h"

using kyt::test::hex_lower;

namespace {

// ---------------------------------------------------------------------------------------------
// The two decoders, each giving the fields of a PDU in npm smpp's names: numbers in decimal,
// texts and octets in lower-case hexadecimal, TLVs without a name under their decimal tag.

using Fields = std::map<std::string, std::string>;

// TLVs libsmpp34 hands back as numbers, and the C-octet strings among them.
struct TlvName {
  int tag;
  const char *name;
  int width;  // 1, 2, 4; 0 octets; -1 a C-octet string (its NUL checked and left out)
};
// The width must match the form in which libsmpp34 stores the tag's value, because lib_tlvs picks
// the member of the value union by it. A tag that is not listed still shows up, under its decimal
// number and as octets: that is how the vendor TLVs are checked, 0x1401 as "5121".
constexpr TlvName kTlvs[] = {
    {0x0005, "dest_addr_subunit", 1},
    {0x000E, "source_network_type", 1},
    {0x0017, "qos_time_to_live", 4},
    {0x001E, "receipted_message_id", -1},
    {0x0202, "source_subaddress", 0},
    {0x0203, "dest_subaddress", 0},
    {0x0204, "user_message_reference", 2},
    {0x020A, "source_port", 2},
    {0x020B, "dest_port", 2},
    {0x020C, "sar_msg_ref_num", 2},
    {0x020E, "sar_total_segments", 1},
    {0x020F, "sar_segment_seqnum", 1},
    {0x0423, "network_error_code", 0},
    {0x0424, "message_payload", 0},
    {0x0426, "more_messages_to_send", 1},
    {0x0427, "message_state", 1},
    {0x0501, "ussd_service_op", 1},
    {0x060B, "billing_identification", 0},
    {0x1383, "its_session_info", 0},
};

// Reads up to the first NUL, so it suits C-octet strings only; a field that may hold NUL bytes
// goes through octets() with its length.
std::string cs(const uint8_t *s) { return hex_lower(reinterpret_cast<const char *>(s)); }
// The count is given, so NUL bytes inside the data are kept: the UCS-2 text "\0h\0i" gives
// 00680069.
std::string octets(const uint8_t *s, int n) {
  return hex_lower(std::string(reinterpret_cast<const char *>(s), static_cast<size_t>(n)));
}

// Adds one map entry per tag. When a tag occurs twice the later TLV overwrites the earlier one, so
// a duplicate is not seen as such.
void lib_tlvs(const tlv_t *list, Fields &m) {
  for (const tlv_t *t = list; t; t = t->next) {
    const TlvName *known = nullptr;
    // Runs through the whole table without stopping; the tags in it are distinct, so at most one
    // entry matches.
    for (const TlvName &k : kTlvs) known = k.tag == t->tag ? &k : known;
    const std::string name = known ? known->name : std::to_string(t->tag);
    const int width = known ? known->width : 0;
    if (width == 1) {
      m[name] = std::to_string(t->value.val08);
    } else if (width == 2) {
      m[name] = std::to_string(t->value.val16);
    } else if (width == 4) {
      m[name] = std::to_string(t->value.val32);
    } else if (width == -1) {
      // The length is tested first, so an empty value does not read the octet before its start.
      // "<no NUL>" is not hexadecimal and can equal no expected value: an unterminated string
      // fails the comparison, while "abc" with its NUL (length 4) gives 616263.
      const bool nul = t->length > 0 && t->value.octet[t->length - 1] == 0;
      m[name] = nul ? octets(t->value.octet, t->length - 1) : "<no NUL>";
    } else {
      m[name] = octets(t->value.octet, t->length);
    }
  }
}

// Clears the structure before unpacking, so that its tlv pointer has a defined value when
// lib_decode hands it to destroy_tlv, even if the unpack failed. `type` is libsmpp34's own
// constant (SUBMIT_SM), not the SMPP_SUBMIT_SM that lib_decode switches on.
template <typename T>
bool lib_unpack(uint32_t type, T *pdu34, const std::string &bytes) {
  std::memset(pdu34, 0, sizeof *pdu34);
  if (smpp34_unpack(type, pdu34, reinterpret_cast<const uint8_t *>(bytes.data()),
                    static_cast<int>(bytes.size())) != 0) {
    // A non-fatal failure: the test goes on with the next PDU, and the caller returns a map
    // without this one's fields.
    ADD_FAILURE() << "smpp34_unpack: " << smpp34_strerror;
    return false;
  }
  return true;
}

// The addresses, times and message of the families that carry them.
template <typename T>
void lib_message(const T &p, Fields &m) {
  // Works on each structure that has these member names. The numbers are written in decimal, as
  // npm smpp gives them, and the strings in hexadecimal, so that blanks or control characters in
  // an address cannot upset the comparison.
  m["service_type"] = cs(p.service_type);
  m["source_addr_ton"] = std::to_string(p.source_addr_ton);
  m["source_addr_npi"] = std::to_string(p.source_addr_npi);
  m["source_addr"] = cs(p.source_addr);
  m["dest_addr_ton"] = std::to_string(p.dest_addr_ton);
  m["dest_addr_npi"] = std::to_string(p.dest_addr_npi);
  m["destination_addr"] = cs(p.destination_addr);
  m["esm_class"] = std::to_string(p.esm_class);
  m["registered_delivery"] = std::to_string(p.registered_delivery);
  m["data_coding"] = std::to_string(p.data_coding);
}

// submit_sm and deliver_sm: the same fields in two structures.
template <typename T>
void lib_short_message(const T &p, Fields &m) {
  lib_message(p, m);
  m["protocol_id"] = std::to_string(p.protocol_id);
  m["priority_flag"] = std::to_string(p.priority_flag);
  m["schedule_delivery_time"] = cs(p.schedule_delivery_time);
  m["validity_period"] = cs(p.validity_period);
  m["replace_if_present_flag"] = std::to_string(p.replace_if_present_flag);
  // sm_length bounds the text, not a NUL: a UDH or a GSM "@" puts zero bytes in the middle of it.
  m["short_message"] = octets(p.short_message, p.sm_length);
  lib_tlvs(p.tlv, m);
}

// Chooses the structure by command and gives its fields under the names used in the tables of
// expectations. If the unpack fails the map stays empty, so wanted values then read as absent, on
// top of the failure lib_unpack has already recorded.
Fields lib_decode(uint32_t command, const std::string &bytes) {
  Fields m;
  switch (command) {
    case SMPP_SUBMIT_SM: {
      submit_sm_t p;
      if (lib_unpack(SUBMIT_SM, &p, bytes)) lib_short_message(p, m);
      // Outside the condition, so the list is handed back whether the unpack succeeded or not;
      // lib_tlvs has copied the values into the map by then.
      destroy_tlv(p.tlv);
      break;
    }
    case SMPP_DELIVER_SM: {
      deliver_sm_t p;
      if (lib_unpack(DELIVER_SM, &p, bytes)) lib_short_message(p, m);
      destroy_tlv(p.tlv);
      break;
    }
    case SMPP_DATA_SM: {
      data_sm_t p;
      if (lib_unpack(DATA_SM, &p, bytes)) {
        lib_message(p, m);
        lib_tlvs(p.tlv, m);
      }
      destroy_tlv(p.tlv);
      break;
    }
    case SMPP_REPLACE_SM: {
      replace_sm_t p;
      // From here on the families are read without a TLV list, so a failed unpack can return at
      // once with nothing to hand back.
      if (!lib_unpack(REPLACE_SM, &p, bytes)) return m;
      m["message_id"] = cs(p.message_id);
      m["source_addr_ton"] = std::to_string(p.source_addr_ton);
      m["source_addr_npi"] = std::to_string(p.source_addr_npi);
      m["source_addr"] = cs(p.source_addr);
      m["schedule_delivery_time"] = cs(p.schedule_delivery_time);
      m["validity_period"] = cs(p.validity_period);
      m["registered_delivery"] = std::to_string(p.registered_delivery);
      m["short_message"] = octets(p.short_message, p.sm_length);
      break;
    }
    case SMPP_CANCEL_SM: {
      cancel_sm_t p;
      if (!lib_unpack(CANCEL_SM, &p, bytes)) return m;
      m["service_type"] = cs(p.service_type);
      m["message_id"] = cs(p.message_id);
      m["source_addr_ton"] = std::to_string(p.source_addr_ton);
      m["source_addr_npi"] = std::to_string(p.source_addr_npi);
      m["source_addr"] = cs(p.source_addr);
      m["dest_addr_ton"] = std::to_string(p.dest_addr_ton);
      m["dest_addr_npi"] = std::to_string(p.dest_addr_npi);
      m["destination_addr"] = cs(p.destination_addr);
      break;
    }
    case SMPP_QUERY_SM: {
      query_sm_t p;
      if (!lib_unpack(QUERY_SM, &p, bytes)) return m;
      m["message_id"] = cs(p.message_id);
      m["source_addr_ton"] = std::to_string(p.source_addr_ton);
      m["source_addr_npi"] = std::to_string(p.source_addr_npi);
      m["source_addr"] = cs(p.source_addr);
      break;
    }
    case SMPP_BIND_TRANSMITTER:
    case SMPP_BIND_RECEIVER:
    case SMPP_BIND_TRANSCEIVER: {
      // The three bind PDUs have the same body, so the transmitter's structure reads them all. The
      // map does not tell which of the three it was; only npm smpp's "command" field does.
      bind_transmitter_t p;
      if (!lib_unpack(BIND_TRANSMITTER, &p, bytes)) return m;
      m["system_id"] = cs(p.system_id);
      m["password"] = cs(p.password);
      m["system_type"] = cs(p.system_type);
      m["interface_version"] = std::to_string(p.interface_version);
      m["addr_ton"] = std::to_string(p.addr_ton);
      m["addr_npi"] = std::to_string(p.addr_npi);
      m["address_range"] = cs(p.address_range);
      break;
    }
    default:
      ADD_FAILURE() << "no libsmpp34 view of command " << command;
  }
  return m;
}

const std::string kOracleDir = std::string(KYT_SOURCE_DIR) + "/tests/support/smpp-oracle";

// Both the installed package and a node that starts are needed. The package is looked for first,
// so no process is started when it is missing.
bool oracle_ready() {
  return std::filesystem::exists(kOracleDir + "/node_modules/smpp/package.json") &&
         kyt::test::run_process({"node", "--version"}).status == 0;
}

// npm smpp's view of each PDU, all in one run of node.
std::vector<Fields> npm_decode(const std::vector<std::string> &pdus) {
  std::string input;
  // One JSON object per line and PDU. The bytes go as hexadecimal digits, so nothing in them needs
  // escaping.
  for (const std::string &p : pdus) input += "{\"decode\":\"" + hex_lower(p) + "\"}\n";
  const kyt::test::ProcessResult res =
      kyt::test::run_process({"node", kOracleDir + "/smpp_oracle.js"}, input);
  // Not fatal: whatever lines did arrive are still parsed, and the size check below reports the
  // rest.
  EXPECT_EQ(res.status, 0) << res.err;
  std::vector<Fields> out;
  std::istringstream lines(res.out);
  // Each output line is one PDU, in the order of the input, as blank-separated name=value items;
  // the position of the line is the only link back to its PDU.
  for (std::string line; std::getline(lines, line);) {
    Fields m;
    std::istringstream in(line);
    for (std::string item; in >> item;) {
      const size_t eq = item.find('=');
      // "name=" and a bare "name" both give an empty value, which still counts as a field that is
      // present, unlike kAbsent. The value is cut at the first "=".
      m[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
    }
    out.push_back(m);
  }
  EXPECT_EQ(out.size(), pdus.size()) << res.err;
  // Callers index the result by PDU number, so a short answer is filled up with empty maps;
  // without this npm[i] would read past the end.
  out.resize(pdus.size());
  return out;
}

// Expected values are written as the reader thinks of them: numbers in decimal, everything else
// as its bytes, turned into hexadecimal for the comparison; kAbsent: the field is not there.
const std::string kAbsent = "<absent>";
// The fields that both decoders give in decimal. The list has to agree with the std::to_string
// fields of the libsmpp34 side and with the widths 1, 2 and 4 in kTlvs: a numeric field left out
// here would have its expected "5" turned into "35" and fail against both decoders.
const char *const kNumeric[] = {"source_addr_ton",
                                "source_addr_npi",
                                "dest_addr_ton",
                                "dest_addr_npi",
                                "esm_class",
                                "protocol_id",
                                "priority_flag",
                                "registered_delivery",
                                "replace_if_present_flag",
                                "data_coding",
                                "interface_version",
                                "addr_ton",
                                "addr_npi",
                                "dest_addr_subunit",
                                "source_network_type",
                                "qos_time_to_live",
                                "user_message_reference",
                                "source_port",
                                "dest_port",
                                "sar_msg_ref_num",
                                "sar_total_segments",
                                "sar_segment_seqnum",
                                "more_messages_to_send",
                                "message_state",
                                "ussd_service_op"};

// Brings an expected value into the form the decoders use: "esm_class" "64" stays "64",
// "message_id" "m17" becomes 6d3137. kAbsent has to be caught first, or it would be encoded like a
// text and match nothing.
std::string wire_form(const std::string &name, const std::string &value) {
  if (value == kAbsent) return value;
  for (const char *n : kNumeric) {
    if (name == n) return value;
  }
  return hex_lower(value);
}

// ---------------------------------------------------------------------------------------------
// Connector, instance and unit

struct Conn {
  int type = CONNECTOR_TYPE_OUTGOING;
  int version = 34;       // the session's
  // Indexed as the connector's flags, flags2 and flags3. They are ORed in, so a row can set a bit
  // but not clear one.
  int32_t flags[3] = {};  // added to the connector's flag words
  // May be null. Runs inside the configuration pass, after the fixture's own defaults, and so can
  // override them.
  std::function<void(connectorconf_t *)> conf;
  bool custom_out = true;  // ALLOW_CUSTOM_OPTIONS_OUT, on by default
};

// One queue entry and the PDU unit that points at it, filled with a plain GSM text that each
// builder test starts from. Rows change it through `prepare`. It reads the fake clock, so it can
// only be made while the fixture's FakeClocks exists.
struct Unit {
  QE *qe = nullptr;
  qepdu_t *pdu = nullptr;
  Unit() {
    qe = qe_create();
    // 70000 does not fit 16 bits on purpose: 70000 - 65536 = 4464 is the user_message_reference
    // and the substitute concatenation reference that the rows expect.
    qe_set_id(qe, 70000, "70000");
    // The start of the entry is the base from which validity and relative schedule times are
    // counted; with the fake clock it is always 1709640000, which makes the expected time strings
    // constants.
    qe_option_addtime(qe, DORV_KEY_STARTSECS, kyt::test::FakeClocks::now());
    pdu = qepdu_create();
    pdu->qe = qe;
    pdu->charcode = CHARSET_GSM;
    pdu->seqno = 1;
    // Both addresses have ten characters. The length rows append to them: 10 + 10 gives the
    // longest address that fits submit_sm, 10 + 11 the first one refused, and 10 + 55 the 65 that
    // data_sm refuses.
    vbuf_append(&pdu->sourceaddr, "4670000001");
    vbuf_append(&pdu->destaddr, "4670000002");
    vbuf_append(&pdu->msg, "hello");
  }
  ~Unit() {
    // The unit points at the entry, so it is freed while the entry still exists.
    qepdu_free(pdu);
    qe_free0(qe);
  }
  // The destructor frees both pointers; a copy would free them a second time.
  Unit(const Unit &) = delete;
  Unit &operator=(const Unit &) = delete;

  void text(const std::string &t) {
    // Starts the buffer over, so that the text replaces the constructor's "hello" instead of
    // following it. The length is passed on its own because UCS-2 and GSM texts contain NUL bytes.
    // An empty string leaves an empty message.
    vbuf_init(&pdu->msg);
    vbuf_append2(&pdu->msg, t.data(), static_cast<int>(t.size()));
  }
  // A concatenation header: reference, parts, this part (a 6-byte GSM header).
  void concat(int ref, int max, int seq) {
    // concat() and ports() share one header, made by whichever is called first, so a row can use
    // both in either order, as the CDMA row does.
    if (!pdu->udh) pdu->udh = udh_create(0);
    pdu->udh->concatref = ref;
    pdu->udh->concatmax = max;
    pdu->udh->concatseq = seq;
  }
  void ports(int source, int dest) {
    // Keeps a header that concat() has already filled in, and with it the reference and part
    // numbers.
    if (!pdu->udh) pdu->udh = udh_create(0);
    pdu->udh->sourceport = source;
    pdu->udh->destport = dest;
  }
  void report(int status) {
    // This message type is what makes smpp_is_dlr() answer 1 and the builders write a receipt in
    // place of the text. "abc" comes back as the "id:" of the receipt text and as
    // receipted_message_id.
    qe_option_addint(qe, DORV_KEY_MSGTYPE, DORV_MSGTYPE_DLR);
    qe_option_addint(qe, DORV_KEY_STATUS, status);
    qe_option_add(qe, DORV_KEY_MESSAGEIDIN, "abc");
  }
};

using Builder = int (*)(connectorthread_t *, smpp_build_arg_t *);

// submit_sm and deliver_sm share a builder, which tells them apart by the command_id that build()
// puts into its argument. A command without a case of its own is taken for a bind.
Builder builder_for(uint32_t command) {
  switch (command) {
    case SMPP_SUBMIT_SM:
    case SMPP_DELIVER_SM:
      return smpp_build_submit;
    case SMPP_DATA_SM:
      return smpp_build_data;
    case SMPP_REPLACE_SM:
      return smpp_build_replace;
    case SMPP_CANCEL_SM:
      return smpp_build_cancel;
    case SMPP_QUERY_SM:
      return smpp_build_query;
    default:
      return smpp_build_bind;
  }
}

// Supplies connectors and writer's views, runs a builder on a unit, and puts a header before the
// body so that the decoders get a complete PDU. Time is fixed by the fake clock and the zone is
// UTC, because the expected strings contain both. The views made by instance() belong to the
// fixture and live until TearDown.
class SmppBuild : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    clocks_ = std::make_unique<kyt::test::FakeClocks>(1709640000);  // 2024-03-05 12:00:00 UTC
  }
  void TearDown() override {
    // The views were made from children of the fixture's connectors, so they go before the base
    // class takes those down. The fake clock is removed last and still covers the teardown.
    for (connectorthread_t *ct : threads_) connectorthread_free(ct);
    threads_.clear();
    ConnectorFixture::TearDown();
    clocks_.reset();
  }

  // An SMPP connector as a configuration pass leaves it (version 34, destinations 1/1, vendor
  // TLVs allowed both ways), changed by `conn`, and a writer's view of its instance 0.
  connectorthread_t *instance(const Conn &conn) {
    // The serial number gives each connector of a test its own name; the big table creates one per
    // row in the same fixture.
    const std::string name = "smpp" + std::to_string(serial_++);
    connector_t *c = make(name.c_str(), conn.type);
    reconfigure(c, [&](connectorconf_t *cf) {
      cf->interfaceversion = 34;
      // The expected dest_addr_ton and dest_addr_npi of 1 come from here; the source has no such
      // setting and goes out with 0.
      cf->addressinfo[0][1][1].ton = cf->addressinfo[0][1][1].npi = 1;
      // After the defaults, so that a row's own settings win.
      if (conn.conf) conn.conf(cf);
    });
    // The flags are set before the writer's view is made, because the view gets copies of the
    // three words below; a bit added to the connector afterwards would not be in them.
    c->flags |= conn.flags[0];
    c->flags2 |= CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN | conn.flags[1];
    if (conn.custom_out) c->flags2 |= CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT;
    c->flags3 |= conn.flags[2];
    connectorchild_t *cc = connector_createchild(c);
    // The session's version is separate from the configured one: the 3.3 and 5.0 rows keep
    // interfaceversion 34 in the configuration and differ only here.
    smpp_set_interfaceversion(cc, conn.version);
    connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_WRITER);
    ct->connector_flags[0] = c->flags;
    ct->connector_flags[1] = c->flags2;
    ct->connector_flags[2] = c->flags3;
    // Hands the view to the fixture, which frees it in TearDown; callers must not.
    threads_.push_back(ct);
    return ct;
  }

  // Builds the unit's PDU; the whole PDU (header and body) on success, "" on a refusal.
  std::string build(connectorthread_t *ct, uint32_t command, Unit &unit, int *result) {
    smpp_build_arg_t arg;
    smpp_build_arg_init(&arg);
    arg.command_id = static_cast<int>(command);
    // Borrowed: the Unit still owns its pdu and frees it after the argument has been destroyed.
    arg.qepdu = unit.pdu;
    // The bind test looks for these two as system_id and password.
    arg.username = "esme";
    arg.password = "secret";
    *result = builder_for(command)(ct, &arg);
    std::string bytes;
    if (*result == 0) {
      // The builder has to leave the command it was asked for in its header. The header that the
      // decoders read is written anew below, so a wrong value would not show up there.
      EXPECT_EQ(arg.op.header.command_id, command);
      kyt::StackVbuf<256> out;
      smpp_header_t header{};
      header.command_id = command;
      header.trn = 7;
      // The length in an SMPP header counts the header itself, 16 octets, so a body of 40 octets
      // is announced as 56. Both decoders read the PDU by this length.
      smpp_build_header(out.get(), &header, static_cast<int>(arg.op.data.len) + 16);
      vbuf_appendbuf(out.get(), &arg.op.data);
      // Taken as a copy before smpp_build_arg_destroy() releases the body. The argument is
      // destroyed on a refusal too.
      bytes = out.str();
    }
    smpp_build_arg_destroy(&arg);
    return bytes;
  }

  std::unique_ptr<kyt::test::FakeClocks> clocks_;
  // With the local zone at UTC, absolute times end in "000+": tenths of a second 0, offset 00,
  // ahead.
  kyt::test::ScopedTz utc_{"UTC"};
  std::vector<connectorthread_t *> threads_;
  int serial_ = 0;
};

// What a row asks of the connector: set it on the unit's entry.
using Prepare = std::function<void(Unit &)>;

// One case of the big table. `prepare` may be null, which leaves the Unit as constructed. Only the
// fields named in `want` are compared, so a row says nothing about the others; a field that must
// not be sent has to be listed with kAbsent. For a refusal `want` stays empty.
struct Row {
  // Doubles as the trace text of a failure, both when the PDU is built and when it is decoded.
  const char *why;
  uint32_t command;
  Conn conn;
  Prepare prepare;
  int result;  // 0: built, else the refusal
  std::vector<std::pair<std::string, std::string>> want;
};

// What u.concat(7, 2, 1) has to put before the text: length 5, element 0 with 3 octets, reference
// 7, 2 parts, part 1. The length 6 is given because the second byte is a NUL, at which the string
// would otherwise end.
const std::string kUdh6 = std::string("\x05\x00\x03\x07\x02\x01", 6);
// The receipt for Unit::report() with the delivered status: the id is its "abc", and both dates
// are the fake clock's 2024-03-05 12:00. Nothing follows "text:", so the unit's "hello" is not
// quoted.
const std::string kReceipt =
    "id:abc sub:001 dlvrd:001 submit date:2403051200 done date:2403051200 stat:DELIVRD err:000 "
    "text:";

// Works in two passes: first each row is built and its result code checked, then the PDUs that
// were built are decoded and compared. Collecting them lets npm smpp read them all in a single run
// of node.
TEST_F(SmppBuild, EveryBuilderAsTwoDecodersReadIt) {
  const std::string t160(160, 'a');
  // short_message holds at most 254 octets. These 250 fit alone, but not with the 6-byte header
  // (256), nor with the five characters some refusal rows add (255).
  const std::string t250(250, 'b');
  const std::string udh160 = kUdh6 + t160;
  const std::string udh250 = kUdh6 + t250;
  // Both names are numbers padded with zeros: 2 + 25 + 4 = 31 characters for 0x1401 (5121), and 2
  // + 24 + 4 = 30 for 0x1402 (5122). The different tags show which of the two was sent.
  const std::string name31 = "0x" + std::string(25, '0') + "1401";
  const std::string name30 = "0x" + std::string(24, '0') + "1402";
  const Conn out34;
  const Conn in34{CONNECTOR_TYPE_INCOMING, 34, {}, nullptr};
  const Conn in33{CONNECTOR_TYPE_INCOMING, 33, {}, nullptr};
  const Conn in50{CONNECTOR_TYPE_INCOMING, 50, {}, nullptr};
  const Conn out50{CONNECTOR_TYPE_OUTGOING, 50, {}, nullptr};
  // The error 0x0102 is expected back as the three octets 03 01 02: a leading type octet and then
  // the value, high byte first.
  auto report = [](Unit &u) {
    u.report(DORV_STATUS_DELIVERED);
    qe_option_addint(u.qe, DORV_KEY_NETWORK_ERROR, 0x0102);
  };
  // Texts with a NUL byte are built with an explicit length, in the input as well as in the
  // expectation; as plain literals they would end at the first zero byte.
  const std::vector<Row> rows = {
      {"a plain text: user_message_reference is the id's low 16 bits (70000 gives 4464), unset "
       "TONs go as unknown, destinations as configured",
       SMPP_SUBMIT_SM,
       out34,
       nullptr,
       0,
       {{"short_message", "hello"},
        {"esm_class", "0"},
        {"source_addr", "4670000001"},
        {"source_addr_ton", "0"},
        {"source_addr_npi", "0"},
        {"destination_addr", "4670000002"},
        {"dest_addr_ton", "1"},
        {"dest_addr_npi", "1"},
        {"registered_delivery", "0"},
        {"user_message_reference", "4464"},
        {"schedule_delivery_time", ""},
        {"validity_period", ""},
        {"message_payload", kAbsent},
        {"ussd_service_op", kAbsent}}},
      {"data_coding as the entry's coding scheme decides: UCS-2",
       SMPP_SUBMIT_SM,
       out34,
       [](Unit &u) {
         // The coding scheme tells the builder how to read the message bytes, so it is changed
         // together with them; two characters of two bytes each, high byte first.
         u.pdu->charcode = CHARSET_UCS2;
         u.text(std::string("\0h\0i", 4));
       },
       0,
       {{"data_coding", "8"}, {"short_message", std::string("\0h\0i", 4)}}},
      {"160 bytes and a 6-byte UDH fit short_message, with the UDH indicator",
       SMPP_SUBMIT_SM,
       out34,
       [&](Unit &u) {
         // 160 + 6 = 166 octets, below the 254 of short_message.
         u.text(t160);
         u.concat(7, 2, 1);
       },
       0,
       {{"short_message", udh160}, {"esm_class", "64"}, {"message_payload", kAbsent}}},
      {"a header with nothing to write (one part, no ports) sets no UDH indicator",
       SMPP_SUBMIT_SM,
       out34,
       [](Unit &u) { u.concat(7, 1, 1); },
       0,
       {{"short_message", "hello"}, {"esm_class", "0"}}},
      {"250 bytes and the same UDH go to message_payload",
       SMPP_SUBMIT_SM,
       out34,
       [&](Unit &u) {
         // 250 + 6 = 256 octets no longer fit, so header and text move to message_payload together
         // and short_message is left empty.
         u.text(t250);
         u.concat(7, 2, 1);
       },
       0,
       {{"short_message", ""}, {"message_payload", udh250}, {"esm_class", "64"}}},
      {"UDHVIAOPTIONAL: the part's header goes as sar TLVs, none in the text, no UDH indicator",
       SMPP_SUBMIT_SM,
       {CONNECTOR_TYPE_OUTGOING, 34, {CONNECTOR_FLAG_UDHVIAOPTIONAL}, nullptr},
       [](Unit &u) { u.concat(7, 3, 2); },
       0,
       {{"short_message", "hello"},
        {"esm_class", "0"},
        {"sar_msg_ref_num", "7"},
        {"sar_total_segments", "3"},
        {"sar_segment_seqnum", "2"}}},
      {"CDMA: the port header in the text, an unset reference becomes the id's low 16 bits",
       SMPP_SUBMIT_SM,
       {CONNECTOR_TYPE_OUTGOING,
        34,
        {CONNECTOR_FLAG_CDMA | CONNECTOR_FLAG_UDHVIAOPTIONAL},
        nullptr},
       [](Unit &u) {
         // -1 stands for a reference that was never set; the PDU then carries 70000 - 65536 =
         // 4464.
         u.concat(-1, 2, 1);
         // The ports appear twice in the result: as the four bytes 12 34 0B 84 before "hello", and
         // as the TLVs 4660 and 2948. The UDH indicator stays off even so.
         u.ports(0x1234, 0x0B84);
       },
       0,
       {{"short_message", "\x12\x34\x0B\x84hello"},
        {"esm_class", "0"},
        {"sar_msg_ref_num", "4464"},
        {"sar_total_segments", "2"},
        {"sar_segment_seqnum", "1"},
        {"source_port", "4660"},
        {"dest_port", "2948"}}},
      {"a report to a client on an INCOMING connector, 3.4: deliver_sm, receipt bit, swapped "
       "addresses, state and id TLVs, the template text",
       SMPP_DELIVER_SM,
       in34,
       report,
       0,
       {{"esm_class", "4"},
        {"source_addr", "4670000002"},
        {"destination_addr", "4670000001"},
        {"short_message", kReceipt},
        {"message_state", "2"},
        {"receipted_message_id", "abc"},
        {"network_error_code", "\x03\x01\x02"},
        {"registered_delivery", "0"}}},
      {"the same on 5.0",
       SMPP_DELIVER_SM,
       in50,
       report,
       0,
       {{"esm_class", "4"}, {"message_state", "2"}, {"receipted_message_id", "abc"}}},
      {"the same on 3.3: no TLVs at all",
       SMPP_DELIVER_SM,
       in33,
       report,
       0,
       {{"esm_class", "4"},
        {"short_message", kReceipt},
        {"message_state", kAbsent},
        {"receipted_message_id", kAbsent},
        {"network_error_code", kAbsent},
        {"user_message_reference", kAbsent}}},
      {"REVDLR keeps a report's addresses as they are",
       SMPP_DELIVER_SM,
       {CONNECTOR_TYPE_INCOMING, 34, {CONNECTOR_FLAG_REVDLR}, nullptr},
       report,
       0,
       {{"source_addr", "4670000001"}, {"destination_addr", "4670000002"}}},
      {"a report sent as submit_sm on 3.4: the receipt bit of submit_sm, no message_state",
       SMPP_SUBMIT_SM,
       out34,
       report,
       0,
       {{"esm_class", "8"}, {"message_state", kAbsent}, {"network_error_code", "\x03\x01\x02"}}},
      {"report wish 8: failures only",
       SMPP_SUBMIT_SM,
       out34,
       [](Unit &u) { u.pdu->dlr = 8; },
       0,
       {{"registered_delivery", "2"}}},
      {"report wish 16 on 3.4: nothing SMPP 3.4 can ask",
       SMPP_SUBMIT_SM,
       out34,
       [](Unit &u) { u.pdu->dlr = 16; },
       0,
       {{"registered_delivery", "0"}}},
      {"report wish 16 on 5.0: successes only",
       SMPP_SUBMIT_SM,
       out50,
       [](Unit &u) { u.pdu->dlr = 16; },
       0,
       {{"registered_delivery", "3"}}},
      {"report wish 1 + 2: final and intermediate",
       SMPP_SUBMIT_SM,
       out34,
       [](Unit &u) { u.pdu->dlr = 3; },
       0,
       {{"registered_delivery", "17"}}},
      {"SMPPOPTION 0x1401:414243 adds the three bytes; key 0x0200 is no vendor tag",
       SMPP_SUBMIT_SM,
       out34,
       [](Unit &u) {
         // The value after the colon is hexadecimal, so 414243 becomes "ABC", and tag 0x1401 is
         // read back as 5121. 0x0200 lies below the range SMPP keeps for vendors, which starts at
         // 0x1400.
         qe_option_add(u.qe, DORV_KEY_SMPPOPTION, "0x1401:414243");
         qe_option_add(u.qe, DORV_KEY_SMPPOPTION, "0x0200:4142");
       },
       0,
       {{"5121", "ABC"}, {"512", kAbsent}}},
      {"ALLOW_CUSTOM_OPTIONS_OUT 0: no vendor TLV leaves",
       SMPP_SUBMIT_SM,
       {CONNECTOR_TYPE_OUTGOING, 34, {}, nullptr, false},
       [&](Unit &u) {
         // Vendor TLVs can be asked for in two ways, by SMPPOPTION and by a custom option with a
         // numeric name; the flag has to hold back both.
         qe_option_add(u.qe, DORV_KEY_SMPPOPTION, "0x1401:414243");
         qe_option_add_custom(u.qe, name30.data(), static_cast<int>(name30.size()), "v", 1);
       },
       0,
       {{"5121", kAbsent}, {"5122", kAbsent}}},
      {"CUSTOM_OPTION named by a number of 30 characters is sent, one of 31 is not",
       SMPP_SUBMIT_SM,
       out34,
       [&](Unit &u) {
         // The name that is too long comes first, so the row also shows that skipping it does not
         // stop the option after it.
         qe_option_add_custom(u.qe, name31.data(), static_cast<int>(name31.size()), "x", 1);
         qe_option_add_custom(u.qe, name30.data(), static_cast<int>(name30.size()), "v", 1);
       },
       0,
       {{"5121", kAbsent}, {"5122", "v"}}},
      {"lookup TLVs: MNC and MCC under their tags, MNC+MCC with both",
       SMPP_SUBMIT_SM,
       {CONNECTOR_TYPE_OUTGOING,
        34,
        {},
        [](connectorconf_t *cf) {
          // The tags 0x1410 to 0x1413 are read back as 5136 to 5139. The entry has no IMSI, so the
          // last one must stay away although its key is configured.
          smpp_conf_edit(cf)->key_for_mnc = 0x1410;
          smpp_conf_edit(cf)->key_for_mcc = 0x1411;
          smpp_conf_edit(cf)->key_for_mncmcc = 0x1412;
          smpp_conf_edit(cf)->key_for_imsi = 0x1413;
        }},
       [](Unit &u) {
         // The combined TLV has the MNC first: "01" and "240" give "01240".
         qe_option_add(u.qe, DORV_KEY_MNC, "01");
         qe_option_add(u.qe, DORV_KEY_MCC, "240");
       },
       0,
       {{"5136", "01"}, {"5137", "240"}, {"5138", "01240"}, {"5139", kAbsent}}},
      {"lookup TLVs: MNC alone gives no MNC+MCC",
       SMPP_SUBMIT_SM,
       {CONNECTOR_TYPE_OUTGOING,
        34,
        {},
        [](connectorconf_t *cf) {
          // The combined key is configured, but the entry has no MCC; half a value must not be
          // sent.
          smpp_conf_edit(cf)->key_for_mnc = 0x1410;
          smpp_conf_edit(cf)->key_for_mncmcc = 0x1412;
        }},
       [](Unit &u) { qe_option_add(u.qe, DORV_KEY_MNC, "01"); },
       0,
       {{"5136", "01"}, {"5138", kAbsent}}},
      {"billing identification on 5.0: prefix byte and BILLINGID",
       SMPP_SUBMIT_SM,
       {CONNECTOR_TYPE_OUTGOING,
        50,
        {},
        [](connectorconf_t *cf) { smpp_conf_edit(cf)->billing_prefix = 1; }},
       [](Unit &u) { qe_option_add(u.qe, DORV_KEY_BILLINGID, "acct"); },
       0,
       {{"billing_identification",
         "\x01"
         "acct"}}},
      {"no billing identification on 3.4",
       SMPP_SUBMIT_SM,
       {CONNECTOR_TYPE_OUTGOING,
        34,
        {},
        [](connectorconf_t *cf) { smpp_conf_edit(cf)->billing_prefix = 1; }},
       [](Unit &u) { qe_option_add(u.qe, DORV_KEY_BILLINGID, "acct"); },
       0,
       {{"billing_identification", kAbsent}}},
      {"SOURCEADDR_GSM packs an alphanumeric source in septets behind its semi-octet count",
       SMPP_SUBMIT_SM,
       {CONNECTOR_TYPE_OUTGOING, 34, {CONNECTOR_FLAG_SOURCEADDR_GSM}, nullptr},
       [](Unit &u) {
         // Four characters of 7 bits are 28 bits, or 7 semi-octets, so "Info" goes out as "07"
         // followed by the packed 49B7F90D. The default address is dropped first, or the name
         // would follow its digits.
         vbuf_init(&u.pdu->sourceaddr);
         vbuf_append(&u.pdu->sourceaddr, "Info");
         qe_option_addint(u.qe, DORV_KEY_SOURCEADDRTON, 5);
       },
       0,
       {{"source_addr", "0749B7F90D"}, {"source_addr_ton", "5"}}},
      {"an alphanumeric source without SOURCEADDR_GSM goes as it stands",
       SMPP_SUBMIT_SM,
       out34,
       [](Unit &u) {
         // The same entry as in the row before, so that the flag is the only difference between
         // the two results.
         vbuf_init(&u.pdu->sourceaddr);
         vbuf_append(&u.pdu->sourceaddr, "Info");
         qe_option_addint(u.qe, DORV_KEY_SOURCEADDRTON, 5);
       },
       0,
       {{"source_addr", "Info"}, {"source_addr_ton", "5"}}},
      {"absolute schedule time and validity, local offset",
       SMPP_SUBMIT_SM,
       out34,
       [](Unit &u) {
         // Two hours after 12:00 give 14:00:00, written as 240305140000 and then 0 for the tenths,
         // 00 for the offset and "+".
         qe_option_addtime(u.qe, DORV_KEY_DELTIME, 1709640000 + 7200);
         // The validity is a number of seconds from the entry's start, not from the schedule time:
         // 12:00 + 3600 s is 13:00, before the 14:00 of the delivery.
         qe_option_addint(u.qe, DORV_KEY_VP, 3600);
       },
       0,
       {{"schedule_delivery_time", "240305140000000+"}, {"validity_period", "240305130000000+"}}},
      {"absolute times with SMPPTZ",
       SMPP_SUBMIT_SM,
       {CONNECTOR_TYPE_OUTGOING,
        34,
        {},
        [](connectorconf_t *cf) { smpp_conf_edit(cf)->tz = xstrdup("04+"); }},
       [](Unit &u) {
         // SMPPTZ changes only the offset at the end: the digits still say 14:00:00, and "000+"
         // becomes "004+".
         qe_option_addtime(u.qe, DORV_KEY_DELTIME, 1709640000 + 7200);
         qe_option_addint(u.qe, DORV_KEY_VP, 3600);
       },
       0,
       {{"schedule_delivery_time", "240305140000004+"}, {"validity_period", "240305130000004+"}}},
      {"relative schedule time and validity",
       SMPP_SUBMIT_SM,
       {CONNECTOR_TYPE_OUTGOING,
        34,
        {0, CONNECTOR_FLAG2_RELATIVE_VP, CONNECTOR_FLAG3_RELATIVE_DELTIME},
        nullptr},
       [](Unit &u) {
         // 90061 = 86400 + 3600 + 60 + 1: one day, one hour, one minute and one second, so each of
         // the four fields of the relative form has to be filled separately. It reads 000001
         // 010101 and then "000R".
         qe_option_addtime(u.qe, DORV_KEY_DELTIME, 1709640000 + 90061);
         qe_option_addint(u.qe, DORV_KEY_VP, 3600);
       },
       0,
       {{"schedule_delivery_time", "000001010101000R"}, {"validity_period", "000000010000000R"}}},
      {"a schedule time before the entry's start gives none when relative",
       SMPP_SUBMIT_SM,
       {CONNECTOR_TYPE_OUTGOING, 34, {0, 0, CONNECTOR_FLAG3_RELATIVE_DELTIME}, nullptr},
       [](Unit &u) { qe_option_addtime(u.qe, DORV_KEY_DELTIME, 1709640000 - 60); },
       0,
       {{"schedule_delivery_time", ""}}},
      {"USEDELTIME keeps the schedule time off the wire",
       SMPP_SUBMIT_SM,
       {CONNECTOR_TYPE_OUTGOING, 34, {CONNECTOR_FLAG_USEDELTIME}, nullptr},
       [](Unit &u) { qe_option_addtime(u.qe, DORV_KEY_DELTIME, 1709640000 + 7200); },
       0,
       {{"schedule_delivery_time", ""}}},
      {"FORCE_REPLACEIFPRESENT wins over the entry's",
       SMPP_SUBMIT_SM,
       {CONNECTOR_TYPE_OUTGOING,
        34,
        {},
        [](connectorconf_t *cf) { smpp_conf_edit(cf)->replace_if_present = 2; }},
       [](Unit &u) { qe_option_addint(u.qe, DORV_KEY_REPLACEIFPRESENT, 1); },
       0,
       {{"replace_if_present_flag", "2"}}},
      {"the entry's REPLACEIFPRESENT without a forced one",
       SMPP_SUBMIT_SM,
       out34,
       [](Unit &u) { qe_option_addint(u.qe, DORV_KEY_REPLACEIFPRESENT, 1); },
       0,
       {{"replace_if_present_flag", "1"}}},
      {"service type, message mode, reply path, USSD operation and USESUBUNIT on submit_sm",
       SMPP_SUBMIT_SM,
       {CONNECTOR_TYPE_OUTGOING,
        34,
        {CONNECTOR_FLAG_USESUBUNIT},
        [](connectorconf_t *cf) { smpp_conf_edit(cf)->ussd_service_op = 18; }},
       [](Unit &u) {
         // Several independent options in one entry, to show that none of them displaces another.
         qe_option_add(u.qe, DORV_KEY_SERVICETYPE, "CMT");
         // Mode 3 fills the low bits of esm_class and the reply path adds 128: 3 + 128 = 131.
         qe_option_addint(u.qe, DORV_KEY_MESSAGEMODE, 3);
         qe_option_addint(u.qe, DORV_KEY_REPLYPATH, 1);
         // The entry's own operation wins over the connector's 18, which the next row shows as the
         // default.
         qe_option_addint(u.qe, DORV_KEY_SMPP_USSD_SERVICE_OP, 2);
         // The subunit is the message class plus one: class 0 gives 1 here, class 2 gives 3 in the
         // data_sm row. On submit_sm this row sets USESUBUNIT for it; the data_sm row gets its
         // subunit without the flag.
         qe_option_addint(u.qe, DORV_KEY_MSGCLASS, 0);
         qe_option_addint(u.qe, DORV_KEY_MMS, 1);
       },
       0,
       {{"service_type", "CMT"},
        {"esm_class", "131"},
        {"ussd_service_op", "2"},
        {"dest_addr_subunit", "1"},
        {"more_messages_to_send", "1"}}},
      {"message mode 2 is for data_sm only; the connector's USSD operation by default",
       SMPP_SUBMIT_SM,
       {CONNECTOR_TYPE_OUTGOING,
        34,
        {},
        [](connectorconf_t *cf) { smpp_conf_edit(cf)->ussd_service_op = 18; }},
       [](Unit &u) { qe_option_addint(u.qe, DORV_KEY_MESSAGEMODE, 2); },
       0,
       {{"esm_class", "0"}, {"ussd_service_op", "18"}}},
      {"NOUSERMESSAGEREFERENCE",
       SMPP_SUBMIT_SM,
       {CONNECTOR_TYPE_OUTGOING, 34, {CONNECTOR_FLAG_NOUSERMESSAGEREFERENCE}, nullptr},
       nullptr,
       0,
       {{"user_message_reference", kAbsent}}},
      {"data_sm: always message_payload, subunit, network type, time to live, message mode 2",
       SMPP_DATA_SM,
       out34,
       [](Unit &u) {
         qe_option_addint(u.qe, DORV_KEY_MSGCLASS, 2);
         qe_option_addint(u.qe, DORV_KEY_SOURCENETWORKTYPE, 1);
         // data_sm has no validity_period field; the seconds go out unchanged as qos_time_to_live.
         qe_option_addint(u.qe, DORV_KEY_VP, 3600);
         qe_option_addint(u.qe, DORV_KEY_MESSAGEMODE, 2);
       },
       0,
       {{"message_payload", "hello"},
        {"esm_class", "2"},
        {"dest_addr_subunit", "3"},
        {"source_network_type", "1"},
        {"qos_time_to_live", "3600"},
        {"user_message_reference", "4464"}}},
      {"data_sm: a network type beyond a byte is left out, a negative validity lives 0 seconds",
       SMPP_DATA_SM,
       out34,
       [](Unit &u) {
         // The TLV is one octet wide, so 256 would be cut to 0, a different type; the value is
         // left out instead. The negative validity, by contrast, is still sent, raised to 0.
         qe_option_addint(u.qe, DORV_KEY_SOURCENETWORKTYPE, 256);
         qe_option_addint(u.qe, DORV_KEY_VP, -5);
       },
       0,
       {{"source_network_type", kAbsent},
        {"qos_time_to_live", "0"},
        {"dest_addr_subunit", kAbsent}}},
      {"data_sm report: receipt bit, template text as payload, state and id TLVs",
       SMPP_DATA_SM,
       in34,
       report,
       0,
       {{"esm_class", "4"},
        {"message_payload", kReceipt},
        {"message_state", "2"},
        {"receipted_message_id", "abc"},
        {"network_error_code", "\x03\x01\x02"}}},
      {"replace_sm: the id from MESSAGEIDIN, source, times, report wanted",
       SMPP_REPLACE_SM,
       {CONNECTOR_TYPE_OUTGOING, 34, {0, CONNECTOR_FLAG2_RELATIVE_VP}, nullptr},
       [](Unit &u) {
         qe_option_add(u.qe, DORV_KEY_MESSAGEIDIN, "m17");
         // 60 seconds in relative form are one minute, 000000 000100 and then "000R".
         qe_option_addint(u.qe, DORV_KEY_VP, 60);
         // submit_sm turns the same wish into 2, failures only; replace_sm just asks for a report,
         // with 1.
         u.pdu->dlr = 8;
         u.text("new text");
       },
       0,
       {{"message_id", "m17"},
        {"source_addr", "4670000001"},
        {"validity_period", "000000000100000R"},
        {"registered_delivery", "1"},
        {"short_message", "new text"}}},
      {"cancel_sm on a HEXID connector: id 255 as 000000FF, named by id and source only",
       SMPP_CANCEL_SM,
       {CONNECTOR_TYPE_OUTGOING, 34, {CONNECTOR_FLAG_HEXID}, nullptr},
       [](Unit &u) {
         // The id is padded to eight digits here, whereas smpp_print_hexid_int() alone gives "FF".
         qe_option_add(u.qe, DORV_KEY_MESSAGEID, "255");
         // A destination TON of 2 that must not reach the PDU: once the message is named by its id
         // the destination stays empty, and the TON remains the connector's 1.
         qe_option_addint(u.qe, DORV_KEY_DESTADDRTON, 2);
       },
       0,
       {{"message_id", "000000FF"},
        {"destination_addr", ""},
        {"dest_addr_ton", "1"},
        {"source_addr", "4670000001"}}},
      {"cancel_sm without HEXID copies the id",
       SMPP_CANCEL_SM,
       out34,
       [](Unit &u) { qe_option_add(u.qe, DORV_KEY_MESSAGEID, "255"); },
       0,
       {{"message_id", "255"}, {"destination_addr", ""}}},
      {"cancel_sm without an id keeps the destination and sends an empty id, HEXID or not",
       SMPP_CANCEL_SM,
       {CONNECTOR_TYPE_OUTGOING, 34, {CONNECTOR_FLAG_HEXID}, nullptr},
       nullptr,
       0,
       {{"message_id", ""}, {"destination_addr", "4670000002"}}},
      {"query_sm: the id from MESSAGEIDIN and the source",
       SMPP_QUERY_SM,
       out34,
       [](Unit &u) { qe_option_add(u.qe, DORV_KEY_MESSAGEIDIN, "m17"); },
       0,
       {{"message_id", "m17"}, {"source_addr", "4670000001"}, {"source_addr_ton", "0"}}},
      {"refused: a report as submit_sm on 3.3",
       SMPP_SUBMIT_SM,
       {CONNECTOR_TYPE_OUTGOING, 33, {}, nullptr},
       report,
       6,
       {}},
      {"refused: an empty text with REJECT_EMPTY",
       SMPP_SUBMIT_SM,
       {CONNECTOR_TYPE_OUTGOING, 34, {CONNECTOR_FLAG_REJECT_EMPTY}, nullptr},
       [](Unit &u) { u.text(""); },
       11,
       {}},
      {"an empty text without REJECT_EMPTY is sent",
       SMPP_SUBMIT_SM,
       out34,
       [](Unit &u) { u.text(""); },
       0,
       {{"short_message", ""}}},
      {"refused: a text for message_payload on a 3.3 session, which has none",
       SMPP_SUBMIT_SM,
       {CONNECTOR_TYPE_OUTGOING, 33, {}, nullptr},
       [&](Unit &u) { u.text(t250 + "xxxxx"); },
       11,
       {}},
      {"refused: replace_sm of a text that needs message_payload, which it cannot carry",
       SMPP_REPLACE_SM,
       out34,
       [&](Unit &u) { u.text(t250 + "xxxxx"); },
       11,
       {}},
      {"a destination of 20 characters fits",
       SMPP_SUBMIT_SM,
       out34,
       [](Unit &u) { vbuf_append(&u.pdu->destaddr, "4670000000"); },
       0,
       {{"destination_addr", "46700000024670000000"}}},
      {"refused: a destination of 21 characters, beyond SMPP's 20",
       SMPP_SUBMIT_SM,
       out34,
       [](Unit &u) { vbuf_append(&u.pdu->destaddr, "46700000000"); },
       11,
       {}},
      {"refused: a source of 21 characters on deliver_sm",
       SMPP_DELIVER_SM,
       in34,
       [](Unit &u) { vbuf_append(&u.pdu->sourceaddr, "46700000000"); },
       11,
       {}},
      {"data_sm carries destinations of 64 characters",
       SMPP_DATA_SM,
       out34,
       [](Unit &u) {
         // Replaces the default address, so that exactly 64 digits are left. The row after this
         // one appends 55 digits to the default ten and gets 65.
         vbuf_init(&u.pdu->destaddr);
         vbuf_append(&u.pdu->destaddr, std::string(64, '7').c_str());
       },
       0,
       {{"destination_addr", std::string(64, '7')}}},
      {"refused: a data_sm destination of 65 characters",
       SMPP_DATA_SM,
       out34,
       [](Unit &u) { vbuf_append(&u.pdu->destaddr, std::string(55, '7').c_str()); },
       11,
       {}},
      {"refused: a service_type of 6 characters",
       SMPP_SUBMIT_SM,
       out34,
       [](Unit &u) { qe_option_add(u.qe, DORV_KEY_SERVICETYPE, "ABCDEF"); },
       11,
       {}},
      {"refused: replace_sm without a message id names no message",
       SMPP_REPLACE_SM,
       out34,
       nullptr,
       11,
       {}},
      {"refused: query_sm without a message id", SMPP_QUERY_SM, out34, nullptr, 11, {}},
      {"refused: cancel_sm with a message id of 65 characters",
       SMPP_CANCEL_SM,
       out34,
       [](Unit &u) { qe_option_add(u.qe, DORV_KEY_MESSAGEID, std::string(65, 'f').c_str()); },
       11,
       {}},
      {"GSM text announced as IA5 (DCS_FOR_IA5 1, the default) is written in ASCII: @ and $ as "
       "ASCII has them, an extension character as one byte, a blank for Ä",
       SMPP_SUBMIT_SM,
       out34,
       [](Unit &u) { u.text(std::string("\x00\x02\x1b\x28\x5b!", 6)); },
       0,
       {{"data_coding", "1"}, {"short_message", "@${ !"}}},
      {"GSM text announced as the default alphabet (DCS_FOR_IA5 0) is written as it is",
       SMPP_SUBMIT_SM,
       {CONNECTOR_TYPE_OUTGOING, 34, {}, [](connectorconf_t *cf) { cf->dcs_for_ia5 = 0; }},
       [](Unit &u) { u.text(std::string("\x00\x02\x1b\x28\x5b!", 6)); },
       0,
       {{"data_coding", "0"}, {"short_message", std::string("\x00\x02\x1b\x28\x5b!", 6)}}},
      {"GSM text announced as Latin-1 (DCS_FOR_IA5 3) is written in Latin-1, the euro sign a "
       "blank",
       SMPP_DATA_SM,
       {CONNECTOR_TYPE_OUTGOING, 34, {}, [](connectorconf_t *cf) { cf->dcs_for_ia5 = 3; }},
       [](Unit &u) { u.text(std::string("\x00\x5b\x1b\x65\x1b\x65\x5f", 7)); },
       0,
       {{"data_coding", "3"}, {"message_payload", "@\xc4 \xa7"}}},
      {"replace_sm writes no data_coding: its text as the coding of the message it replaces",
       SMPP_REPLACE_SM,
       out34,
       [](Unit &u) {
         // replace_sm without a message id is refused, so the id has to be set even though this
         // row is about the text.
         qe_option_add(u.qe, DORV_KEY_MESSAGEIDIN, "m17");
         // The literal is split because "\x00b" would be read as the single escape 0x0B. The GSM
         // code 0 is "@", hence the expected "a@b".
         u.text(
             std::string("a\x00"
                         "b",
                         3));
       },
       0,
       {{"short_message", "a@b"}}},
  };

  std::vector<std::string> pdus;
  // Runs parallel to `pdus`: built[i] is the row that pdus[i] came from. The pointers stay valid
  // because `rows` is not changed any more.
  std::vector<const Row *> built;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    connectorthread_t *ct = instance(row.conn);
    // A new unit for each row, so no option or text carries over to the next.
    Unit unit;
    if (row.prepare) row.prepare(unit);
    int result = -1;
    const std::string bytes = build(ct, row.command, unit, &result);
    EXPECT_EQ(result, row.result);
    // Only rows that were both meant to be built and were built are decoded. A wrong result has
    // already been reported above, and a refused row has no bytes to decode.
    if (result != 0 || row.result != 0) continue;
    pdus.push_back(bytes);
    built.push_back(&row);
  }

  const bool node = oracle_ready();
  // In CI a missing oracle is a failure, as otherwise half of the comparison could drop out
  // unnoticed. Elsewhere the libsmpp34 half still runs and the test is marked as skipped at the
  // end.
  if (!node && kyt::test::running_in_ci()) FAIL() << "the npm smpp oracle is not installed";
  const std::vector<Fields> npm = node ? npm_decode(pdus) : std::vector<Fields>(pdus.size());
  for (size_t i = 0; i < built.size(); i++) {
    const Row &row = *built[i];
    SCOPED_TRACE(row.why);
    const Fields lib = lib_decode(row.command, pdus[i]);
    for (const auto &[name, value] : row.want) {
      const std::string want = wire_form(name, value);
      // Turns a missing field into kAbsent, so that "not there" and "there with this value" are
      // checked by the same comparison. An empty field stays "" and is not taken for a missing
      // one.
      auto seen = [&](const Fields &m) {
        const auto it = m.find(name);
        return it == m.end() ? kAbsent : it->second;
      };
      EXPECT_EQ(seen(lib), want) << "libsmpp34: " << name;
      if (node) {
        EXPECT_EQ(seen(npm[i]), want) << "npm smpp: " << name;
      }
    }
  }
  // Only after the loop, so that libsmpp34's view has been compared for every row that was built.
  if (!node) GTEST_SKIP() << "the npm smpp oracle is not installed (scripts/install-deps)";
}

TEST_F(SmppBuild, BindCarriesTheConnectorsCredentialsAndVersion) {
  const int versions[] = {33, 34, 50};
  std::vector<std::string> binds;
  for (const int version : versions) {
    SCOPED_TRACE(version);
    // The session starts with version 0 while the configuration names the real one; building the
    // bind has to carry it over, which is checked below.
    connectorthread_t *ct =
        instance({CONNECTOR_TYPE_OUTGOING, 0, {}, [&](connectorconf_t *cf) {
                    cf->interfaceversion = version;
                    smpp_conf_edit(cf)->addressrange = xstrdup("^46");
                    // The system type and the TON and NPI of the bind come from the connector's
                    // default options, not from the queue entry, which has none of them.
                    dorv_option_add(&cf->oh_default, DORV_KEY_SYSTEMTYPE, "VMA");
                    dorv_option_add(&cf->oh_default, DORV_KEY_AUTHTON, "1");
                    dorv_option_add(&cf->oh_default, DORV_KEY_AUTHNPI, "1");
                  }});
    Unit unit;
    int result = -1;
    binds.push_back(build(ct, SMPP_BIND_TRANSCEIVER, unit, &result));
    // Fatal, because binds[i] has to belong to versions[i] in what follows.
    ASSERT_EQ(result, 0);
    EXPECT_EQ(smpp_get_interfaceversion(ct->cc), version) << "the session speaks it from now on";
  }
  // The values for 3.4. The version goes on the wire as its two digits in hexadecimal: 34 is 0x34,
  // or 52 in decimal.
  const Fields want = {{"system_id", hex_lower("esme")},
                       {"password", hex_lower("secret")},
                       {"system_type", hex_lower("VMA")},
                       {"addr_ton", "1"},
                       {"addr_npi", "1"},
                       {"address_range", hex_lower("^46")},
                       {"interface_version", "52"}};
  // libsmpp34 knows 3.4 only: it refuses the version bytes 0x33 and 0x50.
  const Fields lib = lib_decode(SMPP_BIND_TRANSCEIVER, binds[1]);
  for (const auto &[name, value] : want) EXPECT_EQ(lib.at(name), value) << name;
  if (!oracle_ready()) {
    if (kyt::test::running_in_ci()) FAIL() << "the npm smpp oracle is not installed";
    GTEST_SKIP() << "the npm smpp oracle is not installed (scripts/install-deps)";
  }
  const std::vector<Fields> npm = npm_decode(binds);
  for (size_t i = 0; i < npm.size(); i++) {
    SCOPED_TRACE(versions[i]);
    EXPECT_EQ(npm[i].at("command"), "bind_transceiver");
    for (const auto &[name, value] : want) {
      // Only the version byte differs between the three binds: 0x33 is 51, 0x50 is 80, 0x34 is 52.
      const std::string wire = name != "interface_version" ? value
                               : versions[i] == 33         ? "51"
                               : versions[i] == 50         ? "80"
                                                           : "52";
      EXPECT_EQ(npm[i].at(name), wire) << name;
    }
  }
}

TEST_F(SmppBuild, AWarningNamesTheLengthOfARefusedText) {
  // Both texts are too long for short_message, and neither PDU can use message_payload: a 3.3
  // session has no TLVs and replace_sm does not carry one. The lengths differ so that each warning
  // is counted on its own.
  const struct {
    uint32_t command;
    int version;
    int length;
  } rows[] = {{SMPP_SUBMIT_SM, 33, 300}, {SMPP_REPLACE_SM, 34, 301}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.command);
    connectorthread_t *ct = instance({CONNECTOR_TYPE_OUTGOING, row.version, {}, nullptr});
    Unit unit;
    unit.text(std::string(static_cast<size_t>(row.length), 'c'));
    int result = -1;
    // build() gives back an empty string on a refusal, so no partly written PDU gets out.
    EXPECT_EQ(build(ct, row.command, unit, &result), "");
    EXPECT_EQ(result, DORV_STATUS_UNKNOWN);
    EXPECT_EQ(count_general("message of " + std::to_string(row.length) + " bytes"), 1u);
  }
}

// The sample installation's outgoing connector, read by the configuration pass in verification
// mode, lets no vendor TLV of a client's entry leave.
TEST_F(SmppBuild, TheSampleOutgoingConnectorSendsNoClientTlvs) {
  // Set before the configuration is initialised, so that the sample files in the source tree are
  // the ones read.
  setenv("KYTDIR", (std::string(KYT_SOURCE_DIR) + "/etc").c_str(), 1);
  dynconf3_init();
  dynconf3_t *store = dynconf3_new();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(connector_createall(store, 0, 1), 0) << "the sample passes verification";
  connector_conf_unpin();
  connector_t *c = connector_getbyname("smsc-out");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->type, CONNECTOR_TYPE_OUTGOING);
  // Index 1 is the second flag word, the one that instance() fills from flags2.
  EXPECT_FALSE(connector_getflags(c, 1) & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT);
  EXPECT_TRUE(connector_getflags(c, 1) & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN);

  // Done by hand and not through instance(), which would set the custom option flags itself; here
  // the writer must get the flags that the sample file produced.
  connectorchild_t *cc = connector_createchild(c);
  smpp_set_interfaceversion(cc, 34);
  connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_WRITER);
  connector_get_all_flags(c, ct->connector_flags);
  // Registered with the fixture, so that the view is freed even if an ASSERT below leaves the test
  // early.
  threads_.push_back(ct);
  Unit unit;
  // The same option that gives "ABC" under 5121 in the big table, so its absence here is down to
  // the connector's flags.
  qe_option_add(unit.qe, DORV_KEY_SMPPOPTION, "0x1401:414243");
  int result = -1;
  const std::string bytes = build(ct, SMPP_SUBMIT_SM, unit, &result);
  ASSERT_EQ(result, 0);
  const Fields lib = lib_decode(SMPP_SUBMIT_SM, bytes);
  EXPECT_EQ(lib.count("5121"), 0u);
  EXPECT_EQ(lib.at("short_message"), hex_lower("hello"));

  // Taken down in order of dependence: the views, then the connectors, then the configuration
  // store they were read from. The list is emptied so that TearDown does not free the views again.
  for (connectorthread_t *t : threads_) connectorthread_free(t);
  threads_.clear();
  connectors_clear();
  dynconf3_discard(store);
  dynconf3_destroy();
  unsetenv("KYTDIR");
}

TEST(SmppBuildIds, HexadecimalIds) {
  // The last id needs more than 32 bits, so it would show a conversion that cuts the id to an int.
  const struct {
    int64_t id;
    const char *hex;
  } rows[] = {{0, "0"}, {255, "FF"}, {70000, "11170"}, {INT64_C(0x1234567890), "1234567890"}};
  for (const auto &row : rows) {
    kyt::StackVbuf<32> out;
    smpp_print_hexid_int(out.get(), row.id);
    EXPECT_EQ(out.str(), row.hex) << "upper case, no padding";
  }
  QE *qe = qe_create();
  // smpp_print_hexid() takes the number from the entry itself: 31 is 1F.
  qe_set_id(qe, 31, "31");
  kyt::StackVbuf<32> out;
  smpp_print_hexid(out.get(), qe);
  EXPECT_EQ(out.str(), "1F");
  qe_free0(qe);
}

TEST(SmppBuildIds, ReportsAreMessageTypes5And20) {
  // Both kinds of report have to be recognised, the tunnelled one included, and nothing else; an
  // entry that is null counts as no report.
  const struct {
    int msgtype;
    int dlr;
  } rows[] = {{DORV_MSGTYPE_NORMAL, 0},
              {DORV_MSGTYPE_DLR, 1},
              {DORV_MSGTYPE_TUNNEL_DLR, 1},
              {DORV_MSGTYPE_RAW, 0}};
  for (const auto &row : rows) {
    QE *qe = qe_create();
    qe_option_addint(qe, DORV_KEY_MSGTYPE, row.msgtype);
    EXPECT_EQ(smpp_is_dlr(qe), row.dlr) << row.msgtype;
    qe_free0(qe);
  }
  EXPECT_EQ(smpp_is_dlr(nullptr), 0);
}

TEST(GsmEncode, PacksSeptetsLeastSignificantBitFirst) {
  const struct {
    const char *text;
    // Fill bits put before the first septet. With one of them "A" (0x41) moves up by one bit and
    // becomes 0x82.
    int align;
    const char *hex;
    // The semi-octets in use, that is the bits divided by four and rounded up: "hello" has 35 bits
    // and gives 9, although its hexadecimal text has 10 digits. The fill bit counts as well: 1 + 7
    // bits give 2.
    int semioctets;
  } rows[] = {
      {"hello", 0, "E8329BFD06", 9},          // the worked example of GSM 03.38 packing
      {"Info", 0, "49B7F90D", 7},             // an alphanumeric originator
      {"A", 1, "82", 2},                      // one fill bit before the character
      {"12345678", 0, "31D98C56B3DD70", 14},  // eight septets fill seven octets exactly
  };
  for (const auto &row : rows) {
    char out[64];
    EXPECT_EQ(gsm_encode(row.text, out, static_cast<int>(std::strlen(row.text)), row.align),
              row.semioctets)
        << row.text;
    EXPECT_STREQ(out, row.hex) << row.text;
  }
}

}  // namespace
