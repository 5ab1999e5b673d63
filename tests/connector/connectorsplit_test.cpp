// Splitting: part lengths by character code, header and message length, the cut rules (GSM
// escape, UCS-2 surrogate, UTF-8 character, CIMD2 underscore), LONGMESSAGE with TRUNCATE and
// REJECT, the concatenation reference under eight threads, bodies of reports, WAP pushes and
// mails; every UCS-2 and UTF-8 part decoded strictly by Python's codecs. Splitting on receipt,
// qe_unpack and the priority and protocol-id getters.
#include "connector/connectorsplit.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorlog.h"
#include "connector/connectortext.h"
#include "connector/connectortype.h"
#include "connector/qeunpack.h"
#include "foundation/charset.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "support/connectorfixture.h"
#include "support/hextext.h"
#include "support/process.h"

namespace {

using namespace std::string_literals;

constexpr int GSM = CHARSET_GSM, BIN = CHARSET_8BIT, LATIN1 = CHARSET_LATIN1, UCS2 = CHARSET_UCS2,
              UTF8 = CHARSET_UTF8;
// These are bits for supported_output_encodings, not character codes: they can be or-ed (kGsmOnly
// | kUcs2Only) and say what the connector may send. The CHARSET_ names above say what a body is
// in.
constexpr uint32_t kGsmOnly = DORV_ENCODING_GSM_DEFAULT;
constexpr uint32_t kLatin1Only = DORV_ENCODING_LATIN1;
constexpr uint32_t kUcs2Only = DORV_ENCODING_UTF16;
constexpr uint32_t kUtf8Only = DORV_ENCODING_UTF8;
constexpr int TRUNCATE = DORV_LONGMODE_TRUNCATE, REJECT = DORV_LONGMODE_REJECT;

// `n` UCS-2 bytes of CYRILLIC CAPITAL A (n even).
std::string cyrillic(int n) {
  // The count is in bytes, so cyrillic(142) is 71 characters. An odd n loses its last byte,
  // because n / 2 rounds down.
  std::string s;
  for (int i = 0; i < n / 2; i++) s += "\x04\x10"s;
  return s;
}

// The pointers in `pdus` are borrowed from the array that split() keeps in `arrays`. Copy what is
// needed from them before clear_units() frees that array. Both codes start at -1, so an event that
// connector_split did not write can be told from one that it did.
struct Units {
  int rc = -1;
  int event = -1;
  std::vector<qepdu_t *> pdus;
  std::vector<int> lengths() const {
    std::vector<int> out;
    for (const qepdu_t *p : pdus) out.push_back(static_cast<int>(p->msg.len));
    return out;
  }
  // The copy goes by length, so zero bytes inside a UCS-2 body survive. `at` throws on a missing
  // unit, which fails the test instead of reading past the vector.
  std::string body(size_t i) const { return std::string(kyt::view(pdus.at(i)->msg)); }
};

// Checks with Python's codecs, strictly, that each part of each message decodes on its own and
// that the parts join to the whole body. A message: its code (4 or 32), its parts and its body.
struct Decodable {
  std::string why;
  int code;
  std::vector<std::string> parts;
  std::string whole;
};

// One Python process serves the whole list. Each message is one input line: the code, the parts in
// hex, then the whole body in hex. A single U+0410 sent in one part reads "4 x0410 x0410".
void expect_strict_decodes(const std::vector<Decodable> &messages) {
  // The parts are decoded one by one before they are joined, so a surrogate pair cut in two fails
  // even though the joined bytes would be right. A code other than 4 or 32 raises a KeyError,
  // which is not caught, and the process then ends with a non-zero status.
  const std::string script = R"(
import sys
for line in sys.stdin:
    fields = line.split()
    codec = {'4': 'utf-16-be', '32': 'utf-8'}[fields[0]]
    try:
        parts = [bytes.fromhex(p[1:]).decode(codec, 'strict') for p in fields[1:-1]]
        whole = bytes.fromhex(fields[-1][1:]).decode(codec, 'strict')
        print('ok' if ''.join(parts) == whole else 'parts do not join to the body')
    except UnicodeDecodeError as e:
        print('not strict: %s' % e)
)";
  std::string input;
  for (const Decodable &m : messages) {
    input += std::to_string(m.code);
    // The x in front keeps an empty part as a field of its own, since Python's split() drops empty
    // fields. The script strips it again with [1:].
    for (const std::string &p : m.parts) input += " x" + kyt::test::hex_lower(p);
    input += " x" + kyt::test::hex_lower(m.whole) + "\n";
  }
  const auto r = kyt::test::run_process({kyt::test::kDebianPython, "-c", script}, input);
  // A failed ASSERT leaves this helper only, and the calling test goes on after it.
  ASSERT_EQ(r.status, 0) << r.err;
  size_t pos = 0;
  for (const Decodable &m : messages) {
    // Answers are matched to messages by position: the script prints one line for each input line,
    // in the same order.
    const size_t eol = r.out.find('\n', pos);
    ASSERT_NE(eol, std::string::npos) << m.why;
    EXPECT_EQ(r.out.substr(pos, eol - pos), "ok") << m.why;
    pos = eol + 1;
  }
}

// Each test gets a connector `c`, a child `cc` to split with, and two lists for cleaning up:
// `entries` for queue entries and `arrays` for the units made from them. Tests change the
// connector through configure() and connector_setflags(), then call split() or the function under
// test.
class Split : public kyt::test::ConnectorFixture {
 protected:
  static void SetUpTestSuite() { dorv_init_options(); }

  void SetUp() override {
    ConnectorFixture::SetUp();
    c = make("smsc1");
    // As a configuration pass leaves an SMPP connector: delivery-report requests go on.
    connector_setflags(c, 1, CONNECTOR_FLAG2_DLR_SUPPORT);
    cc = connector_createchild(c);
    // Publishing with an empty `fill` puts the defaults in force, so a test that never calls
    // configure() splits for GSM only.
    configure([](connectorconf_t *) {});
  }
  void TearDown() override {
    // Units go before entries because a unit points back to its entry through `qe`. The base class
    // comes last, as `c` was made through it.
    clear_units();
    for (QE *q : entries) qe_free0(q);
    ConnectorFixture::TearDown();
  }

