/*
 * Exercises the reading, writing, measuring and copying of user data headers through hex strings,
 * so that each case can be read byte by byte. The helpers turn hex into bytes for udh_parse and
 * turn the output of udh_generate back into upper-case hex. Table rows compare the parsed numbers
 * and the bytes written again, while separate steps cover ownership, the size limit and the CDMA
 * port form. The last test checks the concatenation element in both directions against Gammu run
 * in a Python process. In the tables -1 stands for a number that is not set.
 */
#include "message/udh.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/vbuf.h"
#include "support/loopback.h"
#include "support/process.h"

namespace {

// Takes two digits at a time, so "2A" gives the byte 42. An odd last digit is dropped, and writing
// the bound as i + 1 keeps an empty string from wrapping the unsigned size.
std::string bytes(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string hex(const std::string &b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte such as 0xF0 held in a signed char would be negative and
  // index before the digits. Here it gives indexes 15 and 0.
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string generated(const udh_t *udh) {
  kyt::Vbuf out;
  udh_generate(udh, out.get());
  return hex(out.str());
}

// The caller frees the result, which is null when the header is refused. The byte string ends with
// this call, so the result must not point into it. A negative maxlen means the real size, which
// leaves 0 usable as a limit of its own.
udh_t *parse(const std::string &hexbytes, int *consumed = nullptr, int maxlen = -1) {
  const std::string b = bytes(hexbytes);
  int dummy;
  return udh_parse(nullptr, b.data(), consumed ? consumed : &dummy,
                   maxlen < 0 ? static_cast<int>(b.size()) : maxlen);
}

TEST(Udh, ParsesAndGeneratesAgain) {
  struct {
    const char *in;
    // A tag of 4 goes with 8-bit ports; 5 goes with 16-bit ports and is also what a header without
    // ports leaves. The destination comes first on the wire: 0B84 23F0 reads as 2948, then 9200.
    int ref, max, seq, tag, dst, src;
    const char *out;  // generated from the parsed form
    const char *why;
  } table[] = {
      {"050003"
       "2A0201",
       42, 2, 1, 5, -1, -1, "0500032A0201", "8-bit concatenation"},
      {"060804"
       "012C0302",
       300, 3, 2, 5, -1, -1, "060804012C0302", "16-bit reference"},
      {"0605040B8423F0", -1, -1, -1, 5, 2948, 9200, "0605040B8423F0", "16-bit ports (WAP push)"},
      {"0404021704", -1, -1, -1, 4, 23, 4, "0404021704", "8-bit ports"},
      {"0B"
       "00032A0302"
       "05040B8423F0",
       42, 3, 2, 5, 2948, 9200, "0B05040B8423F000032A0302",
       "ports are written before concatenation, whatever the order received"},
      {"00", -1, -1, -1, 5, -1, -1, "", "an empty header"},
      {"0B"
       "0A0400010203"
       "0A03040506",
       -1, -1, -1, 5, -1, -1, "0B0A04000102030A03040506",
       "repeatable raw elements (text formatting) are both kept"},
      {"08"
       "700101"
       "7003020304",
       -1, -1, -1, 5, -1, -1, "057003020304", "a non-repeatable element replaces the earlier one"},
      {"0B"
       "240101"
       "250102"
       "0003010101",
       1, 1, 1, 5, -1, -1, "",
       "shift tables are not written; one part gets no concatenation element"},
      {"0500030F0303", 15, 3, 3, 5, -1, -1, "0500030F0303", "the last part"},
  };
  for (const auto &row : table) {
    SCOPED_TRACE(row.why);
    // Starts at a value no row expects, so a parser that forgets to set it is noticed.
    int consumed = -1;
    udh_t *u = parse(row.in, &consumed);
    ASSERT_NE(u, nullptr);
    // The count includes the length octet: 0500032A0201 announces 5 bytes and consumes 6.
    EXPECT_EQ(consumed, static_cast<int>(bytes(row.in).size()));
    EXPECT_EQ(u->concatref, row.ref);
    EXPECT_EQ(u->concatmax, row.max);
    EXPECT_EQ(u->concatseq, row.seq);
    EXPECT_EQ(u->port_tag, row.tag);
    EXPECT_EQ(u->destport, row.dst);
    EXPECT_EQ(u->sourceport, row.src);
    EXPECT_EQ(generated(u), row.out);
    // Two digits make one byte, so 12 digits mean a length of 6. A header with nothing to write
    // has length 0, without even a length octet.
    EXPECT_EQ(udh_length(u), static_cast<int>(std::string(row.out).size() / 2));
    udh_free(u);
  }

  // The table has no columns for the shift tables, so its header carrying them is parsed once more
  // to look at both numbers.
  udh_t *u = parse(
      "0B"
      "240101"
      "250102"
      "0003010101");
  EXPECT_EQ(u->shift_table, 1);
  EXPECT_EQ(u->locking_table, 2);
  udh_free(u);
}

TEST(Udh, RefusesMalformedHeaders) {
  struct {
    const char *in;
    int maxlen;  // -1: the bytes given
    const char *why;
  } table[] = {
      {"0600032A0201", -1, "length octet larger than the bytes there"},
      {"0500032A0201", 5, "header does not fit maxlen"},
      {"05700501020304", -1, "element runs past the header"},
      {"0500032A0203", -1, "part number above the part count"},
      {"06000401020304", -1, "identifier 0 with length 4"},
      {"050803012C03", -1, "identifier 8 with length 3"},
      {"0404030102", -1, "8-bit ports of length 3"},
      {"03240200", -1, "shift table of length 2"},
      {"0100", -1, "a lone identifier without length"},
      {"0470010102", -1, "a byte left over after the last element"},
      {"", 0, "no bytes"},
  };
  for (const auto &row : table) {
    SCOPED_TRACE(row.why);
    int consumed = -1;
    udh_t *u = parse(row.in, &consumed, row.maxlen);
    // A mere expectation lets the other rows run after a failure; the free below then releases a
    // header that was accepted by mistake.
    EXPECT_EQ(u, nullptr);
    EXPECT_EQ(consumed, 0);
    udh_free(u);
  }

  // A structure handed in is freed on failure (ASan would report a leak otherwise) and reused on
  // success: its raw elements go, its numbers stay until an element overwrites them.
  udh_t *old = udh_create(0);
  old->destport = 80;
  const std::string bad = bytes("0600032A0201");
  int consumed = 0;
  EXPECT_EQ(udh_parse(old, bad.data(), &consumed, static_cast<int>(bad.size())), nullptr);
  // A second structure is needed because the failed parse has already freed the first one, which
  // must not be touched again.
  udh_t *kept = udh_create(0);
  kept->destport = 80;
  const std::string raw = bytes("03700100");
  kept = udh_parse(kept, raw.data(), &consumed, static_cast<int>(raw.size()));
  const std::string concat = bytes("0500032A0201");
  // The limit of 6 is exactly the length octet plus its 5 bytes. The same pointer must come back,
  // now without the raw element 0x70 of the parse before.
  ASSERT_EQ(udh_parse(kept, concat.data(), &consumed, 6), kept);
  EXPECT_EQ(kept->destport, 80);
  EXPECT_EQ(kept->concatref, 42);
  EXPECT_EQ(pbuf_size(kept->fields), 0);
  EXPECT_EQ(udh_parse(nullptr, nullptr, &consumed, 5), nullptr);
  udh_free(kept);
}

TEST(Udh, GeneratesFromFields) {
  // Each row sets the numbers directly, which allows combinations that parsing would not produce,
  // such as tag 4 with port 300. That port becomes 012C, and the unset or zero source still takes
  // its place after it.
  struct {
    int ref, max, seq, tag, dst, src, flags;
    const char *out;
    const char *why;
  } table[] = {
      {-1, -1, -1, 4, 300, 0, 0,
       "0605040"
       "12C0000",
       "a port above 255 forces the 16-bit form"},
      {-1, -1, -1, 4, 80, -1, 0, "0404025000", "an unset source port counts as 0"},
      {-1, -1, -1, 5, 80, 81, 0, "06050400500051", "port_tag 5"},
      {-1, -1, -1, 4, -1, 81, 0, "", "no destination port, no ports"},
      {300, 3, 2, 5, -1, -1, 0, "060804012C0302", "a reference above 255"},
      {7, 1, 1, 5, -1, -1, 0, "", "one part"},
      {7, 1, 1, 5, -1, -1, UDH_FLAG_FORCE_CONCAT, "050003070101", "one part, flag set"},
      {7, -1, -1, 5, -1, -1, UDH_FLAG_FORCE_CONCAT, "050003070101",
       "flag set, a reference alone: the one part there is, never 255 of 255"},
      {300, -1, -1, 5, -1, -1, UDH_FLAG_FORCE_CONCAT, "060804012C0101",
       "the same with a 16-bit reference"},
      {7, 3, -1, 5, -1, -1, 0, "050003070301", "a part number never set counts as the first"},
      {-1, 3, 1, 5, -1, -1, 0, "", "no reference"},
  };
  for (const auto &row : table) {
    SCOPED_TRACE(row.why);
    udh_t *u = udh_create(row.flags);
    u->concatref = row.ref;
    u->concatmax = row.max;
    u->concatseq = row.seq;
    u->port_tag = row.tag;
    u->destport = row.dst;
    u->sourceport = row.src;
    EXPECT_EQ(generated(u), row.out);
    // Old content shows that the hex form replaces the buffer and does not append to it.
    kyt::Vbuf h("stale");
    // The return value counts hex digits, not bytes: 0404025000 gives 10.
    EXPECT_EQ(udh_generatehex(u, h.get()), static_cast<int>(std::string(row.out).size()));
    EXPECT_EQ(h.str(), row.out);
    udh_free(u);
  }
  kyt::Vbuf out("stale");
  udh_generate(nullptr, out.get());  // the buffer's content is replaced, here by nothing
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(udh_length(nullptr), 0);
}

TEST(Udh, HeaderStaysWithin255Bytes) {
  udh_t *u = udh_create(0);
  u->concatref = 1;
  u->concatmax = 2;
  u->concatseq = 1;
  // The list gets a function that frees its elements, so udh_free at the end releases the appended
  // fields too.
  u->fields = pbuf_create(4, 0, [](void *f) { udhfield_free(static_cast<udhfield_t *>(f)); });
  const std::string big(240, 'x');
  pbuf_append(u->fields, udhfield_create(0x70, big.data(), 240));  // 5 + 242 = 247 bytes
  pbuf_append(u->fields, udhfield_create(0x71, big.data(), 7));    // 256 bytes: left out
  pbuf_append(u->fields, udhfield_create(0x72, big.data(), 6));    // 255 bytes: fits
  kyt::Vbuf out;
  // The limit lies well above 256, so it is the header's own bound that drops a field, not a full
  // buffer.
  vbuf_setmaxlen(out.get(), 1000);
  udh_generate(u, out.get());
  // One length octet plus 255 bytes. The field that did not fit is skipped, yet the smaller one
  // after it is still written.
  ASSERT_EQ(out.len(), 256);
  EXPECT_EQ(static_cast<unsigned char>(out.data()[0]), 255);
  EXPECT_EQ(out.get()->maxlen, 1000u);  // the caller's limit is left as it was
  udh_t *back = udh_parse(nullptr, out.data(), nullptr, out.len());  // and it parses
  ASSERT_NE(back, nullptr);
  // Only 0x70 and 0x72 come back as raw fields; the concatenation element is held in the three
  // numbers instead.
  EXPECT_EQ(pbuf_size(back->fields), 2);
  udh_t *copy = udh_duplicate(back);
  EXPECT_EQ(generated(copy), hex(out.str()));
  udh_free(copy);
  udh_free(back);
  udh_free(u);
}

TEST(Udh, CdmaPortHeader) {
  udh_t *u = udh_create(0);
  u->sourceport = 1;
  u->destport = 2;
  kyt::Vbuf out;
  udh_generate_cdma(u, out.get());
  // Source port first, then destination, two bytes each and no length octet, unlike the header in
  // the other tests.
  EXPECT_EQ(hex(out.str()), "00010002");
  EXPECT_EQ(u->concatmax, 1);  // unset part numbers become 1
  EXPECT_EQ(u->concatseq, 1);
  u->concatseq = 2;
  udh_generate_cdma(u, out.get());
  EXPECT_EQ(out.str(), "");  // only the first part carries it
  u->sourceport = u->destport = -1;
  u->concatseq = 1;
  udh_generate_cdma(u, out.get());
  EXPECT_EQ(out.str(), "");

  // Two ports, 2948 and 2949, followed by one byte of text that must stay unconsumed, hence 4 of
  // 5.
  const std::string b = bytes("0B840B85FF");
  int consumed = -1;
  ASSERT_EQ(udh_parse_cdma(u, b.data(), &consumed, 5, 1), u);
  EXPECT_EQ(consumed, 4);
  EXPECT_EQ(u->sourceport, 2948);
  EXPECT_EQ(u->destport, 2949);
  // For a later part the same bytes are all text: nothing is consumed, and the source port reset
  // here stays unset.
  u->concatseq = 2;
  u->sourceport = -1;
  ASSERT_EQ(udh_parse_cdma(u, b.data(), &consumed, 5, 1), u);
  EXPECT_EQ(consumed, 0);
  EXPECT_EQ(u->sourceport, -1);
  // Three bytes cannot hold two ports. The part number is still 2, so the length is checked even
  // where no ports would be read.
  EXPECT_EQ(udh_parse_cdma(u, b.data(), &consumed, 3, 1), nullptr);  // frees u
  EXPECT_EQ(udh_parse_cdma(nullptr, b.data(), &consumed, 5, 1), nullptr);
}

// Gammu decodes our concatenation headers inside an SMS-DELIVER and writes its own for a long
// text, which we parse.
TEST(Udh, AgreesWithGammu) {
  // Prints one line of three numbers for each header given as an argument, then one line of five
  // fields for each part Gammu encodes. The reading code below relies on this order. The data
  // length in deliver counts header and text together.
  const char *script = R"(
import sys, gammu
def deliver(udh):
    ud = b"hi"
    oa = bytes([4, 0x91, 0x21, 0x43])
    return (bytes([0x00, 0x44]) + oa + bytes([0x00, 0x04]) + bytes.fromhex("32107031650000")
            + bytes([len(udh) + len(ud)]) + udh + ud)
for h in sys.argv[1:]:
    u = gammu.DecodePDU(deliver(bytes.fromhex(h)))["UDH"]
    ref = u["ID8bit"] if u["ID8bit"] >= 0 else u["ID16bit"]
    print(ref, u["AllParts"], u["PartNumber"])
for kind in ("ConcatenatedTextLong", "ConcatenatedTextLong16bit"):
    parts = gammu.EncodeSMS({"Entries": [{"ID": kind, "Buffer": "x" * 400}]})
    for p in parts:
        print(p["UDH"]["Text"].hex(), p["UDH"]["ID8bit"], p["UDH"]["ID16bit"],
              p["UDH"]["AllParts"], p["UDH"]["PartNumber"])
)";
  // The references sit around the change of form: 255 is the last that fits one byte, 300 needs
  // two, and 65535 is the largest two can hold.
  struct {
    int ref, max, seq;
  } ours[] = {{42, 2, 1}, {255, 3, 3}, {300, 4, 2}, {65535, 9, 9}};
  std::vector<std::string> argv = {kyt::test::kDebianPython, "-c", script};
  for (const auto &c : ours) {
    udh_t *u = udh_create(0);
    u->concatref = c.ref;
    u->concatmax = c.max;
    u->concatseq = c.seq;
    argv.push_back(generated(u));
    udh_free(u);
  }
  const kyt::test::ProcessResult r = kyt::test::run_process(argv);
  // Only the missing module leads to a skip, and in CI even that fails; any other error of the
  // script reaches the assertion below.
  if (r.status != 0 && r.err.find("No module named 'gammu'") != std::string::npos) {
    if (kyt::test::running_in_ci()) FAIL() << r.err;
    GTEST_SKIP() << "python3-gammu is not installed";
  }
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  for (const auto &c : ours) {
    // No expected number is -2, so output that ends too early shows up as a mismatch.
    int ref = -2, max = -2, seq = -2;
    lines >> ref >> max >> seq;
    EXPECT_EQ(ref, c.ref);
    EXPECT_EQ(max, c.max);
    EXPECT_EQ(seq, c.seq);
  }
  int parts = 0;
  std::string udhhex;
  int id8, id16, all, part;
  while (lines >> udhhex >> id8 >> id16 >> all >> part) {
    SCOPED_TRACE(udhhex);
    parts++;
    udh_t *u = parse(udhhex);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->concatref, id8 >= 0 ? id8 : id16);
    EXPECT_EQ(u->concatmax, all);
    EXPECT_EQ(u->concatseq, part);
    if (id8 >= 0 || id16 > 255) {  // a 16-bit reference below 256 is written in the 8-bit form
      // Python prints lower-case hex, while the helper here writes upper case.
      std::string up = udhhex;
      for (char &ch : up) ch = static_cast<char>(toupper(ch));
      EXPECT_EQ(generated(u), up);
    }
    udh_free(u);
  }
  // Without this count, a script that printed no parts would pass, since the loop would never run.
  EXPECT_GE(parts, 6);  // 400 characters take three parts in each form
}

}  // namespace
