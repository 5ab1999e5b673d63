// The GSM 03.40 codec: septet packing, addresses, SMS-SUBMIT and the TPDU decoder, against the
// documented vectors, PDUs python3-gammu made, and gammu reading ours (tests/support/gsm_oracle.py,
// an independent codec, both ways over JSON lines). Decoder inputs sit in heap buffers of their
// exact size, so that a read past the given length is an AddressSanitizer report.
#include "smsc/gsm.h"

#include <gtest/gtest.h>
#include <json.h>

#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorsplit.h"
#include "connector/connectortype.h"
#include "foundation/charset.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "support/connectorfixture.h"
#include "support/hextext.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using kyt::test::hex_upper;

// A text in a heap block of exactly its size, no NUL behind it.
struct Exact {
  // The length travels apart from the bytes, since the block carries no terminator to find the end
  // by. An empty text is allowed: new char[0] still yields a valid pointer, and n is 0.
  explicit Exact(const std::string &s) : n(static_cast<int>(s.size())), p(new char[s.size()]) {
    std::memcpy(p.get(), s.data(), s.size());
  }
  int n;
  std::unique_ptr<char[]> p;
};

// Covers code points up to 0xFFFF, which is as far as a single UCS-2 unit or the GSM tables reach;
// anything larger would spill out of the three-byte lead. Example: 0xE9 takes the second branch
// and gives 0xC0|3 = C3, then 0x80|0x29 = A9.
std::string utf8(int cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | cp >> 6);
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | cp >> 12);
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// GSM 03.38 values as UTF-8, by the alphabet's table (escape pairs included).
std::string gsm_to_utf8(const std::string &septets) {
  std::string out;
  for (size_t i = 0; i < septets.size(); i++) {
    // The mask keeps the index within 0 to 127 even where char is signed.
    int cp = gsm_to_unicode[septets[i] & 0x7F];
    // -2 marks the escape value, whose meaning lies in the next septet, looked up in the second
    // table; ++i consumes both. An escape in last place has no partner, stays negative and comes
    // out as '?', like a value without a mapping.
    if (cp == -2 && i + 1 < septets.size()) cp = gsm_to_iso88591_2[septets[++i] & 0x7F];
    out += utf8(cp < 0 ? '?' : cp);
  }
  return out;
}

// UCS-2 big-endian octets as UTF-8.
std::string ucs2_to_utf8(const std::string &octets) {
  std::string out;
  // Steps by whole units, so an odd octet at the end is dropped. The casts to unsigned char stop
  // an octet such as E9 from being sign-extended into the high byte.
  for (size_t i = 0; i + 1 < octets.size(); i += 2) {
    out += utf8(static_cast<unsigned char>(octets[i]) << 8 |
                static_cast<unsigned char>(octets[i + 1]));
  }
  return out;
}