  // A fresh configuration (GSM only, MESSAGELENGTH 160, LONGMESSAGE 4, TRUNCATE) that `fill`
  // changes, published.
  void configure(const std::function<void(connectorconf_t *)> &fill) {
    // `fill` runs between begin and publish and after the GSM default is set, so it can replace
    // that default. Values from an earlier call do not carry over, but flags set with
    // connector_setflags() are not reset here.
    connectorconf_t *cf = connector_conf_begin(c);
    cf->supported_output_encodings = kGsmOnly;
    fill(cf);
    connector_conf_publish(c);
  }

  // A new entry (freed by the fixture) with the body in `charcode`.
  QE *entry(const std::string &body, int charcode, int msgtype = DORV_MSGTYPE_NORMAL) {
    QE *q = qe_create();
    // Registering the entry at once means it is freed in TearDown() even when an ASSERT ends the
    // test early.
    entries.push_back(q);
    qe_option_add(q, DORV_KEY_SOURCEADDR, "4512345678");
    qe_option_add(q, DORV_KEY_DESTADDR, "4587654321");
    // The body is passed with its length because UCS-2 and binary bodies may hold zero bytes, at
    // which a C string would end.
    qe_option_add2(q, DORV_KEY_MESSAGE, body.data(), static_cast<int>(body.size()));
    qe_option_addint(q, DORV_KEY_CHARCODE, charcode);
    qe_option_replaceint(q, DORV_KEY_MSGTYPE, msgtype);
    return q;
  }

  Units split(QE *q) {
    pbuf_t *array = qepdu_array_create();
    // The array is kept whatever the result, since the returned Units point into it. Units made
    // before a failure are collected too, which is how the REJECT case can check its four parts.
    arrays.push_back(array);
    Units u;
    u.rc = connector_split(cc, array, q, &u.event);
    for (int i = 0; i < pbuf_size(array); i++) {
      u.pdus.push_back(static_cast<qepdu_t *>(pbuf_getat(array, i)));
    }
    return u;
  }

  // Frees the units but not their entries, so an entry can be split again afterwards. Emptying the
  // list makes a second call, such as the one in TearDown(), harmless.
  void clear_units() {
    for (pbuf_t *a : arrays) pbuf_free(a);
    arrays.clear();
  }

