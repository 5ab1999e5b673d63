// Message text conversion: the encoding chosen for each source code, mask and direction (outputs
// decoded by Python's codecs and by gammu's GSM decoder), the connector's forced text, mapping,
// substitutions, quoted reply, forced code and downgrade rules, the receiving and sending paths,
// the character code and the keyword of an entry.
#include "connector/connectortext.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectortype.h"
#include "connector/mapping.h"
#include "connector/sublist.h"
#include "foundation/charset.h"
#include "foundation/vbuf.h"
#include "foundation/xstring.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "support/connectorfixture.h"
#include "support/hextext.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using namespace std::string_literals;

constexpr int IN = MAPPINGTYPE_IN, OUT = MAPPINGTYPE_OUT;
// These numbers show up elsewhere as plain digits: the keys '1', '3', '4' and '32' of the decoding
// script stand for GSM, Latin-1, UCS2 and UTF8, and the log text checked below writes Latin-1 as
// 3. A change of the constants has to be followed there.
constexpr int GSM = CHARSET_GSM, BIN = CHARSET_8BIT, LATIN1 = CHARSET_LATIN1, UCS2 = CHARSET_UCS2,
              UTF8 = CHARSET_UTF8;

// UTF-8 text as UCS-2, for building sources.
std::string ucs2(const std::string &utf8) {
  vbuf_t *b = xstrcharset(utf8.data(), static_cast<int>(utf8.size()), UTF8, UCS2);
  // The length has to be given, since UCS-2 text is full of zero bytes: "abc" becomes the six
  // bytes 00 61 00 62 00 63, and a copy up to the first zero would be empty.
  std::string s(b->ptr, b->len);
  vbuf_destroy(b);
  return s;
}

// What one conversion gave: the code returned, which tells how the bytes are to be read, and the
// bytes themselves, zeros included.
struct Converted {
  int code;
  std::string bytes;
};

// Runs one conversion through connector_formatmessage2. Both `c` and `qe` may be null, which
// leaves the choice to the codes, the mask and the direction alone.
Converted convert(connector_t *c, QE *qe, const std::string &body, int from, int to, uint32_t mask,
                  int direction) {
  // The buffer starts with old content so that a conversion that appended instead of replacing
  // would show up as "stale" at the front of its bytes.
  kyt::Vbuf out("stale");
  const int code = connector_formatmessage2(c, qe, from, to, mask, direction, body.data(),
                                            static_cast<int>(body.size()), out.get());
  return {code, out.str()};
}

// Decodes each (code, bytes) with an independent decoder: Python's latin-1, utf-16-be and utf-8
// codecs, and gammu's decoder of a GSM 03.38 SMS-DELIVER whose septets the script packs. Returns
// the texts as UTF-8 ("<none>" for a code it cannot decode).
std::vector<std::string> decode_all(const std::vector<Converted> &outputs) {
  // The script reads lines of "code xhex" and answers one line for each. GSM bytes are packed
  // seven bits apiece, low bits first, behind a fixed header whose last byte is the number of
  // septets, not of bytes: "Hello" is 35 bits, so four full bytes and a fifth holding the last
  // three bits. Bytes that are invalid in their code raise an exception, which ends the script
  // with a non-zero status.
  const std::string script = R"(
import gammu, sys
def pack(septets):
    out, acc, bits = bytearray(), 0, 0
    for s in septets:
        acc |= (s & 0x7F) << bits
        bits += 7
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8
    if bits:
        out.append(acc & 0xFF)
    return bytes(out)
def gsm(b):
    pdu = bytes([0x00, 0x04, 0x01, 0x81, 0xF1, 0x00, 0x00, 0x42, 0x10, 0x10, 0, 0, 0, 0, len(b)])
    return gammu.DecodePDU(pdu + pack(b))['Text'].rstrip('\x00')
for line in sys.stdin:
    code, data = line.split()
    b = bytes.fromhex(data[1:])
    text = {'1': gsm, '3': lambda b: b.decode('latin-1'), '4': lambda b: b.decode('utf-16-be'),
            '32': lambda b: b.decode('utf-8')}.get(code, lambda b: None)(b)
    print('<none>' if text is None else 'x' + text.encode('utf-8').hex())
)";
  std::string input;
  for (const Converted &o : outputs) {
    // The "x" keeps the second field present when the output is empty; without it the script's
    // split() would find one field instead of two and fail.
    input += std::to_string(o.code) + " x" + kyt::test::hex_lower(o.bytes) + "\n";
  }
  const auto r = kyt::test::run_process({kyt::test::kDebianPython, "-c", script}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> texts;
  size_t pos = 0;
  while (pos < r.out.size()) {
    // If the last line has no newline, `eol` is npos: substr then stops at the end of the text,
    // and `pos` is set to the size so that the loop ends.
    const size_t eol = r.out.find('\n', pos);
    std::string line = r.out.substr(pos, eol - pos);
    pos = eol == std::string::npos ? r.out.size() : eol + 1;
    if (line == "<none>") {
      texts.push_back(line);
      continue;
    }
    std::string text;
    for (size_t i = 1; i + 1 < line.size(); i += 2) {
      text += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    }
    texts.push_back(text);
  }
  return texts;
}