std::string json_quote(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      // Six characters of escape and the NUL need 7 bytes.
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One parsed answer of the oracle.
class Answer {
 public:
  // A line that is no JSON leaves v_ null. The accessors all go through find(), which accepts
  // null, so they then return their defaults.
  explicit Answer(const std::string &line) : v_(json_parse(line.c_str(), line.size())) {}
  ~Answer() {
    if (v_) json_value_free(v_);
  }
  // The object owns the parsed tree, and a copy would free it a second time.
  Answer(const Answer &) = delete;
  Answer &operator=(const Answer &) = delete;
  // An empty object passes, so the {} that oracle() puts in for a missing answer is noticed only
  // when its fields are compared.
  bool ok() const { return v_ && v_->type == json_object && !find(v_, "error"); }
  std::string str(const char *key, const char *sub = nullptr) const {
    const json_value *x = at(key, sub);
    return x && x->type == json_string ? std::string(x->u.string.ptr, x->u.string.length) : "";
  }
  // -999 stands for a missing or non-integer field. It must stay apart from -1, which is a real
  // answer here: no message class.
  long num(const char *key, const char *sub = nullptr) const {
    const json_value *x = at(key, sub);
    return x && x->type == json_integer ? static_cast<long>(x->u.integer) : -999;
  }
  std::string error() const { return str("error"); }

 private:
  // Returns the first member of that name, or null when o is null or no object. That lets at()
  // look up a nested key without checking whether the outer one was there.
  static const json_value *find(const json_value *o, const char *key) {
    if (!o || o->type != json_object) return nullptr;
    for (unsigned i = 0; i < o->u.object.length; i++) {
      if (std::strcmp(o->u.object.values[i].name, key) == 0) return o->u.object.values[i].value;
    }
    return nullptr;
  }
  const json_value *at(const char *key, const char *sub) const {
    const json_value *x = find(v_, key);
    return sub ? find(x, sub) : x;
  }
  json_value *v_;
};

// Runs the oracle over the requests; one answer line each ({} for a missing one). Skips the test
// locally when gammu is missing (fails under CI).
std::vector<std::string> oracle(const std::vector<std::string> &requests, bool *skip) {
  std::string input;
  // One request per line, because the answers are matched to the requests by position.
  for (const std::string &r : requests) input += r + "\n";
  // From a file: over pipes both ways, the answers would fill theirs while the requests are
  // written.
  kyt::test::TempDir dir;
  kyt::test::write_file(dir.file("requests"), input);
  const kyt::test::ProcessResult r =
      kyt::test::run_process({kyt::test::kDebianPython,
                              KYT_SOURCE_DIR "/tests/support/gsm_oracle.py", dir.file("requests")});
  *skip = r.status != 0 && r.err.find("No module named 'gammu'") != std::string::npos;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Pads or trims to the number of requests, so callers can index by request without checking the
  // size.
  lines.resize(requests.size(), "{}");
  return lines;
}

// Two connectors serve the two directions: c with cc and ct encodes and reads SMS-SUBMITs, while
// mo with mocc reads SMS-DELIVERs, which carry no destination of their own. Each test gets fresh
// ones from SetUp, so flags and options a test changes do not reach the next.
class GsmCodec : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    c = make("gsm", CONNECTOR_TYPE_OUTGOING, PROTOCOL_GSM);
    connector_clearflags(c, 2, CONNECTOR_FLAG3_GSMNOSCA_IN);  // as the row's defaults do
    cc = connector_createchild(c);
    ct = connectorthread_create(cc, CT_ROLE_WRITER);
    ct_update(ct);
    // A modem's messages come without a destination: the connector forces its own number.
    mo = make("mo", CONNECTOR_TYPE_OUTGOING, PROTOCOL_GSM);
    connector_clearflags(mo, 2, CONNECTOR_FLAG3_GSMNOSCA_IN);
    reconfigure(
        mo, [](connectorconf_t *cf) { cf->addressinfo[1][1][0].address = xstrdup(kModemNumber); });
    mocc = connector_createchild(mo);
  }
  // GSMNOSCA_IN on both connectors.
  void nosca_in(bool on) {
    // Both connectors change together because unpack() picks between them per PDU, and the flag
    // decides whether the first octet is read as a service-centre length.
    for (connector_t *x : {c, mo}) {
      if (on) {
        connector_setflags(x, 2, CONNECTOR_FLAG3_GSMNOSCA_IN);
      } else {
        connector_clearflags(x, 2, CONNECTOR_FLAG3_GSMNOSCA_IN);
      }
    }
  }
  void TearDown() override {
    // The view was made from cc, so it goes before the base class takes its connectors down.
    connectorthread_free(ct);
    ConnectorFixture::TearDown();
  }

  // The decoder on an exact-size copy: an SMS-DELIVER on the connector that forces the
  // destination, an SMS-SUBMIT on the plain one.
  QE *unpack(const std::string &hex, bool deliver = true) {
    // The copy is gone once this returns. An entry that still pointed into it, rather than holding
    // its own data, would be reported on the first read. The caller frees the entry with qe_free0;
    // null means the PDU was refused.
    Exact in(hex);
    return gsm_unpack_tpdu(deliver ? mocc : cc, in.p.get(), in.n);
  }
  static std::string message(const QE *qe) {
    int len = 0;
    // The length is needed: '@' is GSM value 0 and UCS-2 text is full of zero octets, so a C
    // string would end too early.
    const char *m = qe_option_get2(qe, DORV_KEY_MESSAGE, &len);
    return m ? std::string(m, len) : "";
  }
  static std::string option(const QE *qe, int key) {
    // A missing option and an empty one both read as "", so a row without an address compares
    // against "".
    const char *v = qe_option_get(qe, key);
    return v ? v : "";
  }
  // An SMS-SUBMIT of ours, with the connector's service-centre field in front.
  std::string submit(QE *qe, int charcode, const udh_t *udh, const std::string &dest,
                     const std::string &text) {
    // An empty result means refusal and nothing else, because an accepted PDU has at least the
    // service-centre field in front. The field is already in the buffer when the encoder refuses,
    // which is why "" is returned instead of the buffer.
    kyt::Vbuf out;
    gsm_sca_field(out.get(), c);
    if (gsm_encodepdu(out.get(), ct, qe, charcode, udh, dest.c_str(), text.data(),
                      static_cast<int>(text.size())) < 0) {
      return "";
    }
    return out.str();
  }

  static constexpr const char *kModemNumber = "4670999";
  connector_t *c = nullptr;
  connectorchild_t *cc = nullptr;
  connectorthread_t *ct = nullptr;
  connector_t *mo = nullptr;
  connectorchild_t *mocc = nullptr;
};

// ---- Septets ----

TEST_F(GsmCodec, SeptetPacking) {
  char hex[64];
  // Five septets are 35 bits, which touch 9 semi-octets, though the text written has 10 digits
  // because it consists of whole octets. The first octet is 'h' (0x68) with the low bit of 'e'
  // (0x65) on top: E8.
  EXPECT_EQ(gsm_encode("hello", hex, 5, 0), 9) << "useful semi-octets";
  EXPECT_STREQ(hex, "E8329BFD06");
  unsigned char raw[16];
  ASSERT_EQ(gsm_encode2("hello", raw, 5, 0), 5);
  EXPECT_EQ(hex_upper(std::string(reinterpret_cast<char *>(raw), 5)), "E8329BFD06");
  char text[16];
  Exact packed("E8329BFD06");
  EXPECT_EQ(gsm_decode(packed.p.get(), packed.n, text, 5, 0), 5);
  EXPECT_STREQ(text, "hello");
  EXPECT_EQ(gsm_decode2(raw, 5, text, 5, 0), 5);
  EXPECT_STREQ(text, "hello");

  // One fill bit: every septet one bit to the left; seven characters take 50 bits, 7 octets.
  const char seven[] = "\x7f\x01\x7f\x01\x7f\x01\x7f";
  // With the fill bit the first septet sits in bits 1 to 7, so 0x7F gives FE, and the last one in
  // bits 43 to 49, so its top two bits land in octet 6. Alternating 7F and 01 makes a shift by one
  // bit visible in every octet.
  ASSERT_EQ(gsm_encode2(seven, raw, 7, 1), 7);
  EXPECT_EQ(raw[0], 0xFE) << "the fill bit is bit 0 of the first octet";
  EXPECT_EQ(raw[6], 0x03) << "the last octet holds the last 2 bits";
  // 50 bits round up to 13 semi-octets, one less than the 14 digits of the 7 octets.
  EXPECT_EQ(gsm_encode(seven, hex, 7, 1), 13);
  EXPECT_EQ(hex_upper(std::string(reinterpret_cast<char *>(raw), 7)), hex);
  EXPECT_EQ(gsm_decode2(raw, 7, text, 7, 1), 7);
  EXPECT_EQ(std::string(text, 7), std::string(seven, 7));

  // The unpackers read what the input holds, whatever the count asks for.
  Exact two("E832");
  // Two octets are 16 bits and hold two whole septets; the 2 bits left over make no character. The
  // count of 160 is far beyond the 16-byte output, so the limit set by the input is also what
  // keeps the write inside it.
  EXPECT_EQ(gsm_decode(two.p.get(), two.n, text, 160, 0), 2);
  EXPECT_STREQ(text, "he");
  EXPECT_EQ(gsm_decode2(raw, 1, text, 160, 0), 1);
  Exact bad("E8G2");
  // Only E8 is readable, and its 8 bits hold one septet.
  EXPECT_EQ(gsm_decode(bad.p.get(), bad.n, text, 5, 0), 1) << "stops at a non-hex digit";
  EXPECT_EQ(gsm_decode(packed.p.get(), packed.n, text, 0, 0), 0);
}