  // The result covers all lines logged so far in the test, so a caller that wants the effect of
  // one split compares the count before and after.
  std::vector<std::string> truncations() const {
    std::vector<std::string> out;
    for (const std::string &l : log.lines("connector.smsc1")) {
      if (l.find(" TRUNCATE ") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  connector_t *c = nullptr;
  connectorchild_t *cc = nullptr;
  // Owned by the fixture: each entry listed here is freed once in TearDown(). An entry made by the
  // code under test has to be added by the test, and none may be listed twice.
  std::vector<QE *> entries;
  std::vector<pbuf_t *> arrays;
};

// The lengths of the units for the usual cases: one table over codes, lengths and limits.
TEST_F(Split, PartLengths) {
  // Rows are filled by position, so setting a late field means writing out the ones before it. The
  // defaults match those of configure(), and `messagelength` counts 7-bit characters: 160 of them
  // take 140 bytes.
  struct Row {
    const char *why;
    int charcode;
    uint32_t encodings;
    std::string body;
    std::vector<int> parts;
    int messagelength = 160;
    int longmessage = 4;
    int longmode = TRUNCATE;
    int rc = 0;
    bool truncated = false;
  };
  const std::string euro = "\x1B\x65";
  // The s suffix matters here: the last byte is zero and a plain C string would lose it.
  const std::string smile = "\xD8\x3D\xDE\x00"s;  // U+1F600 as a surrogate pair
  // The lengths follow from bytes. 160 characters are 140 bytes; the 6-byte concatenation header
  // leaves 134, which hold 134 * 8 / 7 = 153 characters. For MESSAGELENGTH 70 it is 61 bytes, less
  // 6 is 55: 62 characters, or 54 bytes of UCS-2, since a character takes two. For MESSAGELENGTH 9
  // it is 7 bytes, less 6 is 1, too few for a 4-byte pair. With the escape at character 153, the
  // first part stops at 152 and the second has 2 + 10 = 12.
  const std::vector<Row> rows = {
      {"160 GSM-7 characters fit one unit", GSM, kGsmOnly, std::string(160, 'a'), {160}},
      {"161 are 153 and 8", GSM, kGsmOnly, std::string(161, 'a'), {153, 8}},
      {"306 are two units", GSM, kGsmOnly, std::string(306, 'a'), {153, 153}},
      {"307 are three", GSM, kGsmOnly, std::string(307, 'a'), {153, 153, 1}},
      {"Latin-1 counts as septets", LATIN1, kLatin1Only, std::string(161, 'b'), {153, 8}},
      {"UTF-8 counts bytes as septets", UTF8, kUtf8Only, std::string(160, 'c'), {160}},
      {"140 UCS-2 bytes fit one unit", UCS2, kUcs2Only, cyrillic(140), {140}},
      {"142 UCS-2 bytes are 134 and 8", UCS2, kUcs2Only, cyrillic(142), {134, 8}},
      {"140 bytes of 8-bit data fit one unit", BIN, kGsmOnly, std::string(140, '\xF0'), {140}},
      {"141 bytes are 134 and 7", BIN, kGsmOnly, std::string(141, '\xF0'), {134, 7}},
      {"612 characters are four full units",
       GSM,
       kGsmOnly,
       std::string(612, 'a'),
       {153, 153, 153, 153}},
      {"613 with TRUNCATE: four units, the rest dropped",
       GSM,
       kGsmOnly,
       std::string(613, 'a'),
       {153, 153, 153, 153},
       160,
       4,
       TRUNCATE,
       0,
       true},
      {"613 with REJECT: 18, the units so far kept",
       GSM,
       kGsmOnly,
       std::string(613, 'a'),
       {153, 153, 153, 153},
       160,
       4,
       REJECT,
       SPLIT_TOO_LONG},
      {"LONGMESSAGE 1: no header, one unit of 160",
       GSM,
       kGsmOnly,
       std::string(161, 'a'),
       {160},
       160,
       1,
       TRUNCATE,
       0,
       true},
      {"MESSAGELENGTH 70: 69 characters in one unit",
       GSM,
       kGsmOnly,
       std::string(69, 'a'),
       {69},
       70},
      {"MESSAGELENGTH 70: 62 per part", GSM, kGsmOnly, std::string(70, 'a'), {62, 8}, 70},
      {"MESSAGELENGTH 70: UCS-2 parts of 54 bytes", UCS2, kUcs2Only, cyrillic(62), {54, 8}, 70},
      {"the escape at character 153 begins the second part",
       GSM,
       kGsmOnly,
       std::string(152, 'a') + euro + std::string(10, 'a'),
       {152, 12}},
      {"a surrogate pair at bytes 133 and 134 begins the second part",
       UCS2,
       kUcs2Only,
       cyrillic(132) + smile + cyrillic(10),
       {132, 14}},
      {"an empty text is one empty unit", GSM, kGsmOnly, "", {0}},
      {"MESSAGELENGTH 0: no room for the header",
       GSM,
       kGsmOnly,
       std::string(10, 'a'),
       {},
       0,
       4,
       TRUNCATE,
       SPLIT_NO_ROOM},
      {"a pair that no part can hold is refused, not split",
       UCS2,
       kUcs2Only,
       smile + smile,
       {},
       9,
       4,
       TRUNCATE,
       SPLIT_NO_ROOM},
  };
  std::vector<Decodable> decodable;
  for (const Row &r : rows) {
    configure([&](connectorconf_t *cf) {
      cf->supported_output_encodings = r.encodings;
      cf->messagelength = r.messagelength;
      cf->longmessage = r.longmessage;
      cf->longmode = r.longmode;
    });
    // The log grows from row to row, so the row is judged by the difference.
    const size_t truncated_before = truncations().size();
    QE *q = entry(r.body, r.charcode);
    const Units u = split(q);
    EXPECT_EQ(u.rc, r.rc) << r.why;
    EXPECT_EQ(u.lengths(), r.parts) << r.why;
    // Only the too-long case sets an event. SPLIT_NO_ROOM leaves the -1 that Units starts with.
    EXPECT_EQ(u.event, r.rc == SPLIT_TOO_LONG ? CONNECTOR_EVENT_REJECT : -1) << r.why;
    EXPECT_EQ(truncations().size() - truncated_before, r.truncated ? 1u : 0u) << r.why;
    // Failed rows skip clear_units() below; their units stay in `arrays` until the next row that
    // succeeds, or until TearDown().
    if (r.rc != 0) continue;
    // The entry itself records how many units it became, and this holds for a single unit as well.
    EXPECT_EQ(qe_option_getint(q, DORV_KEY_PDUSEQMAX, -1), static_cast<int>(r.parts.size()))
        << r.why;
    std::string joined;
    Decodable d{r.why, r.charcode, {}, r.body};
    for (size_t i = 0; i < u.pdus.size(); i++) {
      const qepdu_t *p = u.pdus[i];
      joined += u.body(i);
      d.parts.push_back(u.body(i));
      EXPECT_EQ(p->charcode, r.charcode) << r.why;
      EXPECT_EQ(p->seqno, static_cast<int>(i) + 1) << r.why;
      EXPECT_EQ(p->qe, q) << r.why;
      EXPECT_EQ(kyt::view(p->destaddr), "4587654321") << r.why;
      EXPECT_EQ(kyt::view(p->sourceaddr), "4512345678") << r.why;
      if (u.pdus.size() == 1) {
        EXPECT_EQ(p->udh, nullptr) << r.why << ": one part needs no header";
        continue;
      }
      ASSERT_NE(p->udh, nullptr) << r.why;
      // The parts of one message share one reference; a receiver uses it to find the parts that
      // belong together.
      EXPECT_EQ(p->udh->concatref, u.pdus[0]->udh->concatref) << r.why;
      EXPECT_EQ(p->udh->concatseq, static_cast<int>(i) + 1) << r.why;
      EXPECT_EQ(p->udh->concatmax, static_cast<int>(u.pdus.size())) << r.why;
    }
    if (!r.truncated) {
      EXPECT_EQ(joined, r.body) << r.why;
    }
    // The Python check demands that the parts join to the whole body, which a truncated message
    // cannot meet. The truncated rows here are all GSM; a truncated UCS-2 or UTF-8 row would have
    // to be kept out of this list.
    if (r.charcode == UCS2 || r.charcode == UTF8) decodable.push_back(d);
    clear_units();
  }
  // This can run after the units are freed, because each Decodable holds copies of the bytes.
  expect_strict_decodes(decodable);
  // The truncation's event line: code 0 and the reason.
  const std::vector<std::string> lines = truncations();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("info=\"0 Truncated\""), std::string::npos) << lines[0];
}

// Characters of 2, 3 and 4 bytes across every position of the cut: no part ends inside one, and
// every part decodes strictly.
TEST_F(Split, Utf8CutsAtCharacterBoundaries) {
  configure([](connectorconf_t *cf) { cf->supported_output_encodings = kUtf8Only; });
  std::vector<Decodable> decodable;
  for (const std::string &ch : {"\xC3\xA9"s, "\xE2\x82\xAC"s, "\xF0\x9F\x98\x80"s}) {
    // With shift 0 the character starts at byte 154 and the first part is full. With a 3-byte
    // character and shift 2, it covers bytes 152 to 154, so the part must end at 151. A shift
    // equal to the size would end the character exactly at byte 153, hence the limit.
    for (int shift = 0; shift < static_cast<int>(ch.size()); shift++) {
      // The character straddles byte 153 (the first cut) shifted by 0 .. size − 1 bytes.
      const std::string body = std::string(153 - shift, 'a') + ch + std::string(20, 'b');
      const Units u = split(entry(body, UTF8));
      ASSERT_EQ(u.rc, 0);
      ASSERT_EQ(u.pdus.size(), 2u);
      const int first = static_cast<int>(u.pdus[0]->msg.len);
      EXPECT_EQ(first, shift == 0 ? 153 : 153 - shift)
          << ch.size() << "-byte character " << shift << " bytes before the cut";
      decodable.push_back({std::to_string(ch.size()) + " bytes, shift " + std::to_string(shift),
                           UTF8,
                           {u.body(0), u.body(1)},
                           body});
      clear_units();
    }
  }
  // A long text of mixed characters: every one of its cuts.
  std::string mixed;
  // Each round adds 1 + 2 + 3 + 4 = 10 bytes, 400 in all: more than the 306 that two parts hold
  // and within the 459 of three.
  for (int i = 0; i < 40; i++) mixed += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"s;
  const Units u = split(entry(mixed, UTF8));
  ASSERT_EQ(u.rc, 0);
  ASSERT_EQ(u.pdus.size(), 3u);
  Decodable d{"mixed", UTF8, {}, mixed};
  for (size_t i = 0; i < u.pdus.size(); i++) d.parts.push_back(u.body(i));
  decodable.push_back(d);
  expect_strict_decodes(decodable);
}

// On CIMD2 no GSM part ends inside an underscore escape; UCS-2 parts are binary and keep whole
// characters.
TEST_F(Split, Cimd2Underscore) {
  // The rule depends on the protocol, so this test needs a connector of its own. split() works on
  // the SMPP child `cc`, which is why connector_split is called directly below and the array is
  // freed by hand.
  connector_t *cimd = make("cimd", CONNECTOR_TYPE_OUTGOING, PROTOCOL_CIMD2);
  connectorchild_t *cimdcc = connector_createchild(cimd);
  connectorconf_t *cf = connector_conf_begin(cimd);
  // Both encodings are allowed so that the GSM rows and the UCS-2 row are each sent in their own
  // code.
  cf->supported_output_encodings = kGsmOnly | kUcs2Only;
  connector_conf_publish(cimd);
  struct Row {
    const char *why;
    int charcode;
    std::string body;
    int first;
  };
  // A full part has 153 characters. An underscore at 153 or at 152 would leave its escape
  // unfinished, so the part ends just before it, at 152 or 151. In UCS-2 the bytes 00 5F fill
  // positions 133 and 134 and the part stays full at 134.
  const std::vector<Row> rows = {
      {"'_' last: the part ends before it", GSM, std::string(152, 'a') + "_" + std::string(20, 'b'),
       152},
      {"'_' one before last: the part ends before it", GSM,
       std::string(151, 'a') + "_b" + std::string(20, 'c'), 151},
      {"no '_': a full part", GSM, std::string(170, 'a'), 153},
      {"U+005F ends the UCS-2 part: whole characters still", UCS2,
       cyrillic(132) + "\x00\x5F"s + cyrillic(10), 134},
  };
  std::vector<Decodable> decodable;
  for (const Row &r : rows) {
    QE *q = entry(r.body, r.charcode);
    pbuf_t *array = qepdu_array_create();
    ASSERT_EQ(connector_split(cimdcc, array, q, nullptr), 0) << r.why;
    auto first = static_cast<qepdu_t *>(pbuf_getat(array, 0));
    EXPECT_EQ(static_cast<int>(first->msg.len), r.first) << r.why;
    if (r.charcode == UCS2) {
      Decodable d{r.why, UCS2, {}, r.body};
      for (int i = 0; i < pbuf_size(array); i++) {
        // The bytes are copied into `parts` here because the array is freed before Python sees
        // them.
        d.parts.emplace_back(kyt::view(static_cast<qepdu_t *>(pbuf_getat(array, i))->msg));
      }
      decodable.push_back(d);
    }
    pbuf_free(array);
  }
  expect_strict_decodes(decodable);
}

// Headers: the entry's own elements are kept in every part and count against the room; a part of
// a longer message is not split again and keeps its values.
TEST_F(Split, Headers) {
  // The two ports take a 7-byte header: one length byte and six for the ports. 140 - 7 = 133 bytes
  // hold 152 characters, so this body just fits.
  QE *ports = entry(std::string(152, 'a'), GSM);
  qe_option_addint(ports, DORV_KEY_SOURCEPORT, 1000);
  qe_option_addint(ports, DORV_KEY_DESTPORT, 2000);
  Units u = split(ports);
  ASSERT_EQ(u.lengths(), std::vector<int>{152}) << "a 7-byte header leaves 152 characters";
  ASSERT_NE(u.pdus[0]->udh, nullptr);
  EXPECT_EQ(u.pdus[0]->udh->destport, 2000);
  EXPECT_EQ(u.pdus[0]->udh->concatmax, -1);
  clear_units();

  // One character more needs concatenation as well. The header grows by 5 to 12 bytes, 128 are
  // left, and these hold 146 characters: 153 becomes 146 and 7.
  qe_option_replace(ports, DORV_KEY_MESSAGE, std::string(153, 'a').c_str());
  u = split(ports);
  ASSERT_EQ(u.lengths(), (std::vector<int>{146, 7})) << "and 146 per part";
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(u.pdus[i]->udh->sourceport, 1000);
    EXPECT_EQ(u.pdus[i]->udh->destport, 2000);
    EXPECT_EQ(u.pdus[i]->udh->concatseq, static_cast<int>(i) + 1);
    EXPECT_EQ(u.pdus[i]->udh->concatmax, 2);
    kyt::Vbuf bytes;
    udh_generate(u.pdus[i]->udh, bytes.get());
    EXPECT_EQ(bytes.len(), 12) << "ports and concatenation";
  }
  // Concatenation values belong in the units' own headers. An entry that carries them counts as a
  // part already and is not split, as the next case shows, so writing them back would change what
  // a second split of this entry does.
  EXPECT_EQ(ports->udh->concatmax, -1) << "the entry's own header is not changed";
  clear_units();

  // 200 characters are more than a unit normally holds, yet the length is not cut: an entry with
  // concatenation values passes through whole.
  QE *part = entry(std::string(200, 'a'), GSM);
  qe_option_addint(part, DORV_KEY_CONCATSMSREF, 7);
  qe_option_addint(part, DORV_KEY_CONCATSMSSEQ, 2);
  qe_option_addint(part, DORV_KEY_CONCATSMSMAX, 3);
  u = split(part);
  ASSERT_EQ(u.lengths(), std::vector<int>{200}) << "part 2 of 3 is not split further";
  EXPECT_EQ(u.pdus[0]->udh->concatref, 7);
  EXPECT_EQ(u.pdus[0]->udh->concatseq, 2);
  EXPECT_EQ(u.pdus[0]->udh->concatmax, 3);
}

// Long messages in a row get references n and n + 1; after 255 comes 0. Messages of one part
// take none.
TEST_F(Split, References) {
  // Returns the reference a message of this length was given, or -1 when it fitted one unit and
  // has no concatenation header.
  auto reference = [&](int length) {
    const Units u = split(entry(std::string(length, 'a'), GSM));
    const int ref = u.pdus.size() > 1 ? u.pdus[0]->udh->concatref : -1;
    clear_units();
    return ref;
  };
  // The counter's starting point is not known here, so the later values are checked relative to n.
  // The mask covers a start at 255, after which 0 is due.
  const int n = reference(161);
  EXPECT_EQ(reference(10), -1);
  EXPECT_EQ(reference(200), (n + 1) & 0xFF);
  int last = (n + 1) & 0xFF;
  // 300 tries are more than the 256 possible values, so a working counter must reach 255. The
  // limit keeps a broken one from looping for ever.
  for (int i = 0; i < 300 && last != 255; i++) last = reference(161);
  ASSERT_EQ(last, 255);
  EXPECT_EQ(reference(161), 0);
}

// Eight threads split at once: every message gets its own reference, and every truncation its
// own whole event line in the connector's file.
TEST_F(Split, ThreadsGetDistinctReferences) {
  // 400 characters need three parts; with LONGMESSAGE 2 they are cut to 306, so each message also
  // writes one truncation line.
  configure([](connectorconf_t *cf) { cf->longmessage = 2; });
  // 8 * 30 = 240 messages stay below the 256 references there are. With more than 256, references
  // would have to repeat and the check for distinct values would fail.
  constexpr int kThreads = 8, kEach = 30;
  // Sized before the threads start, so that each thread appends to its own inner vector and no
  // lock is needed.
  std::vector<std::vector<int>> refs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      connectorchild_t *mine = connector_createchild(c);
      for (int i = 0; i < kEach; i++) {
        QE *q = qe_create();
        qe_option_add(q, DORV_KEY_DESTADDR, "4587654321");
        qe_option_add(q, DORV_KEY_MESSAGE, std::string(400, 'a').c_str());
        qe_option_addint(q, DORV_KEY_CHARCODE, GSM);
        pbuf_t *array = qepdu_array_create();
        // A failed split is not reported in the thread; it shows after the join as a list shorter
        // than kEach.
        if (connector_split(mine, array, q, nullptr) == 0 && pbuf_size(array) == 2) {
          refs[t].push_back(static_cast<qepdu_t *>(pbuf_getat(array, 0))->udh->concatref);
        }
        pbuf_free(array);
        qe_free0(q);
      }
      connector_conf_unpin();
    });
  }
  for (std::thread &t : threads) t.join();
  std::set<int> all;
  for (const auto &r : refs) {
    EXPECT_EQ(r.size(), static_cast<size_t>(kEach));
    all.insert(r.begin(), r.end());
  }
  // A set drops duplicates, so two messages with the same reference would bring the size below
  // 240.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  const std::vector<std::string> lines = truncations();
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  for (const std::string &l : lines) {
    // The whole text is searched for within one line, so output mixed from two threads would not
    // match.
    EXPECT_NE(l.find("TRUNCATE ERR (info=\"0 Truncated\")"), std::string::npos) << l;
  }
}