// Fixture for the conversion tests: a queue entry, a scratch directory for mapping files and a way
// to make configured connectors. The entry lives through a whole test, so options added to it stay
// in force for the later conversions of that test.
class Text : public kyt::test::ConnectorFixture {
 protected:
  void TearDown() override {
    qe_free0(qe);
    // The general text code is set without naming a connector, so it would carry over into the
    // next test if it were not put back to 0.
    connector_set_default_charcode_text(0);
    ConnectorFixture::TearDown();
  }

  // A connector (c1, c2 ...) without the default mapping flags, whose configuration `configure`
  // fills.
  template <typename Fn>
  connector_t *connector(Fn configure) {
    // gtest builds a new fixture object for each test, so the counter starts again and the first
    // connector of a test is c1, the name the log checks look for.
    connector_t *c = make(("c" + std::to_string(++connectors_made)).c_str());
    connector_clearflags(c, 0, CONNECTOR_FLAG_NOUCS2MAPPING | CONNECTOR_FLAG_NOBINARYMAPPING);
    connectorconf_t *cf = connector_conf_begin(c);
    // The settings are made between begin and publish; `configure` gets the connector too, because
    // options are added through it rather than through `cf`.
    configure(c, cf);
    connector_conf_publish(c);
    return c;
  }

  mapping_t *mapping(const std::string &content) {
    // Each call overwrites the same file, so it is loaded at once and the result, not the path, is
    // what a caller keeps.
    kyt::test::write_file(dir.file("map"), content);
    return mapping_load(dir.file("map").c_str());
  }

  kyt::test::TempDir dir;
  QE *qe = qe_create();
  int connectors_made = 0;
};