TEST_F(GsmCodec, OctetHelpers) {
  int v = -1;
  EXPECT_NE(get_octet_val("aF", &v), nullptr);
  EXPECT_EQ(v, 0xAF);
  EXPECT_EQ(get_octet_val("0x", &v), nullptr);
  EXPECT_EQ(v, 0xAF) << "untouched";
  // No room for a NUL: the helper's return value is the length. A filler F in the first place of
  // the pair is dropped, so "F5" gives one digit, whereas a lone digit gains the filler and gives
  // "F3".
  char two[2];
  struct {
    const char *in;
    int len;
    std::string out;
  } rows[] = {{"21", 2, "12"}, {"F5", 2, "5"}, {"f5", 2, "5"}, {"3", 1, "F3"}};
  for (const auto &r : rows) {
    const int n = get_octet_str_swapped(r.in, r.len, two);
    EXPECT_EQ(std::string(two, n), r.out) << r.in;
  }
}

// What a modem says around the messages: a listing line gives its index and status, unsolicited
// lines are skipped wherever they come.
TEST_F(GsmCodec, ListingAndUnsolicitedLines) {
  struct {
    const char *line;
    int rc, index, stat;
    const char *why;
  } listings[] = {
      {"+CMGL: 3,1,,24", 0, 3, 1, "an empty alpha field"},
      {"+CMGL: 12,0,\"Bob\",160", 0, 12, 0, "an alpha field"},
      {"+CMGL: 3,1", -1, 0, 0, "no second comma"},
      {"+CMGL: 3", -1, 0, 0, "no comma"},
      {"+CMGL: ,1,,24", -1, 0, 0, "no index"},
      {"+CMGL: 3,,,24", -1, 0, 0, "no status"},
      {"+CMGL: 3x,1,,24", -1, 0, 0, "an index that is no number"},
      {"+CMGL:3,1,,24", -1, 0, 0, "the index starts at the 8th character"},
  };
  // Refused lines expect both outputs to keep the 0 they start with. In "+CMGL: 3,,,24" the index
  // is readable and the status is not, so this shows that no half-read result is handed out.
  for (const auto &r : listings) {
    int index = 0, stat = 0;
    EXPECT_EQ(gsm_parse_cmgl(r.line, &index, &stat), r.rc) << r.why;
    EXPECT_EQ(index, r.index) << r.why;
    EXPECT_EQ(stat, r.stat) << r.why;
  }
  // The match is not a bare prefix test: RING is skipped but RINGING is not. Final results such as
  // OK and +CMS ERROR must not be skipped, since they are the answer to a command.
  struct {
    const char *line;
    int ignored;
  } unsolicited[] = {
      {"RING", 1},    {"CONNECTED", 1}, {"+CMTI: \"SM\",3", 1}, {"^BOOT:1,0", 1},
      {"RINGING", 0}, {"OK", 0},        {"+CMS ERROR: 500", 0}, {"", 0},
  };
  for (const auto &r : unsolicited) EXPECT_EQ(should_be_ignored(r.line), r.ignored) << r.line;
}

// ---- SMS-SUBMIT ----

TEST_F(GsmCodec, AddressesAndUserData) {
  // A field is the digit count, the type octet 0x80 | TON << 4 | NPI, and the digits swapped in
  // pairs. "4670" with TON 2 and NPI 8 gives 04, then 0x80 | 0x20 | 8 = A8, then 6407. The count
  // is of digits, so "12345" says 05 although it fills three octets.
  struct {
    const char *address;
    int ton, npi;
    int rc;
    const char *field;
    const char *why;
  } rows[] = {
      {"12345", 1, 1, 0, "05912143F5", "odd digits padded with F"},
      {"+12345", 0, 1, 0, "05912143F5", "a leading + is TON 1"},
      {"4670", 2, 8, 0, "04A86407", "TON and NPI in the type octet"},
      {"123", -1, -3, 0, "038021F3", "negative TON and NPI count as 0"},
      {"12a45", 1, 1, -1, "", "a letter is no number"},
      {"+1+2", 1, 1, -1, "", "only one leading +"},
  };
  for (const auto &r : rows) {
    kyt::Vbuf b;
    // The leading X shows that the encoder appends to what is there, and that a refused address
    // leaves the buffer as it was.
    b.append("X");
    EXPECT_EQ(gsm_encode_address(b.get(), r.address, r.ton, r.npi), r.rc) << r.why;
    EXPECT_EQ(b.str(), std::string("X") + r.field) << r.why;
  }

  // 153 septets behind a 6-octet header: 7 septets for the header, one fill bit, TP-UDL 160.
  const std::string header6("\x05\x00\x03\x2a\x02\x01", 6);
  const std::string header7("\x06\x08\x04\x01\x2c\x02\x01", 7);
  const std::string text(153, 'A');
  kyt::Vbuf ud;
  ASSERT_EQ(gsm_encode_message(ud.get(), CHARSET_GSM, text.data(), 153,
                               reinterpret_cast<const unsigned char *>(header6.data()), 6),
            0);
  EXPECT_EQ(ud.str().substr(0, 14), "A0" + hex_upper(header6));
  EXPECT_EQ(ud.len(), 2 + 2 * 140) << "160 septets fill 140 octets";
  EXPECT_EQ(ud.str().substr(14, 2), "82") << "'A' (0x41) shifted by the fill bit";
  ud.clear();
  ASSERT_EQ(gsm_encode_message(ud.get(), CHARSET_GSM, text.data(), 152,
                               reinterpret_cast<const unsigned char *>(header7.data()), 7),
            0);
  EXPECT_EQ(ud.str().substr(0, 16), "A0" + hex_upper(header7));
  EXPECT_EQ(ud.len(), 2 + 2 * 140);
  // 0x41 with the low bit of the next 'A' in bit 7 is C1.
  EXPECT_EQ(ud.str().substr(16, 2), "C1") << "no fill: 'A' and a bit of the next";

  // Over 140 octets is refused, nothing written.
  const std::string long_text(161, 'A');
  const std::string octets(141, '\x01');
  ud.clear();
  // 161 septets are 1127 bits, which need 141 octets. The header case below fails by the same sum,
  // 7 + 154 = 161.
  EXPECT_EQ(gsm_encode_message(ud.get(), CHARSET_GSM, long_text.data(), 161, nullptr, 0), -1);
  EXPECT_EQ(gsm_encode_message(ud.get(), CHARSET_8BIT, octets.data(), 141, nullptr, 0), -1);
  EXPECT_EQ(gsm_encode_message(ud.get(), CHARSET_GSM, text.data(), 154,
                               reinterpret_cast<const unsigned char *>(header6.data()), 6),
            -1);
  EXPECT_EQ(ud.len(), 0);
  // For 8-bit data TP-UDL counts octets, so a full unit says 140 (8C), not the 160 (A0) of
  // septets.
  EXPECT_EQ(gsm_encode_message(ud.get(), CHARSET_8BIT, octets.data(), 140, nullptr, 0), 0);
  EXPECT_EQ(ud.str().substr(0, 2), "8C");
}