// The body to send: delivery reports, WAP pushes, mails, MESSAGE_NOT_PERSISTED and the
// connector's conversion.
TEST_F(Split, Bodies) {
  configure([](connectorconf_t *cf) { cf->supported_output_encodings = kLatin1Only; });
  QE *dlr = entry("abc", LATIN1, DORV_MSGTYPE_DLR);
  Units u = split(dlr);
  ASSERT_EQ(u.rc, 0);
  EXPECT_EQ(u.body(0), "a") << "a report sends at most one byte";
  clear_units();

  // The connector allows Latin-1 only, yet the binary push keeps its code and bytes. The ports
  // 9200 and 2948 were not on the entry; the split supplies them, each only where the entry has
  // none, as the next case shows.
  QE *wap = entry("\x01\x06\x04"s, BIN, DORV_MSGTYPE_WAPPUSH);
  u = split(wap);
  ASSERT_EQ(u.rc, 0);
  EXPECT_EQ(u.body(0), "\x01\x06\x04"s) << "unchanged";
  EXPECT_EQ(u.pdus[0]->charcode, BIN);
  EXPECT_EQ(qe_option_getint(wap, DORV_KEY_CHARCODE, -1), BIN);
  ASSERT_NE(u.pdus[0]->udh, nullptr);
  EXPECT_EQ(u.pdus[0]->udh->sourceport, 9200);
  EXPECT_EQ(u.pdus[0]->udh->destport, 2948);
  clear_units();
  QE *ownports = entry("x", BIN, DORV_MSGTYPE_WAPPUSH);
  qe_option_addint(ownports, DORV_KEY_DESTPORT, 5000);
  u = split(ownports);
  EXPECT_EQ(u.pdus.at(0)->udh->destport, 5000) << "its own port stays";
  EXPECT_EQ(u.pdus.at(0)->udh->sourceport, 9200);
  clear_units();

  // A mail: the header names the charset, the body alone is sent, converted.
  QE *mail = entry("gr\xC3\xBC\xC3\x9F dich", LATIN1, DORV_MSGTYPE_EMAIL);
  // The entry claims Latin-1 but the mail header says UTF-8, and the header decides: C3 BC becomes
  // FC and C3 9F becomes DF.
  qe_option_add(mail, DORV_KEY_HEADER, "Subject: x\nContent-Type: text/plain; charset=utf-8\n");
  u = split(mail);
  ASSERT_EQ(u.rc, 0);
  EXPECT_EQ(u.body(0), "gr\xFC\xDF dich");
  EXPECT_EQ(u.pdus[0]->charcode, LATIN1);
  clear_units();
  QE *huge = entry(std::string(30001, 'm'), LATIN1, DORV_MSGTYPE_EMAIL);
  u = split(huge);
  EXPECT_EQ(u.rc, SPLIT_BAD_MAIL);
  EXPECT_EQ(u.event, CONNECTOR_EVENT_REJECT);
  // A refused mail yields no units at all, unlike SPLIT_TOO_LONG, which keeps those already made.
  EXPECT_TRUE(u.pdus.empty());
  clear_units();

  // The connector's conversion: UTF-8 text sent as Latin-1; MESSAGE_NOT_PERSISTED wins.
  QE *text = entry("ignored", LATIN1);
  qe_option_add(text, DORV_KEY_MESSAGE_NOT_PERSISTED, "caf\xC3\xA9");
  // The code is changed to UTF-8 to match the transient text, so that C3 A9 has to be converted to
  // E9. The ordinary MESSAGE stays on the entry and is passed over.
  qe_option_replaceint(text, DORV_KEY_CHARCODE, UTF8);
  u = split(text);
  ASSERT_EQ(u.rc, 0);
  EXPECT_EQ(u.body(0), "caf\xE9");
  EXPECT_EQ(u.pdus[0]->charcode, LATIN1);
  EXPECT_EQ(u.pdus[0]->flags, QEPDU_FLAG_NOT_PERSISTED);

  // A Latin-1 text GSM-7 cannot hold grows into UCS-2 only when the connector allows upgrades or
  // the text was not Latin-1 when received.
  configure([](connectorconf_t *cf) { cf->supported_output_encodings = kGsmOnly | kUcs2Only; });
  // An `original` of -1 means that the entry gets no ORIGINAL_CHARCODE at all, which counts here
  // as not received in Latin-1. The letter \xE2 is the one GSM-7 lacks.
  for (const auto &[original, upgrade, code] :
       {std::tuple{-1, false, UCS2}, {LATIN1, false, GSM}, {LATIN1, true, UCS2}}) {
    clear_units();
    // The flag stays on the connector between passes, so it is cleared first and then set only
    // where the case asks for it.
    connector_clearflags(c, 2, CONNECTOR_FLAG3_ENABLE_UCS2_UPGRADE);
    if (upgrade) connector_setflags(c, 2, CONNECTOR_FLAG3_ENABLE_UCS2_UPGRADE);
    QE *latin1 = entry("p\xE2t\xE9", LATIN1);
    if (original >= 0) qe_option_addint(latin1, DORV_KEY_ORIGINAL_CHARCODE, original);
    u = split(latin1);
    ASSERT_EQ(u.rc, 0);
    EXPECT_EQ(u.pdus[0]->charcode, code) << "original " << original << ", upgrade " << upgrade;
  }

  // A raw entry is one unit that carries the entry alone.
  clear_units();
  QE *raw = entry("raw", LATIN1, DORV_MSGTYPE_RAW);
  u = split(raw);
  ASSERT_EQ(u.pdus.size(), 1u);
  // Sequence number 0 sets this unit apart from ordinary ones, which count from 1. Its message is
  // empty, so the content has to be taken from the entry.
  EXPECT_EQ(u.pdus[0]->seqno, 0);
  EXPECT_EQ(u.pdus[0]->msg.len, 0u);
  EXPECT_EQ(u.pdus[0]->qe, raw);
}