// Every recode_keep_it rule and the choice of encodings, without a connector.
TEST_F(Text, EncodingChoice) {
  // Rows run without connector or entry, with the same source and wanted code. The mask is a sum
  // of the bits that rows below use alone: 0x01 GSM, 0x08 UTF8, 0x10 UTF16, 0x20 Latin-1. So 0x31
  // allows GSM, UTF16 and Latin-1, and 0x39 allows UTF8 as well.
  struct Row {
    std::string body;
    int from;
    uint32_t mask;
    int direction;
    // The code names the encoding chosen. Under 0x18 the shorter of UTF8 and UTF16 wins and a tie
    // goes to UTF8: "日本語" takes 9 bytes against 6, "hello ☺" 9 against 14, and "😀" 4 against 4.
    int code;
    std::string text;   // the output decoded, as UTF-8
    std::string bytes;  // the exact output, when it matters ("" not checked)
    const char *why;
  } rows[] = {
      // The examples that define the choice.
      {ucs2("Hello"), UCS2, 0x39, IN, UCS2, "Hello", "", "received UCS2 is kept: UTF16 allowed"},
      {ucs2("Hello"), UCS2, 0x31, OUT, GSM, "Hello", "Hello", "sent UCS2 is narrowed to GSM"},
      {"日本語", UTF8, 0x18, OUT, UCS2, "日本語", "", "UTF16 when shorter than UTF8"},
      {"hello ☺", UTF8, 0x18, OUT, UTF8, "hello ☺", "", "UTF8 when shorter"},
      {"😀", UTF8, 0x18, OUT, UTF8, "😀", "", "UTF8 when as long"},
      {"a€b", UTF8, 0x20, OUT, LATIN1, "a b", "a b", "Latin-1 only: a blank for the euro"},
      {"a€€b", UTF8, 0x20, OUT, LATIN1, "a b", "a b", "one blank for a run"},
      {"€ab", UTF8, 0x20, OUT, LATIN1, " ab", " ab", "a leading run too"},
      {"AB\x1b\x41"
       "CD",
       GSM, 0x18, OUT, UTF8, "AB", "AB", "an unknown GSM character ends it"},
      {"A\x80"
       "B",
       GSM, 0x08, OUT, UTF8, "AB", "AB", "a GSM byte with the top bit is skipped"},
      // recode_keep_it, rule by rule.
      {"\x00\xff"s, BIN, 0x108, OUT, BIN, "", "\x00\xff"s, "1: 8BIT with HEX is kept"},
      {"caf\xe9", LATIN1, 0x121, IN, GSM, "café", "caf\x05", "2: HEX converts even received text"},
      {"a\"b\\c\n\x01", LATIN1, 0x40, OUT, UTF8, "a\\\"b\\\\c\\n\\u0001", "",
       "2: UTF8 for JSON converts, escaped"},
      {"\x00\xff"s, BIN, 0x39, IN, BIN, "", "\x00\xff"s, "3: 8BIT is kept"},
      {"\x00\xff"s, BIN, 0x31, OUT, BIN, "", "\x00\xff"s, "3: on the way out too"},
      {"caf\xe9", LATIN1, 0x20, OUT, LATIN1, "café", "caf\xe9", "4: Latin-1 to Latin-1 only"},
      {"\x1b\x41", GSM, 0x01, OUT, GSM, "", "\x1b\x41", "4: GSM to GSM only, byte for byte"},
      {"caf\xe9", LATIN1, 0x31, OUT, GSM, "café", "caf\x05", "5: sent text is converted"},
      {"\x1b\x41Z", GSM, 0x39, IN, GSM, "", "\x1b\x41Z", "6: received GSM, GSM allowed"},
      {"caf\xe9", LATIN1, 0x39, IN, LATIN1, "café", "caf\xe9", "6: received Latin-1"},
      {ucs2("日本"), UCS2, 0x10, IN, UCS2, "日本", "", "6: received UCS2, UTF16 allowed"},
      {"日本", UTF8, 0x39, IN, UTF8, "日本", "日本", "6: received UTF8, UTF8 allowed"},
      {"caf\xe9", LATIN1, 0x19, IN, GSM, "café", "caf\x05", "6: Latin-1 without Latin-1 allowed"},
      {"abc", CHARSET_UNKNOWN, 0x39, IN, GSM, "abc", "abc", "6: an unknown code is converted"},
      {"xyz", -1, 0x39, IN, -1, "", "xyz", "6: a negative code is kept"},
      // The three GSM encodings all give GSM septets, one per byte.
      {"Hi €Ω", UTF8, 0x02, OUT, GSM, "Hi €Ω", "Hi \x1b\x65\x15", "GSM packed alone"},
      {"Hi €Ω", UTF8, 0x04, OUT, GSM, "Hi €Ω", "Hi \x1b\x65\x15", "GSM for CIMD2 alone"},
      {"Hello", LATIN1, 0x12, OUT, GSM, "Hello", "Hello", "a GSM modem sends GSM text as GSM"},
      {"日本", UTF8, 0x12, OUT, UCS2, "日本", "", "and the rest as UCS2"},
      {"日本x", UTF8, 0x02, OUT, GSM, " x", " x", "stripped GSM on a narrowed mask"},
      // The euro sign and the Greek capitals both ways.
      {"€Ω", UTF8, 0x01, OUT, GSM, "€Ω", "\x1b\x65\x15", "UTF8 to GSM"},
      {ucs2("€ΩΓ"), UCS2, 0x31, OUT, GSM, "€ΩΓ", "\x1b\x65\x15\x13", "UCS2 to GSM, not Latin-1"},
      {"\x1b\x65\x15", GSM, 0x08, OUT, UTF8, "€Ω", "€Ω", "GSM to UTF8"},
      {"\x1b\x65\x15", GSM, 0x10, OUT, UCS2, "€Ω", ucs2("€Ω"), "GSM to UCS2"},
      {"\x1b\x65\x15", GSM, 0x20, OUT, LATIN1, " ", " ", "GSM to Latin-1: one blank"},
      // Nothing to write in.
      {"abc", LATIN1, 0x80, OUT, CHARSET_UNKNOWN, "", "", "RAW alone: nothing produced"},
      {"abc", CHARSET_NUMERIC, 0x18, OUT, UTF8, "", "", "a code without characters reads none"},
  };
  std::vector<Converted> outputs;
  for (const Row &r : rows) {
    // The conversions are collected first so that a single Python process can decode them
    // together.
    outputs.push_back(convert(nullptr, nullptr, r.body, r.from, r.from, r.mask, r.direction));
  }
  const std::vector<std::string> decoded = decode_all(outputs);
  // The loop below pairs outputs and decoded texts by index, so a missing line has to stop the
  // test here.
  ASSERT_EQ(decoded.size(), outputs.size());
  for (size_t i = 0; i < std::size(rows); i++) {
    const Row &r = rows[i];
    SCOPED_TRACE(r.why);
    EXPECT_EQ(outputs[i].code, r.code);
    if (!r.bytes.empty()) {
      EXPECT_EQ(outputs[i].bytes, r.bytes);
    }
    if (!r.text.empty()) {
      EXPECT_EQ(decoded[i], r.text);
    }
  }
  // Where kept and converted bytes look alike, the rule itself.
  EXPECT_EQ(recode_keep_it(LATIN1, 0x20, OUT), 1);
  // One more allowed encoding, GSM, is enough to have sent Latin-1 converted, since it is then no
  // longer the only choice.
  EXPECT_EQ(recode_keep_it(LATIN1, 0x21, OUT), 0);
  EXPECT_EQ(recode_keep_it(UCS2, 0x10, IN), 1);
  // Unlike Latin-1 or GSM alone, sent UCS2 goes through the conversion even when UTF16 is the only
  // encoding allowed; the bytes come out the same, so only this call tells the two apart.
  EXPECT_EQ(recode_keep_it(UCS2, 0x10, OUT), 0);
  // recode appends; formatmessage2 empties first.
  kyt::Vbuf out("head:");
  EXPECT_EQ(recode("ab", 2, LATIN1, out.get(), 0x20), LATIN1);
  EXPECT_EQ(out.str(), "head:ab");
  // An empty mask allows no encoding: the code is unknown and what the buffer already held is left
  // as it was.
  EXPECT_EQ(recode("ab", 2, LATIN1, out.get(), 0), CHARSET_UNKNOWN);
  EXPECT_EQ(out.str(), "head:ab");
}