TEST_F(GsmCodec, SubmitRefusesWhatItCannotCarry) {
  QE *qe = qe_create();
  EXPECT_EQ(submit(qe, CHARSET_GSM, nullptr, "0701234567x", "hi"), "");
  EXPECT_EQ(count("destination `0701234567x' is no number"), 1u);
  // The destination is valid this time, so the length alone is the cause of the refusal.
  EXPECT_EQ(submit(qe, CHARSET_GSM, nullptr, "0701234567", std::string(161, 'a')), "");
  EXPECT_EQ(count("does not fit 140 octets"), 1u);
  qe_option_add(qe, DORV_KEY_REPLYPATH, "1");
  // 00 is the empty service-centre field, then 91 is reply path 0x80, relative validity 0x10 and
  // SMS-SUBMIT 0x01. The address type octet 80 shows TON and NPI both 0.
  EXPECT_EQ(submit(qe, CHARSET_GSM, nullptr, "12345", "hello"),
            "00910005802143F50000A705E8329BFD06")
      << "reply path: 0x91; TON and NPI come from the connector (none: 0)";
  qe_free0(qe);
}

// ---- Decoding ----

// What the decoder makes of PDUs: the documented vectors, PDUs gammu made, and bad input.
TEST_F(GsmCodec, DecodesAndRefuses) {
  const std::string t160 =
      "The quick brown fox jumps over the lazy dog @ 1234567890 $£¥ äöüñ ÄÖÜÑ _ The quick brown "
      "fox jumps over the lazy dog @ 1234567890 $£¥ äöüñ ÄÖÜÑ _ The quick brow";
  struct Row {
    std::string pdu;
    bool nosca_in;
    // The dest field also picks the connector: a row that names a destination is unpacked as an
    // SMS-SUBMIT on the plain one, the rest on the one that forces its number.
    const char *source, *dest;  // NULL: none
    int ton;
    std::string text;  // as UTF-8
    int dlr;
    const char *logged;  // a refusal's line; NULL: decoded
    const char *why;
  };
  // Starts at the originator, so that rows can put their own service centre and first octet in
  // front: 0B for 11 digits, type 91, the swapped digits of 46708251358, two zero octets for
  // protocol and coding, 7 octets of timestamp, TP-UDL 02 and E834 for "hi".
  const std::string deliver_hi = "0B916407281553F800006221510273730002E834";
  // Offsets and byte counts in the log lines are in hex digits of the whole text. With TP-UDL 255
  // and 8-bit data the decoder wants 510 digits. In the last row the fields before the text take 2
  // + 16 + 4 + 14 + 2 = 38 digits, where 32 septets are announced and only two octets follow. The
  // overlong service centre says 0x81 = 129 octets: one for the type and 128 for 256 digits.
  const Row rows[] = {
      {"03911497000791640721F30000622151025370000AE8329BFD060104913D", false, "4670123", nullptr, 1,
       "hello @$_ä", 0, nullptr, "gammu's SMS-DELIVER"},
      {"03911497000B916407281553F8000062215102737300A054741914AFA7C76B9058FEBEBB41E6371EA4AEB7E1"
       "73D0DB5E9683E8E832881DD6E741E4F7190400C564335ACD76C3E56020416000DAF3FD7DD096EBED8222202A"
       "BA0C8AD7D3E335482C7FDFDD20F31B0F52D7DBF039E86D2FCB41747419C40EEBF320F2FB0C028062B219AD66"
       "BBE1723090203000EDF9FE3E68CBF576411110155D06C5EBE9F11A2496BFEF",
       false, "46708251358", nullptr, 1, t160, 0, nullptr, "160 characters, no more"},
      {"0181000B916407281553F800006221510273730002E834", false, "46708251358", nullptr, 1, "hi", 0,
       nullptr, "a service centre of its type octet alone"},
      {"0000" + deliver_hi, false, "46708251358", nullptr, 1, "hi", 0, nullptr,
       "SCA 00: no type octet follows"},
      {"0024" + deliver_hi, false, "46708251358", nullptr, 1, "hi", 1, nullptr,
       "0x24: status report indication"},
      {"00" + deliver_hi, true, "46708251358", nullptr, 1, "hi", 0, nullptr,
       "GSMNOSCA_IN: no service-centre field"},
      {"03911497000AD041361C1D0600006221510253700002E834", false, "Alpha", nullptr, 5, "hi", 0,
       nullptr, "gammu's alphanumeric originator"},
      {"0011000591214"
       "3F50000A705E8329BFD06",
       false, nullptr, "12345", 1, "hello", 0, nullptr, "SMS-SUBMIT, relative validity"},
      {"0181510005812143F50008000B06080400070201006800E9", false, nullptr, "12345", 0, "hé", 0,
       nullptr, "gammu's UCS-2 SMS-SUBMIT with a 16-bit concatenation header"},
      {"0", false, nullptr, nullptr, 0, "", 0, "tpdu length is odd (1), hex data is invalid",
       "odd length"},
      {"00"
       "04"
       "0B9164072815G3F8",
       false, nullptr, nullptr, 0, "", 0, "non-hex digit at offset", "a non-hex digit"},
      {"0004"
       "0B916407",
       false, nullptr, nullptr, 0, "", 0, "parse error at offset 8",
       "the address announces more digits than follow"},
      {"0004"
       "0B916407281553F8"
       "00F5"
       "62215102737300"
       "FF"
       "0102",
       false, nullptr, nullptr, 0, "", 0, "wanted 510 more bytes", "TP-UDL 255 with short data"},
      {"0044"
       "0B916407281553F8"
       "00F5"
       "62215102737300"
       "0A"
       "20000301",
       false, nullptr, nullptr, 0, "", 0, "header does not parse", "a header longer than the data"},
      {"0044"
       "0B916407281553F8"
       "00F5"
       "62215102737300"
       "03"
       "0500030A020141",
       false, nullptr, nullptr, 0, "", 0, "header of 6 octets is longer than the user data (3)",
       "a header longer than TP-UDL"},
      {"0040"
       "0B916407281553F8"
       "0000"
       "62215102737300"
       "03"
       "0500030A0201E834",
       false, nullptr, nullptr, 0, "", 0, "header of 6 octets is longer than the user data (3)",
       "a header longer than TP-UDL in septets"},
      {"0006"
       "00"
       "0B916407281553F8"
       "62215102737300"
       "62215102737300"
       "00",
       false, nullptr, nullptr, 0, "", 0, "tpdu of message type 2 is not a message",
       "a status report"},
      {"81"
       "91" +
           std::string(256, '1') + "04" + deliver_hi,
       false, nullptr, nullptr, 0, "", 0, "service centre address of 256 digits is too long",
       "SCA over 255 digits"},
      {"04"
       "0B916407281553F8"
       "0000"
       "62215102737300"
       "20"
       "E834",
       true, nullptr, nullptr, 0, "", 0, "parse error at offset 38 in",
       "GSMNOSCA_IN: a lying TP-UDL is bounded by the text"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    nosca_in(r.nosca_in);
    // The log keeps growing over the rows and two of them expect the same line, so the check is
    // for one more than before.
    const size_t before = r.logged ? count(r.logged) : 0;
    QE *qe = unpack(r.pdu, !r.dest);
    if (r.logged) {
      EXPECT_EQ(qe, nullptr);
      EXPECT_EQ(count(r.logged), before + 1);
      if (qe) qe_free0(qe);
      continue;
    }
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(option(qe, DORV_KEY_SOURCEADDR), r.source ? r.source : "");
    EXPECT_EQ(option(qe, DORV_KEY_DESTADDR), r.dest ? r.dest : kModemNumber);
    // The type of number is checked for the address the PDU itself carries; the other one is
    // absent or forced by the connector.
    EXPECT_EQ(qe_option_getint(qe, r.source ? DORV_KEY_SOURCEADDRTON : DORV_KEY_DESTADDRTON, -1),
              r.ton);
    const int charcode = qe_option_getint(qe, DORV_KEY_CHARCODE, 0);
    const std::string m = message(qe);
    // The message is kept in its own coding, so it is brought to UTF-8 by charcode before it is
    // compared with the row's text.
    EXPECT_EQ(charcode == CHARSET_UCS2 ? ucs2_to_utf8(m) : gsm_to_utf8(m), r.text);
    if (charcode != CHARSET_UCS2) {
      EXPECT_EQ(charcode, CHARSET_GSM) << "septets are GSM text";
    }
    EXPECT_EQ(qe_option_getint(qe, DORV_KEY_DLR, 0), r.dlr);
    qe_free0(qe);
  }
  // The address of 255 digits, the most the length octet says, is kept whole.
  std::string digits;
  // 255 is FF in the length octet and odd, so the number fills 128 octets with a filler in the
  // last. Cycling digits reveal a cut or a shift that a repeated digit would hide.
  for (int i = 0; i < 255; i++) digits += static_cast<char>('0' + i % 10);
  kyt::Vbuf pdu;
  pdu.append("0004");
  gsm_encode_address(pdu.get(), digits.c_str(), 1, 1);
  // Protocol, coding and timestamp, then TP-UDL 01 with a single septet, the least text that makes
  // a message.
  pdu.append("0000622151027373000102");
  // The last row of the table left the flag on, and this PDU starts with a service-centre octet.
  nosca_in(false);
  QE *qe = unpack(pdu.str());
  ASSERT_NE(qe, nullptr);
  EXPECT_EQ(option(qe, DORV_KEY_SOURCEADDR), digits);
  qe_free0(qe);
}

// A source the connector forces is not the originator: the originator's TON and NPI (an
// alphanumeric 5/0, an international 1/1) give way to the connector's default, as on every other
// protocol. A forced destination leaves them alone.
TEST_F(GsmCodec, ForcedSourceTakesTheConnectorsTypeOfNumber) {
  reconfigure(mo, [](connectorconf_t *cf) {  // a fresh configuration: the forced number again
    cf->addressinfo[1][1][0].address = xstrdup(kModemNumber);
    cf->addressinfo[1][0][0].address = xstrdup("4670111");
    // 2 and 8 differ from both originators' values, 5/0 from type octet D0 and 1/1 from 91, so a
    // value left over from the PDU cannot pass.
    cf->addressinfo[0][0][0].ton = 2;
    cf->addressinfo[0][0][0].npi = 8;
  });
  struct {
    const char *pdu;
    int ton, npi;
    const char *why;
  } rows[] = {
      {"03911497000AD041361C1D0600006221510253700002E834", 2, 8, "alphanumeric originator"},
      {"00040B916407281553F800006221510273730002E834", 2, 8, "international originator"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    QE *qe = unpack(r.pdu);
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(option(qe, DORV_KEY_SOURCEADDR), "4670111");
    EXPECT_EQ(qe_option_getint(qe, DORV_KEY_SOURCEADDRTON, -1), r.ton);
    EXPECT_EQ(qe_option_getint(qe, DORV_KEY_SOURCEADDRNPI, -1), r.npi);
    EXPECT_EQ(message(qe), "hi");
    qe_free0(qe);
  }
}

// ---- gammu both ways ----

// The GSM values whose Unicode character gammu maps back to the same value.
std::vector<char> plain_gsm() {
  std::vector<char> out;
  for (int v = 0; v < 128; v++) {
    // Without the escape every value is one septet and one character, which lets random_case()
    // count characters to fill a unit exactly.
    if (v == 0x1B || v == 0x09) continue;  // escape; Ç, which gammu writes as ç
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// The fixed vectors fill this by position, so a new or moved field changes what they mean. When
// concat is 0, the reference and part numbers are left unused by header_of().
struct Case {
  int charcode;  // GSM, 8BIT or UCS2
  std::string body;
  std::string number;  // digits; TON 1 numbers get "+" at gammu's side
  int ton, npi;
  int msgclass;  // -1 none, else 0, 2 or 3
  int concat;    // 0 none, 8 or 16 bits
  int ref, max, seq;
};

// A random case of the property run.
Case random_case(std::mt19937 &rng) {
  // Every value comes from the one generator in order, so adding, removing or moving a draw
  // changes all the cases after it. The distribution is not fixed by the standard either: the same
  // seed may give other cases with another standard library.
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Case k;
  k.charcode = std::vector<int>{CHARSET_GSM, CHARSET_8BIT, CHARSET_UCS2}[pick(0, 2)];
  k.concat = std::vector<int>{0, 8, 16}[pick(0, 2)];
  k.ref = pick(0, k.concat == 16 ? 65535 : 255);
  k.max = pick(2, 9);  // a single part carries no concatenation element
  k.seq = pick(1, k.max);
  // Header octets with the length octet counted: 6 for an 8-bit reference, 7 for a 16-bit one.
  const int h = k.concat == 0 ? 0 : k.concat == 8 ? 6 : 7;
  const int digits = pick(1, 20);
  // No leading 0: gammu takes "00" for the international prefix.
  for (int i = 0; i < digits; i++) k.number += static_cast<char>('0' + pick(i == 0 ? 1 : 0, 9));
  k.ton = std::vector<int>{0, 1, 2}[pick(0, 2)];
  k.npi = std::vector<int>{0, 1, 8}[pick(0, 2)];
  k.msgclass = std::vector<int>{-1, 0, 2, 3}[pick(0, 3)];
  static const std::vector<char> gsm = plain_gsm();
  if (k.charcode == CHARSET_GSM) {
    // Rounds the header up to whole septets: (48 + 6) / 7 = 7 leaves 153, and (56 + 6) / 7 = 8
    // leaves 152. Without a header all 160 are free.
    const int room = 160 - (h ? (8 * h + 6) / 7 : 0);
    const int n = pick(1, room);
    for (int i = 0; i < n; i++) k.body += gsm[pick(0, static_cast<int>(gsm.size()) - 1)];
  } else if (k.charcode == CHARSET_8BIT) {
    const int n = pick(1, 140 - h);
    for (int i = 0; i < n; i++) k.body += static_cast<char>(pick(0, 255));
  } else {
    // Counts characters of two octets. A 7-octet header leaves 133, so at most 66 fit and one
    // octet stays free.
    const int n = pick(1, (140 - h) / 2);
    for (int i = 0; i < n; i++) {
      int cp = pick(0x20, 0xFFFD);
      // Lone surrogates are no characters and have no valid UTF-8 form to send through JSON, so
      // that range is replaced by one ordinary character.
      if (cp >= 0xD800 && cp < 0xE000) cp = 0x263A;
      k.body += static_cast<char>(cp >> 8);
      k.body += static_cast<char>(cp & 0xFF);
    }
  }
  return k;
}

std::string header_of(const Case &k) {
  if (k.concat == 8) {
    // The character list keeps zero octets, which a C string would cut off. The first octet counts
    // those after it, then come element 0 with 3 octets of data, or element 8 with 4. Reference
    // 300 in the wide form is 01 2C.
    return std::string{
        5, 0, 3, static_cast<char>(k.ref), static_cast<char>(k.max), static_cast<char>(k.seq)};
  }
  if (k.concat == 16) {
    return std::string{6,
                       8,
                       4,
                       static_cast<char>(k.ref >> 8),
                       static_cast<char>(k.ref & 0xFF),
                       static_cast<char>(k.max),
                       static_cast<char>(k.seq)};
  }
  return "";
}

const char *coding_of(int charcode) {
  return charcode == CHARSET_8BIT   ? "8bit"
         : charcode == CHARSET_UCS2 ? "Unicode_No_Compression"
                                    : "Default_No_Compression";
}

std::string text_of(const Case &k) {
  // Arbitrary octets are not valid JSON text, so 8-bit bodies cross to the oracle and back as hex
  // digits.
  return k.charcode == CHARSET_8BIT   ? hex_upper(k.body)
         : k.charcode == CHARSET_UCS2 ? ucs2_to_utf8(k.body)
                                      : gsm_to_utf8(k.body);
}

// gammu reads our SMS-SUBMITs (with the driver's service-centre field), and we read the
// SMS-DELIVERs and SMS-SUBMITs gammu makes: fixed vectors and a property run over random GSM texts,
// 8-bit and UCS-2 bodies, 1 to 20 digits, TON and NPI, and both concatenation headers.
TEST_F(GsmCodec, AgreesWithGammuBothWays) {
  // Encodes as 03 91 1497: the service-centre length counts octets, the type and two of digits,
  // unlike the digit count of the other addresses.
  connector_option_add(c, DORV_KEY_SCAADDR, "4179");
  connector_option_add(c, DORV_KEY_SCAADDRTON, "1");
  connector_option_add(c, DORV_KEY_SCAADDRNPI, "1");
  std::mt19937 rng(20261215);
  std::vector<Case> cases;
  cases.push_back({CHARSET_GSM, "hello", "12345", 1, 1, -1, 0, 0, 0, 0});
  // This vector and the next fill a unit to its last septet behind each kind of header.
  cases.push_back({CHARSET_GSM, std::string(153, 'x'), "4670", 0, 1, 0, 8, 42, 2, 1});
  // Bodies hold GSM values, so this '@' is value 0x40, an inverted exclamation mark in the
  // alphabet; the real at sign is value 0.
  cases.push_back({CHARSET_GSM, std::string(152, '@'), "4670", 2, 1, 3, 16, 300, 3, 2});
  for (int i = 0; i < 300; i++) cases.push_back(random_case(rng));

  std::vector<std::string> requests;
  std::vector<std::string> ours;
  for (const Case &k : cases) {
    // Ours, for gammu to read.
    QE *qe = qe_create();
    if (k.msgclass >= 0) qe_option_addint(qe, DORV_KEY_MSGCLASS, k.msgclass);
    qe_option_addint(qe, DORV_KEY_DESTADDRTON, k.ton);
    qe_option_addint(qe, DORV_KEY_DESTADDRNPI, k.npi);
    udh_t *udh = nullptr;
    if (k.concat) {
      udh = udh_create(0);
      const std::string h = header_of(k);
      int used = 0;
      // The header goes in with its length octet. The result is assigned back because the parser
      // returns the pointer to use from here on.
      udh = udh_parse(udh, h.data(), &used, static_cast<int>(h.size()));
    }
    const std::string pdu = submit(qe, k.charcode, udh, k.number, k.body);
    udh_free(udh);
    qe_free0(qe);
    ASSERT_FALSE(pdu.empty());
    ASSERT_EQ(pdu.substr(0, 8), "03911497") << "SCAADDR 4179, TON 1, NPI 1";
    ours.push_back(pdu);
    requests.push_back("{\"op\":\"decode\",\"pdu\":\"" + pdu + "\"}");
    // gammu's, for us to read.
    for (const char *layout : {"Deliver", "Submit"}) {
      requests.push_back(std::string("{\"op\":\"encode\",\"layout\":\"") + layout +
                         "\",\"number\":" + json_quote((k.ton == 1 ? "+" : "") + k.number) +
                         ",\"smsc\":\"+4179\",\"coding\":\"" + coding_of(k.charcode) +
                         "\",\"text\":" + json_quote(text_of(k)) +
                         ",\"class\":" + std::to_string(k.msgclass) + ",\"udh\":\"" +
                         hex_upper(header_of(k)) + "\"}");
    }
  }
  bool skip = false;
  const std::vector<std::string> answers = oracle(requests, &skip);
  if (skip) {
    if (kyt::test::running_in_ci()) FAIL() << "python3-gammu is missing";
    GTEST_SKIP() << "python3-gammu is not installed";
  }
  for (size_t i = 0; i < cases.size(); i++) {
    const Case &k = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + " " + ours[i]);
    // gammu reads ours.
    const Answer read(answers[3 * i]);
    ASSERT_TRUE(read.ok()) << answers[3 * i];
    EXPECT_EQ(read.str("type"), "Submit");
    EXPECT_EQ(read.str("number"), (k.ton == 1 ? "+" : "") + k.number);
    EXPECT_EQ(read.str("coding"), coding_of(k.charcode));
    EXPECT_EQ(read.str("text"), text_of(k));
    // An 8-bit body with no class asked for reads back as class 1, while text without a class
    // reads back as none. Class 1 is never requested, so it appears only by that rule.
    const int cls = k.msgclass >= 0 ? k.msgclass : k.charcode == CHARSET_8BIT ? 1 : -1;
    EXPECT_EQ(read.num("class"), cls);
    EXPECT_EQ(read.str("udh", "hex"), hex_upper(header_of(k)));
    if (k.concat) {
      EXPECT_EQ(read.num("udh", k.concat == 8 ? "id8" : "id16"), k.ref);
      EXPECT_EQ(read.num("udh", "part"), k.seq);
      EXPECT_EQ(read.num("udh", "all"), k.max);
    }
    // We read gammu's.
    for (int layout = 0; layout < 2; layout++) {
      // Layout 0 is the Deliver and 1 the Submit, in the order they were requested.
      const Answer made(answers[3 * i + 1 + layout]);
      ASSERT_TRUE(made.ok()) << answers[3 * i + 1 + layout];
      const bool deliver = layout == 0;
      QE *qe = unpack(made.str("pdu"), deliver);
      ASSERT_NE(qe, nullptr) << made.str("pdu");
      EXPECT_EQ(option(qe, deliver ? DORV_KEY_SOURCEADDR : DORV_KEY_DESTADDR), k.number);
      // Only the leading + tells gammu a type of number, so the other values of TON never reach
      // its PDU and cannot be compared.
      if (k.ton == 1) {
        EXPECT_EQ(qe_option_getint(qe, deliver ? DORV_KEY_SOURCEADDRTON : DORV_KEY_DESTADDRTON, -1),
                  1);
      }
      EXPECT_EQ(qe_option_getint(qe, DORV_KEY_CHARCODE, 0), k.charcode);
      // Compared as hex so that a mismatch in binary text can be read in the report.
      EXPECT_EQ(hex_upper(message(qe)), hex_upper(k.body));
      if (k.concat) {
        ASSERT_NE(qe->udh, nullptr);
        EXPECT_EQ(qe->udh->concatref, k.ref);
        EXPECT_EQ(qe->udh->concatmax, k.max);
        EXPECT_EQ(qe->udh->concatseq, k.seq);
      }
      qe_free0(qe);
    }
  }
}

// The plug-in interface's SMS-SUBMIT of a whole entry (gsm_encode_qe): its destination, its text
// in its charcode with its header, read back by gammu; a text no unit can carry is refused.
TEST_F(GsmCodec, WholeEntriesAsSubmitsForPlugIns) {
  // Explicit lengths carry the zero octets into the strings. The last expected text is split in
  // two literals because b is a hex digit and would otherwise be taken into the \x90 escape.
  struct {
    int charcode;
    std::string text;  // as the entry holds it: GSM values, UCS-2 octets
    bool concat;
    const char *coding;
    std::string read;  // gammu's text
  } rows[] = {
      {CHARSET_GSM, std::string("hello \x00\x02\x11", 9), false, "Default_No_Compression",
       "hello @$_"},
      {CHARSET_UCS2, std::string("\x04\x10\x00\x62", 4), true, "Unicode_No_Compression",
       "\xd0\x90"
       "b"},
  };
  std::vector<std::string> requests;
  for (const auto &r : rows) {
    QE *qe = qe_create();
    qe_option_add(qe, DORV_KEY_DESTADDR, "+46701234567");
    qe_option_add2(qe, DORV_KEY_MESSAGE, r.text.data(), static_cast<int>(r.text.size()));
    qe_option_addint(qe, DORV_KEY_CHARCODE, r.charcode);
    if (r.concat) {
      qe->udh = udh_create(0);
      // The header is built from its fields here, not parsed from octets, so the encoder has to
      // write the element itself; gammu must find reference 7, part 1 of 2.
      qe->udh->concatref = 7;
      qe->udh->concatmax = 2;
      qe->udh->concatseq = 1;
    }
    kyt::Vbuf pdu;
    pdu.append("00");  // the modem's own service centre, which gammu's reading expects
    // Unlike submit(), this call is given no service-centre field by the connector, so the buffer
    // already holds the empty one.
    EXPECT_GT(gsm_encode_qe(pdu.get(), cc, qe), 0);
    requests.push_back("{\"op\":\"decode\",\"pdu\":\"" + pdu.str() + "\"}");
    qe_free0(qe);
  }
  QE *qe = qe_create();
  qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
  // 300 septets exceed the 160 of one unit, and the entry must be refused whole, not cut: -1 and
  // an empty buffer.
  const std::string long_text(300, 'a');
  qe_option_add2(qe, DORV_KEY_MESSAGE, long_text.data(), 300);
  kyt::Vbuf refused;
  EXPECT_EQ(gsm_encode_qe(refused.get(), cc, qe), -1);
  EXPECT_EQ(refused.len(), 0);
  qe_free0(qe);

  bool skip = false;
  const std::vector<std::string> answers = oracle(requests, &skip);
  if (skip) {
    if (kyt::test::running_in_ci()) FAIL() << "python3-gammu is missing";
    GTEST_SKIP() << "python3-gammu is not installed";
  }
  // The refused entry made no request, so rows and answers share their index.
  for (size_t i = 0; i < std::size(rows); i++) {
    SCOPED_TRACE(requests[i]);
    const Answer read(answers[i]);
    ASSERT_TRUE(read.ok()) << answers[i];
    EXPECT_EQ(read.str("type"), "Submit");
    EXPECT_EQ(read.str("number"), "+46701234567");
    EXPECT_EQ(read.str("coding"), rows[i].coding);
    EXPECT_EQ(read.str("text"), rows[i].read);
    if (rows[i].concat) {
      EXPECT_EQ(read.num("udh", "id8"), 7);
      EXPECT_EQ(read.num("udh", "all"), 2);
      EXPECT_EQ(read.num("udh", "part"), 1);
    }
  }
}

// The codec from eight threads at once on fixed vectors: each thread encodes and decodes with its
// own thread view and entries, and every result equals the one computed alone.
TEST_F(GsmCodec, EightThreadsOnFixedVectors) {
  // The last PDU announces 3 octets of user data with a 6-octet header inside, so the refusal path
  // runs in parallel with the others.
  const std::vector<std::string> pdus = {
      "03911497000791640721F30000622151025370000AE8329BFD060104913D",
      "0181510005812143F50008000B06080400070201006800E9",
      "03911497000AD041361C1D0600006221510253700002E834",
      "0044"
      "0B916407281553F8"
      "00F5"
      "62215102737300"
      "03"
      "0500030A020141",
  };
  const std::vector<std::string> texts = {"hello", std::string(160, 'q'), "@$_"};
  // Turns all results into one text, so a whole run can be compared at once. Decoding uses the
  // shared mocc from every thread, while encoding uses the view passed in, which belongs to the
  // calling thread alone.
  auto run = [&](connectorthread_t *view) {
    std::string out;
    for (const std::string &p : pdus) {
      Exact in(p);
      QE *qe = gsm_unpack_tpdu(mocc, in.p.get(), in.n);
      out += qe ? option(qe, DORV_KEY_SOURCEADDR) + "|" + option(qe, DORV_KEY_DESTADDR) + "|" +
                      hex_upper(message(qe)) + "\n"
                : "refused\n";
      if (qe) qe_free0(qe);
    }
    for (const std::string &t : texts) {
      QE *qe = qe_create();
      kyt::Vbuf b;
      gsm_encodepdu(b.get(), view, qe, CHARSET_GSM, nullptr, "46701234567", t.data(),
                    static_cast<int>(t.size()));
      qe_free0(qe);
      out += b.str() + "\n";
    }
    return out;
  };
  const std::string alone = run(ct);
  // Makes sure the refusal path was really taken, otherwise the comparison would no longer cover
  // it.
  ASSERT_NE(alone.find("refused"), std::string::npos);
  // Sized before the threads start and never resized while they run. Each thread writes only its
  // own element, so no lock is needed.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    // The index is copied because the loop changes it while the thread runs; the other captures
    // are locals that outlive the threads through the joins below.
    threads.emplace_back([&, i] {
      connectorthread_t *view = connectorthread_create(cc, CT_ROLE_WRITER);
      ct_update(view);
      for (int round = 0; round < 25; round++) {
        const std::string r = run(view);
        if (r != alone) {
          // Keeps the first result that differs and stops, so that a later good round cannot
          // overwrite it. With no difference, 25 rounds leave the same text as the run alone.
          results[i] = r;
          break;
        }
        results[i] = r;
      }
      connectorthread_free(view);
      connector_conf_unpin();
    });
  }
  // The results are read only after every join, which is what makes the threads' writes visible
  // here.
  for (std::thread &t : threads) t.join();
  for (const std::string &r : results) EXPECT_EQ(r, alone);
}

}  // namespace