// The report request goes with the first unit only.
TEST_F(Split, ReportRequest) {
  QE *q = entry(std::string(200, 'a'), GSM);
  qe_option_addint(q, DORV_KEY_DLR, 1);
  const Units u = split(q);
  ASSERT_EQ(u.pdus.size(), 2u);
  EXPECT_EQ(u.pdus[0]->dlr, 1);
  EXPECT_EQ(u.pdus[1]->dlr, 0);
  EXPECT_EQ(connector_split(cc, nullptr, q, nullptr), -1) << "no array";
}

// Splitting on receipt: one entry per part, ids cleared, each with its part's body, code and
// header; the last part is the entry itself.
TEST_F(Split, PreSplit) {
  // PBUF_NOFREE means the array does not own the entries: pbuf_clear() and pbuf_free() leave them
  // alive for `entries` to free.
  pbuf_t *qes = pbuf_create(4, 8, PBUF_NOFREE);
  kyt::Vbuf source("4512345678"), destination("4587654321");
  // Different letters on either side of the cut at 153 show which part an entry received.
  QE *q = entry(std::string(153, 'a') + std::string(10, 'b'), GSM);
  qe_set_id(q, 42, "42");
  EXPECT_EQ(connector_pre_split(cc, q, source.get(), destination.get(), qes, nullptr), 0);
  ASSERT_EQ(pbuf_size(qes), 1) << "without PRE_SPLIT the entry itself";
  EXPECT_EQ(pbuf_getat(qes, 0), q);
  EXPECT_EQ(qe_id_i(q), 42);
  pbuf_clear(qes);

  connector_setflags(c, 1, CONNECTOR_FLAG2_PRE_SPLIT);
  EXPECT_EQ(connector_pre_split(cc, q, source.get(), destination.get(), qes, nullptr), 0);
  ASSERT_EQ(pbuf_size(qes), 2);
  EXPECT_EQ(pbuf_getat(qes, 1), q) << "the last part is the entry itself";
  auto first = static_cast<QE *>(pbuf_getat(qes, 0));
  // The split created this entry, so the fixture has to be told to free it. The last part is `q`,
  // which entry() has already listed; adding it again would free it twice.
  entries.push_back(first);
  EXPECT_EQ(count("request became 2 qe's"), 1u);
  for (int i = 0; i < 2; i++) {
    QE *p = static_cast<QE *>(pbuf_getat(qes, i));
    // The id is cleared on `q` as well, although it was 42 before: once split, the entry stands
    // for one part and no longer for the whole message.
    EXPECT_EQ(qe_id_i(p), 0);
    EXPECT_STREQ(qe_id_s(p), "");
    EXPECT_STREQ(qe_option_get(p, DORV_KEY_DESTADDR), "4587654321");
    EXPECT_EQ(qe_option_getint(p, DORV_KEY_CHARCODE, -1), GSM);
    EXPECT_EQ(qe_option_getint(p, DORV_KEY_PDUSEQMAX, -1), 2);
    ASSERT_NE(p->udh, nullptr);
    EXPECT_EQ(p->udh->concatseq, i + 1);
    EXPECT_EQ(p->udh->concatmax, 2);
    EXPECT_EQ(p->udh->concatref, first->udh->concatref);
  }
  EXPECT_EQ(std::string(qe_option_get(first, DORV_KEY_MESSAGE)), std::string(153, 'a'));
  EXPECT_EQ(std::string(qe_option_get(q, DORV_KEY_MESSAGE)), std::string(10, 'b'));
  pbuf_clear(qes);

  // A text held only for sending stays so: each part gets its share there.
  QE *transient = entry("", GSM);
  // entry() always adds a MESSAGE, so it is removed to leave the transient text as the only body.
  qe_option_delete(transient, DORV_KEY_MESSAGE);
  qe_option_add(transient, DORV_KEY_MESSAGE_NOT_PERSISTED, std::string(200, 'c').c_str());
  EXPECT_EQ(connector_pre_split(cc, transient, source.get(), destination.get(), qes, nullptr), 0);
  ASSERT_EQ(pbuf_size(qes), 2);
  entries.push_back(static_cast<QE *>(pbuf_getat(qes, 0)));
  int total = 0;
  for (int i = 0; i < 2; i++) {
    int len = 0;
    qe_get_message(static_cast<QE *>(pbuf_getat(qes, i)), &len, nullptr);
    total += len;
  }
  // 200 characters are 153 and 47. Had each part kept the full text, the sum would be 400.
  EXPECT_EQ(total, 200) << "the parts, not the whole text twice";
  pbuf_clear(qes);

  // A split that fails leaves the array as it was.
  configure([](connectorconf_t *cf) {
    cf->supported_output_encodings = kGsmOnly;
    cf->longmode = REJECT;
  });
  int event = -1;
  // 700 characters exceed the 612 that four parts hold. REJECT keeps the finished units in
  // connector_split, but here none of them may appear in `qes`.
  QE *toolong = entry(std::string(700, 'a'), GSM);
  EXPECT_EQ(connector_pre_split(cc, toolong, source.get(), destination.get(), qes, &event),
            SPLIT_TOO_LONG);
  EXPECT_EQ(event, CONNECTOR_EVENT_REJECT);
  EXPECT_EQ(pbuf_size(qes), 0);
  pbuf_free(qes);
}