TEST_F(Text, MappingAndSubstitutionsStopForUnicodeAndBinary) {
  connector_t *c = connector([this](connector_t *, connectorconf_t *cf) {
    // Both blocks map byte 61 to 62, "a" to "b". With the substitution below, "aaa" becomes "bbb"
    // and then "ccc"; in the opposite order the substitution would find no "b" and the result
    // would be "bbb".
    cf->mapping = mapping("IN <\n61 62\n>\nOUT <\n61 62\n>\n");
    sublist_append(&cf->regexp_message, "s/b/c/g", -1);
    // Under the mask 0x31 used below, sent "aaa" would come out as GSM, so a Latin-1 result shows
    // that the forced code was applied, and a GSM result that the conversion stopped before it.
    cf->force_charcode = LATIN1;
  });
  struct Row {
    int32_t flags;
    std::string body;
    int from;
    int direction;
    int code;
    std::string bytes;
    const char *why;
  } rows[] = {
      {0, "aaa", LATIN1, OUT, LATIN1, "ccc", "mapping, then substitutions, then the forced code"},
      {0, "aaa", LATIN1, IN, LATIN1, "ccc", "the IN block on received text; no forced code"},
      {CONNECTOR_FLAG_NOUCS2MAPPING, ucs2("aaa"), UCS2, OUT, GSM, "aaa",
       "NOUCS2MAPPING: UCS2 is converted, then stops: not mapped, no forced code"},
      {CONNECTOR_FLAG_NOUCS2MAPPING, "aaa", UTF8, OUT, GSM, "aaa", "and so does UTF8"},
      {CONNECTOR_FLAG_NOUCS2MAPPING, "aaa", LATIN1, OUT, LATIN1, "ccc", "Latin-1 goes on"},
      {0, ucs2("aaa"), UCS2, OUT, LATIN1, "ccc", "without it, UCS2 is mapped as well"},
      {CONNECTOR_FLAG_NOBINARYMAPPING, "aaa", BIN, OUT, BIN, "aaa", "NOBINARYMAPPING: 8BIT stops"},
      {0, "aaa", BIN, OUT, LATIN1, "ccc", "without it, 8BIT is mapped"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    // The rows share one connector and its flags persist, so both are cleared before a row sets
    // its own.
    connector_clearflags(c, 0, CONNECTOR_FLAG_NOUCS2MAPPING | CONNECTOR_FLAG_NOBINARYMAPPING);
    connector_setflags(c, 0, r.flags);
    const Converted got = convert(c, qe, r.body, r.from, r.from, 0x31, r.direction);
    EXPECT_EQ(got.code, r.code);
    EXPECT_EQ(got.bytes, r.bytes);
  }
  EXPECT_GE(count("c1 overriding with FORCE_CHARCODE 3"), 1u);
}

TEST_F(Text, ForcedMessageQuotedReplyAndForcedCode) {
  connector_t *plain = connector([](connector_t *, connectorconf_t *) {});
  connector_t *forced = connector([](connector_t *c, connectorconf_t *) {
    connector_foption_add(c, DORV_KEY_MESSAGE, "fixed text");
  });
  connector_t *separator = connector([](connector_t *c, connectorconf_t *) {
    // The separator is written in Latin-1 and is converted along with the text, which is why its
    // byte e9 is expected as 05 in the GSM output below. The line breaks around it are added by
    // the conversion.
    connector_option_add(c, DORV_KEY_QUOTEDREPLY_SEPARATOR, "=== \xe9 ===");
  });
  // A forced text replaces the body and takes the wanted code.
  Converted got = convert(forced, qe, "body", LATIN1, GSM, 0x31, OUT);
  EXPECT_EQ(got.code, GSM);
  EXPECT_EQ(got.bytes, "fixed text");

  // From here on the entry carries a quoted reply, so the conversions that are given `qe` may
  // append it.
  qe_option_add(qe, DORV_KEY_QUOTEDREPLY, "Orig");
  const std::string banner = "\n\n--- Original message below ---\n";
  got = convert(plain, qe, "Reply", LATIN1, LATIN1, 0x31, OUT);
  EXPECT_EQ(got.code, GSM);
  EXPECT_EQ(got.bytes, "Reply" + banner + "Orig");
  got = convert(separator, qe, "Reply", LATIN1, LATIN1, 0x31, OUT);
  EXPECT_EQ(got.bytes, "Reply\n\n=== \x05 ===\nOrig");  // é in GSM
  got = convert(plain, qe, "Reply", LATIN1, LATIN1, 0x31, IN);
  EXPECT_EQ(got.bytes, "Reply") << "no quoted reply on received text";
  // The encoding chosen holds the quoted text as well: not a GSM body with UCS2 appended.
  qe_option_replace(qe, DORV_KEY_QUOTEDREPLY, "日本");
  got = convert(plain, qe, "Reply", LATIN1, LATIN1, 0x31, OUT);
  EXPECT_EQ(got.code, UCS2);
  EXPECT_EQ(got.bytes, ucs2("Reply" + banner + "日本"));
  // A body kept as it is gets the quoted text in its own code.
  got = convert(plain, qe, "Reply", LATIN1, LATIN1, 0x20, OUT);
  EXPECT_EQ(got.code, LATIN1);
  // Latin-1 has neither of the two characters of "日本", and a run of such characters becomes one
  // blank, so the quoted text shrinks to a single space.
  EXPECT_EQ(got.bytes, "Reply" + banner + " ");
  // NOUCS2MAPPING stops before the quoted reply.
  connector_setflags(plain, 0, CONNECTOR_FLAG_NOUCS2MAPPING);
  got = convert(plain, qe, ucs2("Reply"), UCS2, UCS2, 0x10, OUT);
  EXPECT_EQ(got.bytes, ucs2("Reply"));

  // FORCE_CHARCODE names the code of what is sent, not of what is received.
  connector_t *code = connector([](connector_t *, connectorconf_t *cf) { cf->force_charcode = 2; });
  // No entry is passed, which keeps the quoted reply still held by `qe` out of the result. Sent
  // "abc" would be GSM under 0x31, but the forced 2 is returned as 8BIT; received "abc" keeps its
  // Latin-1.
  EXPECT_EQ(convert(code, nullptr, "abc", LATIN1, LATIN1, 0x31, OUT).code, BIN);
  EXPECT_EQ(convert(code, nullptr, "abc", LATIN1, LATIN1, 0x39, IN).code, LATIN1);
}

TEST_F(Text, DisabledDowngradeKeepsUnicode) {
  connector_t *c = connector([](connector_t *, connectorconf_t *) {});
  // The second argument picks the set of flags: CONNECTOR_FLAG_ values go with 0 and
  // CONNECTOR_FLAG2_ values with 1. A value used with the wrong index would change an unrelated
  // flag.
  connector_setflags(c, 1, CONNECTOR_FLAG2_DISABLE_UCS2_DOWNGRADE);
  struct Row {
    std::string body;
    // `original` is the code the text arrived in, -1 when the entry does not record one; then
    // `from` decides. Where it is given it wins: Latin-1 text that arrived as UCS2 is sent as UCS2
    // again.
    int from, original;
    uint32_t mask;
    int code;
    const char *why;
  } rows[] = {
      {ucs2("abc"), UCS2, -1, 0x31, UCS2, "UCS2 stays UCS2: only UTF16 is left"},
      {ucs2("abc"), UCS2, -1, 0x39, UCS2, "UTF8 is dropped while UTF16 is allowed"},
      {ucs2("abc"), UCS2, -1, 0x29, UTF8, "UTF8 when UTF16 is not allowed"},
      {"abc", UTF8, -1, 0x39, UTF8, "UTF8 stays UTF8: UTF16 is dropped"},
      {"日本語", UTF8, -1, 0x39, UTF8, "even where UTF16 would be shorter"},
      {"abc", LATIN1, UCS2, 0x31, UCS2, "the original code decides"},
      {"abc", LATIN1, -1, 0x31, GSM, "text that did not arrive as Unicode is narrowed"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    // The entry is shared by the rows, so the original code of an earlier row must go before the
    // next is tried.
    qe_option_delete(qe, DORV_KEY_ORIGINAL_CHARCODE);
    if (r.original >= 0) qe_option_addint(qe, DORV_KEY_ORIGINAL_CHARCODE, r.original);
    EXPECT_EQ(convert(c, qe, r.body, r.from, r.from, r.mask, OUT).code, r.code);
  }
  EXPECT_GE(count("c1 restricting original unicode to to one of 0x10"), 1u);
  connector_clearflags(c, 1, CONNECTOR_FLAG2_DISABLE_UCS2_DOWNGRADE);
  // The same text and mask as in the first row now give GSM, so it was the flag that kept the
  // Unicode.
  EXPECT_EQ(convert(c, qe, ucs2("abc"), UCS2, UCS2, 0x31, OUT).code, GSM);
}

TEST_F(Text, PathologicalSubstitutionLeavesTheText) {
  connector_t *c = connector([](connector_t *, connectorconf_t *cf) {
    // The nested repeat can split 40 letters "a" in up to 2^39 ways, and the "b" after them makes
    // each attempt at "$" fail. PCRE2 gives up at its match limit, error -47, instead of searching
    // on.
    sublist_append(&cf->regexp_message, "s/(a+)+$/X/", -1);
    sublist_append(&cf->regexp_message, "s/b/c/", -1);
  });
  // The closing "b" serves twice: it makes the first command fail and gives the second something
  // to change.
  const std::string body = std::string(40, 'a') + "b";
  const Converted got = convert(c, qe, body, LATIN1, LATIN1, 0x20, OUT);
  EXPECT_EQ(got.bytes, std::string(40, 'a') + "c") << "the first command gave up, the next ran";
  EXPECT_GE(count("pcre2_substitute returned -47"), 1u);
}

TEST_F(Text, ReceivingAndSending) {
  connector_t *c = connector([this](connector_t *, connectorconf_t *cf) {
    cf->mapping = mapping("IN <\n61 62\n>\n");
    cf->supported_output_encodings = 0x31;
  });
  connector_setflags(c, 0, CONNECTOR_FLAG_NOUCS2MAPPING);
  connectorchild_t *cc = connector_createchild(c);
  struct Row {
    // -1 in `qecode` means the entry has no code, INT32_MIN that a default of the connector is not
    // set, and 0 that there is no general text code. The entry's own code is used first, then the
    // incoming default, the soft default and the general code.
    int qecode, in_default, soft, global;
    std::string body;
    int code;
    std::string stored;
    const char *why;
  } rows[] = {
      {-1, INT32_MIN, INT32_MIN, 0, "abc", GSM, "bbc", "no code: read as bytes, stored as GSM"},
      {-1, INT32_MIN, LATIN1, 0, "caf\xe9", LATIN1, "cbf\xe9", "the soft default reads it"},
      {-1, GSM, LATIN1, 0, "caf\x05", GSM, "cbf\x05", "the incoming default comes first"},
      {UCS2, INT32_MIN, INT32_MIN, 0, ucs2("a"), UCS2, ucs2("a"), "UCS2 is kept, not mapped"},
      {-1, INT32_MIN, INT32_MIN, LATIN1, "caf\xe9", GSM, "cbf\x05",
       "the general text code does not stop narrowing"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    // The published configuration is changed in place, so the mapping and the output encodings set
    // above stay in force from row to row.
    connectorconf_t *cf = const_cast<connectorconf_t *>(connector_conf(c));
    cf->default_charcode_text_in = r.in_default;
    cf->default_charcode_text_in_soft = r.soft;
    connector_set_default_charcode_text(r.global);
    QE *in = qe_create();
    if (r.qecode >= 0) qe_option_addint(in, DORV_KEY_CHARCODE, r.qecode);
    // The body may be the entry's own message.
    qe_option_add2(in, DORV_KEY_MESSAGE, r.body.data(), static_cast<int>(r.body.size()));
    int len = 0;
    const char *own = qe_get_message(in, &len, nullptr);
    // The call returns the length of the text it stored. Here its input is the very message it
    // replaces, so it must be done with the old bytes before it drops them.
    EXPECT_EQ(connector_formatmessage_in(cc, in, own, len), static_cast<int>(r.stored.size()));
    EXPECT_EQ(qe_option_getint(in, DORV_KEY_CHARCODE, -1), r.code);
    // The message has been replaced, so the earlier pointer and length must not be used any more
    // and both are fetched again.
    own = qe_get_message(in, &len, nullptr);
    EXPECT_EQ(std::string(own, static_cast<size_t>(len)), r.stored);
    qe_free0(in);
  }
  EXPECT_EQ(count("(c1,0) interpreting input as 3 (ISO-8859-1)"), 1u);
  // The last row left Latin-1 as the general code; the check further down that an entry without a
  // code gives 0 needs it cleared.
  connector_set_default_charcode_text(0);

  // Sending: the connector's encodings; without an instance the text goes as it is.
  qe_option_add(qe, DORV_KEY_MESSAGE, "caf\xe9");
  kyt::StackVbuf<64> out;
  int produced = -1;
  // No mask is passed here: the connector's supported_output_encodings, 0x31, take its place, and
  // the Latin-1 text is narrowed to GSM.
  connector_formatmessage_out(cc, qe, LATIN1, &produced, out.get());
  EXPECT_EQ(produced, GSM);
  EXPECT_EQ(out.str(), "caf\x05");
  connector_formatmessage_out(nullptr, qe, LATIN1, &produced, out.get());
  EXPECT_EQ(produced, LATIN1);
  EXPECT_EQ(out.str(), "caf\xe9");
  // The entry still holds its ordinary message "caf\xe9"; when both are present, the one that is
  // not persisted is sent.
  qe_option_add(qe, DORV_KEY_MESSAGE_NOT_PERSISTED, "x");
  connector_formatmessage_out(cc, qe, LATIN1, &produced, out.get());
  EXPECT_EQ(out.str(), "x");

  // Three steps of the lookup in turn: 0 when nothing is set, then the general text code, then the
  // entry's own code, which overrides the general one.
  EXPECT_EQ(connector_getcharcode(c, qe), 0);
  connector_set_default_charcode_text(GSM);
  EXPECT_EQ(connector_getcharcode(c, qe), GSM);
  qe_option_addint(qe, DORV_KEY_CHARCODE, UCS2);
  EXPECT_EQ(connector_getcharcode(c, qe), UCS2);
}

TEST_F(Text, Keyword) {
  connector_t *c = connector([this](connector_t *, connectorconf_t *cf) {
    // The mapping turns 49 into 4A, "I" into "J". "info" becomes "INFO" by the substitution and
    // then "JNFO"; mapped first, the small "i" would not match and the result would be "INFO".
    cf->mapping = mapping("OUT <\n49 4A\n>\n");
    sublist_append(&cf->regexp_keyword, "s/^info$/INFO/i", -1);
  });
  // Starting at -1 shows that the length is written, as 0, even when the entry has no keyword and
  // null is returned.
  int len = -1;
  EXPECT_EQ(connector_getkeyword(c, qe, &len), nullptr);
  EXPECT_EQ(len, 0);
  qe_option_add(qe, DORV_KEY_KEYWORD, "info");
  char *kw = connector_getkeyword(c, qe, &len);
  EXPECT_STREQ(kw, "JNFO") << "substitutions, then the outgoing mapping";
  EXPECT_EQ(len, 4);
  // The keyword returned belongs to the caller, who has to release it with ovk_free.
  ovk_free(kw);
  // Without a connector there is nothing to substitute or map, so the keyword comes back as
  // stored; the length may be left out by passing null.
  kw = connector_getkeyword(nullptr, qe, nullptr);
  EXPECT_STREQ(kw, "info");
  ovk_free(kw);
}

}  // namespace