// qe_unpack as a table of connector flags and entries.
TEST_F(Split, Unpack) {
  // `flags0` and `flags2` go to connector_setflags() with index 0 and 1. `check` runs only when
  // the expected result is 0, so a row that expects a refusal can leave it null.
  struct Row {
    const char *why;
    int32_t flags0;
    int32_t flags2;
    std::string body;
    int rc;
    int status;
    std::function<void(const message_t *)> check;
    int msgtype = DORV_MSGTYPE_NORMAL;
  };
  auto keys = [](const message_t *m) {
    std::set<int> out;
    for (int i = 0; i < m->oh.noptions; i++) out.insert(m->oh.options[i]->key);
    return out;
  };
  // Each body is entered as UTF-8 while the connector sends Latin-1, so the text is converted in
  // every row; the five bytes of the first body become four.
  const std::vector<Row> rows = {
      {"the whole body, converted; client options copied, the message's own fields left out", 0, 0,
       "caf\xC3\xA9", 0, 0,
       [&](const message_t *m) {
         EXPECT_EQ(kyt::view(m->message), "caf\xE9");
         EXPECT_EQ(m->charcode, LATIN1);
         EXPECT_EQ(m->len, 4);
         EXPECT_EQ(m->pdus, nullptr);
         EXPECT_EQ(kyt::view(m->destaddr), "4587654321");
         EXPECT_EQ(kyt::view(m->keyword), "KW");
         EXPECT_EQ(m->protocolid, 64);
         EXPECT_EQ(m->msgclass, 2);
         EXPECT_EQ(m->dlr, 1);
         EXPECT_EQ(m->status, DORV_STATUS_QUEUED) << "the entry's STATUS";
         EXPECT_EQ(kyt::view(m->messageid_in), "in-7");
         EXPECT_STREQ(m->id, "77");
         EXPECT_EQ(m->destport, -1) << "ports only with UDHVIAOPTIONAL";
         const std::set<int> k = keys(m);
         EXPECT_TRUE(k.count(DORV_KEY_SERVICETYPE));
         for (int key : {DORV_KEY_SOURCEADDR, DORV_KEY_DESTADDR, DORV_KEY_CHARCODE, DORV_KEY_DLR,
                         DORV_KEY_KEYWORD, DORV_KEY_PROTOCOLID, DORV_KEY_PASSWORD,
                         DORV_KEY_SMPPOPTION, DORV_KEY_CUSTOM_OPTION, DORV_KEY_ID}) {
           EXPECT_FALSE(k.count(key)) << key;
         }
       }},
      {"custom options only with ALLOW_CUSTOM_OPTIONS_OUT", 0,
       CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT, "x", 0, 0,
       [&](const message_t *m) {
         EXPECT_TRUE(keys(m).count(DORV_KEY_SMPPOPTION));
         EXPECT_TRUE(keys(m).count(DORV_KEY_CUSTOM_OPTION));
       }},
      {"SPLIT: the units, code and request from the first", 0, CONNECTOR_FLAG2_SPLIT,
       std::string(200, 'a'), 0, 0,
       [&](const message_t *m) {
         ASSERT_NE(m->pdus, nullptr);
         EXPECT_EQ(pbuf_size(m->pdus), 2);
         EXPECT_EQ(m->charcode, LATIN1);
         EXPECT_EQ(m->dlr, 1);
         // With SPLIT the text is in the units and the message's own body stays empty; a sender
         // has to look at `pdus` first.
         EXPECT_EQ(m->message.len, 0u);
       }},
      {"REJECT_EMPTY refuses an empty body", CONNECTOR_FLAG_REJECT_EMPTY, 0, "", 2, 11, nullptr},
      {"an empty body is sent without REJECT_EMPTY", 0, 0, "", 0, 0,
       [&](const message_t *m) { EXPECT_EQ(m->len, 0); }},
      {"UDHVIAOPTIONAL: ports and concatenation values", CONNECTOR_FLAG_UDHVIAOPTIONAL, 0, "x", 0,
       0,
       [&](const message_t *m) {
         EXPECT_EQ(m->destport, 2000);
         EXPECT_EQ(m->sourceport, -1);
         // A value the entry does not have is reported as -1, not as 0.
         EXPECT_EQ(m->concatsmsref, -1);
       }},
      {"an MMS is not split, even with SPLIT", 0, CONNECTOR_FLAG2_SPLIT, std::string(200, 'a'), 0,
       0,
       [&](const message_t *m) {
         EXPECT_EQ(m->pdus, nullptr);
         EXPECT_EQ(m->len, 200);
         EXPECT_EQ(m->messagetype, DORV_MSGTYPE_MMS);
       },
       DORV_MSGTYPE_MMS},
  };
  for (const Row &r : rows) {
    configure([](connectorconf_t *cf) { cf->supported_output_encodings = kLatin1Only; });
    // Flags outlive a row, so those that a row may set are cleared before this row's own are
    // applied.
    connector_clearflags(c, 0, CONNECTOR_FLAG_REJECT_EMPTY | CONNECTOR_FLAG_UDHVIAOPTIONAL);
    connector_clearflags(c, 1, CONNECTOR_FLAG2_SPLIT | CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT);
    connector_setflags(c, 0, r.flags0);
    connector_setflags(c, 1, r.flags2);
    QE *q = entry(r.body, UTF8, r.msgtype);
    qe_set_id(q, 77, "77");
    qe_option_addint(q, DORV_KEY_DLR, 1);
    qe_option_add(q, DORV_KEY_KEYWORD, "KW");
    qe_option_addint(q, DORV_KEY_PROTOCOLID, 64);
    // The entry holds 6 and the message is expected to show 2, which is the value of the two
    // lowest bits of 6.
    qe_option_addint(q, DORV_KEY_MSGCLASS, 6);
    qe_option_add(q, DORV_KEY_MESSAGEIDIN, "in-7");
    qe_option_add(q, DORV_KEY_SERVICETYPE, "svc");
    qe_option_add(q, DORV_KEY_PASSWORD, "secret");
    qe_option_add(q, DORV_KEY_SMPPOPTION, "1400=ab");
    qe_option_add_custom(q, "X-Mine", 6, "v", 1);
    // The port also puts a header on the entry, so in the SPLIT row a part holds 146 characters;
    // 200 still make two units.
    qe_option_addint(q, DORV_KEY_DESTPORT, 2000);
    connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_WRITER);
    ct_update(ct);
    message_t *m = message_create();
    // Starting from -1 shows that qe_unpack writes the status on success too, where 0 is expected.
    int status = -1;
    EXPECT_EQ(qe_unpack(ct, q, m, &status), r.rc) << r.why;
    EXPECT_EQ(status, r.status) << r.why;
    if (r.rc == 0) {
      EXPECT_EQ(m->qe, q) << r.why;
      // The checks inside the lambdas do not name their row, so the trace adds it to their failure
      // messages.
      SCOPED_TRACE(r.why);
      if (r.check) r.check(m);
    }
    message_free(m);
    connectorthread_free(ct);
  }
  int status = 0;
  message_t *m = message_create();
  // Without an entry the call returns 2 with status 5, and it accepts a null thread in that case.
  EXPECT_EQ(qe_unpack(nullptr, nullptr, m, &status), 2);
  EXPECT_EQ(status, 5) << "no entry";
  message_free(m);
}

// The priority and protocol-id getters.
TEST_F(Split, Getters) {
  // The options pile up on one entry, each step adding a source that outranks those before it. For
  // the priority this is normal or high, then the entry's XPRIORITY, then the connector's forced
  // option.
  QE *q = qe_create();
  entries.push_back(q);
  EXPECT_EQ(connector_getpriovalue(cc, q, 10, 20), 10) << "normal";
  qe_option_replaceint(q, DORV_KEY_PRIORITY, DORV_PRIORITY_HIGH);
  EXPECT_EQ(connector_getpriovalue(cc, q, 10, 20), 20) << "high";
  EXPECT_EQ(connector_getpriovalue(nullptr, q, 10, 20), 20) << "no instance";
  qe_option_addint(q, DORV_KEY_XPRIORITY, 3);
  EXPECT_EQ(connector_getpriovalue(cc, q, 10, 20), 3) << "the entry's own protocol value";
  connector_foption_addint(c, DORV_KEY_PRIORITY, 0);
  // The forced value is 0 on purpose: it has to count as a real value and not as a missing option.
  EXPECT_EQ(connector_getpriovalue(cc, q, 10, 20), 0) << "forced";

  int len = -1;
  // The order for the protocol id is, from weakest to strongest: the argument 9, the connector's
  // default option 63, the entry's 65, the forced option 127.
  EXPECT_EQ(connector_getprotocolid(c, q, 9), 9) << "none: the default";
  EXPECT_EQ(connector_getprotocolid_string(c, q, &len), nullptr);
  // The length is set to 0 along with the null result, so a caller does not keep an old value;
  // here it was -1.
  EXPECT_EQ(len, 0);
  connector_option_add(c, DORV_KEY_PROTOCOLID, "63");
  EXPECT_EQ(connector_getprotocolid(c, q, 9), 63) << "the connector's default option";
  qe_option_addint(q, DORV_KEY_PROTOCOLID, 65);
  EXPECT_EQ(connector_getprotocolid(c, q, 9), 65) << "the entry's";
  EXPECT_STREQ(connector_getprotocolid_string(c, q, &len), "65");
  EXPECT_EQ(len, 2);
  connector_foption_add(c, DORV_KEY_PROTOCOLID, "127");
  EXPECT_EQ(connector_getprotocolid(c, q, 9), 127) << "forced";
  // The length pointer may be null when the caller wants only the text.
  EXPECT_STREQ(connector_getprotocolid_string(c, q, nullptr), "127");
}

}  // namespace
