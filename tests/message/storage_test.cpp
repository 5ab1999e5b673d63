// The stored record codec: primitives against hand-made bytes, the seven record layouts against
// golden records (each written field by field from the format, so that every field boundary is
// known), read back and packed again; every proper prefix and random byte changes read from
// exactly-sized heap copies, so a read past the end is an AddressSanitizer report; stored records
// read back by the libraries' own tools (tchmgr, plyvel).
#include "message/storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorstate.h"
#include "connector/connectortype.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/ldb.h"
#include "message/storesettings.h"
#include "message/tcdriver.h"
#include "policy/dlrtype.h"
#include "policy/kwsession.h"
#include "policy/kwstore.h"
#include "policy/routelisttype.h"
#include "policy/satpriv.h"
#include "policy/storage2.h"
#include "support/hextext.h"
#include "support/logfixture.h"
#include "support/process.h"
#include "support/storage_reread.h"
#include "support/tempdir.h"

namespace {

using kyt::test::captured_texts;
using kyt::test::hex_lower;
using kyt::test::packed;
using kyt::test::reread_connectorstate;
using kyt::test::reread_dlr;
using kyt::test::reread_kwsession;
using kyt::test::reread_kwstore;
using kyt::test::reread_qe;
using kyt::test::reread_qeinfo;
using kyt::test::reread_sat;

// Hexadecimal digits to bytes; blanks between them are ignored.
std::string unhex(std::string_view hex) {
  // Blanks are dropped first, so a blank may stand even between the digits of different fields. A
  // last digit without a partner is ignored.
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  std::string out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A heap copy of exactly the value's bytes: reading one byte past it is a sanitizer report.
class Exact {
 public:
  // The copy has no terminator or spare capacity, unlike a std::string, whose own bytes past the
  // end would hide a small overrun. An empty value still gets a pointer that is not null, and the
  // argument may be a temporary because its bytes are copied.
  explicit Exact(std::string_view v) : n_(v.size()), p_(new char[v.size()]) {
    if (n_) std::memcpy(p_.get(), v.data(), n_);
  }
  const char *data() const { return p_.get(); }
  int len() const { return static_cast<int>(n_); }

 private:
  size_t n_;
  std::unique_ptr<char[]> p_;
};

// ---------------------------------------------------------------------------------------------
// Objects of the golden records

// An entry carrying the Part's three attributes: ID and MESSAGE_NOT_PERSISTED are never written,
// the destination is, and so are the live initial MSGTYPE 1, STATUS 8 and QPRIORITY 3.
QE *plain_entry() {
  // The creation time is fixed, so that the packed bytes do not depend on when the test runs. The
  // caller frees the entry with qe_free0.
  QE *qe = qe_create_at(1700000000);
  qe_set_id(qe, 42, "42");
  qe_option_add(qe, DORV_KEY_MESSAGE_NOT_PERSISTED, "secret");
  qe_option_add(qe, DORV_KEY_DESTADDR, "4670123");
  return qe;
}

// Every option type, cached and generic places, a UDH, a message with a NUL byte, a custom
// option and a key that needs five bytes.
QE *rich_entry() {
  QE *qe = qe_create_at(1700000000);
  qe_set_id(qe, 7, "7");
  qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
  qe_option_addint(qe, DORV_KEY_SOURCEADDRTON, 1);
  qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
  // The three numbers are written as a single option, the UDH: 05 00 03 07 02 01 holds its length
  // 5, element 0 with 3 bytes, then reference 7, 2 parts and part 1.
  qe_option_addint(qe, DORV_KEY_CONCATSMSREF, 7);
  qe_option_addint(qe, DORV_KEY_CONCATSMSMAX, 2);
  qe_option_addint(qe, DORV_KEY_CONCATSMSSEQ, 1);
  // The length is given because the text holds a NUL: 2 + 1 + 5 = 8 bytes.
  qe_option_add2(qe, DORV_KEY_MESSAGE, "hi\0there", 8);
  qe_option_addint(qe, DORV_KEY_DLR, 1);
  // Added as a number, this is written as a 4-byte INT, while ENDSECS below is added as a time and
  // takes 8 bytes.
  qe_option_addint(qe, DORV_KEY_STARTSECS, 1700000000);
  qe_option_add(qe, DORV_KEY_XUSERNAME, "alice");
  qe_option_add(qe, DORV_KEY_ORIGDESTADDR, "0701234567");
  qe_option_add(qe, DORV_KEY_MESSAGEIDIN, "abc-1");
  // 5,000,000,000 does not fit in 32 bits, so the option has to be an INT64.
  qe_option_addint64(qe, DORV_KEY_LASTDLRSECS, 5000000000LL);
  qe_option_addtime(qe, DORV_KEY_SUBMITTS, 1700000123);
  // Stored under key 199, c7, as one text that begins with the length of the name: 05, x-tag, v.
  // That makes the 7 bytes given as its length.
  qe_option_add_custom(qe, "x-tag", 5, "v", 1);
  qe_option_add(qe, 300, "far");
  qe_option_addtime(qe, DORV_KEY_ENDSECS, 1700000200);
  return qe;
}

void set_address(typed_address_t *a, int ton, int npi, const char *text) {
  a->ton = ton;
  a->npi = npi;
  vbuf_append(&a->address, text);
}

// A record without addresses: the header, the four TON and NPI fields and both delay fields.
dlr_t *plain_dlr() {
  dlr_t *d = dlr_create();
  d->id = xstrdup("d1");
  d->status = 1;
  // In the record the two flags together are 000a0000, little-endian for 0x0a00.
  d->flags = DLR_FLAG_STORED | DLR_FLAG_SAVE;
  d->created = 1700000000;
  d->expires = 1700000000 + 262800;
  d->submitted = 1700000010;
  return d;
}

// Sets each field the record can hold to a value that can be told apart in the bytes, so an
// exchange of two fields would show. The caller frees the record with dlr_free, which is why texts
// are heap copies.
dlr_t *full_dlr() {
  dlr_t *d = dlr_create();
  d->id = xstrdup("m-77");
  d->status = 3;
  d->flags = 0x2a31;
  d->created = 1700000000;
  d->expires = 1700262800;
  d->expired = 1700262900;
  d->submitted = 1700000010;
  d->donets = 1700000020;
  d->sourceaddr = xstrdup("4670000000");
  set_address(d->sourceaddrin, 1, 1, "+4670000000");
  d->destaddr = xstrdup("46701234567");
  set_address(d->destaddrin, 1, 1, "46701234567");
  // The leading zeros matter to DlrKeywordViewFollowsTheKeywordRead, which expects the view 12345
  // of this keyword.
  d->keyword = xstrdup("0012345");
  d->keywordin = xstrdup("abc-1");
  d->connectorname = xstrdup("smppin");
  d->route = xstrdup("back");
  d->xusername = xstrdup("alice");
  d->dlraddress = xstrdup("http://example.org/dlr");
  d->dlrpid = xstrdup("0");
  // Seconds and microseconds are separate fields: key 0f with 8 bytes for 2, key 10 with 4 bytes
  // for 500000, which is 0x7a120 and so 20a10700.
  d->delay = {2, 500000};
  dlr_addpart(d, "p1", 2);
  dlr_addpart(d, "p2", 2);
  d->remoteip = xstrdup("192.0.2.7");
  dorv_option_add(&d->options, DORV_KEY_IMSI, "240011234567890");
  dorv_option_addint(&d->options, DORV_KEY_MCC, 240);
  dorv_option_add(&d->options, DORV_KEY_ORIGINAL_CHARGE, "3*abc");
  d->pluginarg = xstrdup("arg=1");
  d->numid = 5000000000LL;
  return d;
}

satentry_t *plain_sat() {
  satentry_t *e = satentry_create();
  e->expire = 1700086400;
  e->origmessage_charset = 32;
  return e;
}

// Starts from the plain entry, so both goldens share the same 12 header bytes. Some buffers are
// part of the entry and are appended to, others are pointers and must be created first.
satentry_t *full_sat() {
  satentry_t *e = plain_sat();
  vbuf_append(&e->messageid, "<id@x>");
  vbuf_append(&e->destaddr, "46709999999");
  vbuf_append(&e->reference, "7");
  vbuf_append(&e->sat_sourceaddr, "4670000100");
  vbuf_append(&e->sourceaddr, "4670000000");
  vbuf_append(&e->username, "alice");
  e->destfullname = vbuf_createbuf("Bob");
  e->origmessage = vbuf_createbuf("hello");
  e->references = vbuf_createbuf("<r@x>");
  e->route = vbuf_createbuf("smsc1");
  e->sourcefullname = vbuf_createbuf("Alice");
  e->subject = vbuf_createbuf("Re: hi");
  return e;
}

// The two connectors have to be registered before this runs, as Codec::SetUp does, because
// rle_addout looks them up by name and ignores one it does not find.
kwsession_t *full_kwsession() {
  kwsession_t *s = kwsession_create("4670000000", "46701234567");
  s->expires = 1700003600;
  s->lifetime = 3600;
  s->target = routetarget_create();
  s->target->lb = 1;
  vbuf_append(&s->target->username, "alice");
  rle_addout(s->target, "smsc1", nullptr);
  rle_addout(s->target, "smsc2", nullptr);
  routetarget_addoption0(s->target, dorv_option_create_string(DORV_KEY_ROUTE, "r1", 2));
  routetarget_addoption0(s->target, dorv_option_create_int(DORV_KEY_VP, 600));
  return s;
}

// A null text leaves its field out of the record, and so do dlr -1 and sent_at 0: entry 43 of the
// golden packs to its id and the closing field alone.
kwentry_t *entry(const char *qeid, const char *kw, const char *src, const char *dst,
                 const char *kw_out, int dlr, time_t sent_at) {
  kwentry_t *e = kwentry_create_with_key(nullptr);
  vbuf_append(&e->qeid_s, qeid);
  if (kw) e->kw = xstrdup(kw);
  if (src) e->source_out = xstrdup(src);
  if (dst) e->dest_out = xstrdup(dst);
  if (kw_out) e->kw_out = xstrdup(kw_out);
  e->dlr = dlr;
  e->sent_at = sent_at;
  return e;
}

// ---------------------------------------------------------------------------------------------
// The golden records

// Which proper prefixes of a record read successfully.
enum class Cut {
  kAtField,     // exactly those ending at a field boundary (and holding the header)
  kSatLength,   // those, and a key left without the 4 bytes of its length
  kWholeEntry,  // a list of the entries that end inside the prefix; none: nothing
};

// Each golden joins hand-written bytes with a way to pack the same object and a way to read bytes
// and pack the result. The tests compare these two against the bytes, so an error shared by writer
// and reader still shows.
struct Golden {
  const char *name;
  const char *why;
  std::vector<const char *> fields;  // the header pieces and fields, in hexadecimal
  size_t minimum;                    // a value shorter than this is refused
  Cut cut;
  // False where a prefix can pack to other bytes than were read: a queue entry or delivery record,
  // for example, also writes fields that are missing from the prefix.
  bool repack_is_prefix;  // packing a prefix's result gives the golden bytes up to its last field
  std::function<std::string()> pack;
  std::function<std::optional<std::string>(const char *, int)> reread;
  // Passes after which packing what was read settles: a queue entry normalises what it is given
  // (a UDH number beyond its field is cut when the UDH is generated), so its packing may change
  // once more.
  int passes = 1;

  std::string bytes() const {
    std::string out;
    for (const char *f : fields) out += unhex(f);
    return out;
  }
  // Offsets at which a field ends (0 included).
  std::vector<size_t> boundaries() const {
    // Counts two digits for each byte, so the entries of fields must be written without blanks,
    // although unhex would accept them. The result has one element more than fields: field i runs
    // from element i to element i + 1.
    std::vector<size_t> out{0};
    for (const char *f : fields) out.push_back(out.back() + std::strlen(f) / 2);
    return out;
  }
};

// Takes over the entries and frees each after packing. The record is the packed entries one after
// another, with no header or count in front.
std::string pack_kwentries(std::initializer_list<kwentry_t *> entries) {
  std::string out;
  for (kwentry_t *e : entries) {
    out += packed([&](vbuf_t *b) { storage_pack_kwentry(b, e); });
    kwentry_free(e);
  }
  return out;
}

// The table is built once, on first use, but the pack functions run when a test calls them. They
// need the keyword table and the connectors that Codec sets up.
const std::vector<Golden> &goldens() {
  static const std::vector<Golden> all = {
      {"qe_plain",
       "the Part's entry with ID, MESSAGE_NOT_PERSISTED and DESTADDR: only the destination and "
       "the live initial MSGTYPE 1, STATUS 8, QPRIORITY 3 after the reserved word",
       {"00000000", "08010700000034363730313233", "190001000000", "3d0008000000", "760003000000"},
       4,
       Cut::kAtField,
       false,
       [] {
         QE *qe = plain_entry();
         std::string s = packed([&](vbuf_t *b) { storage_pack_qe(b, qe); });
         qe_free0(qe);
         return s;
       },
       reread_qe,
       2},
      {"qe_rich",
       "record order; the UDH as option 14; NUL inside the message; STARTSECS set from a number "
       "as a 32-bit INT; ENDSECS and a generic TIME; INT64 5,000,000,000; a custom option; key "
       "300 as FF 00 00 01 2C",
       {"00000000", "02010a00000034363730303030303030", "030001000000",
        "08010b0000003436373031323334353637", "0e0106000000050003070201",
        "1001080000006869007468657265", "130001000000", "190001000000", "3d0008000000",
        "5d0000f15365", "5f02c8f1536500000000", "760003000000", "770105000000616c696365",
        "87010a00000030373031323334353637", "a301050000006162632d31", "ac0300f2052a01000000",
        "97027bf1536500000000", "c7010700000005782d74616776", "ff0000012c0103000000666172"},
       4,
       Cut::kAtField,
       false,
       [] {
         QE *qe = rich_entry();
         std::string s = packed([&](vbuf_t *b) { storage_pack_qe(b, qe); });
         qe_free0(qe);
         return s;
       },
       reread_qe,
       2},
      {"dlr_plain",
       "the Part's record without addresses: the 48-byte header, the four TON and NPI int fields "
       "and both delay fields",
       {"01000000000a0000",
        "00f153650000000090f357650000000000000000000000000af15365000000000000000000000000",
        "0b00000000", "0c00000000", "0d00000000", "0e00000000", "0f0100000000000000", "1000000000"},
       STORAGE_DLR_HEADER,
       Cut::kAtField,
       false,
       [] {
         dlr_t *d = plain_dlr();
         std::string s = packed([&](vbuf_t *b) { storage_pack_dlr(b, d); });
         dlr_free(d);
         return s;
       },
       reread_dlr},
      {"dlr_full",
       "every field in its place: short texts with big-endian lengths, parts in list order, "
       "options after DC_OPTION, the plug-in argument, then the 64-bit numeric id as key 21",
       {"03000000312a0000",
        "00f153650000000090f3576500000000f4f35765000000000af153650000000014f1536500000000",
        "00000a34363730303030303030",
        "01000b2b34363730303030303030",
        "0b01000000",
        "0c01000000",
        "02000b3436373031323334353637",
        "03000b3436373031323334353637",
        "0d01000000",
        "0e01000000",
        "04000730303132333435",
        "0500056162632d31",
        "060006736d7070696e",
        "0700046261636b",
        "080005616c696365",
        "090016687474703a2f2f6578616d706c652e6f72672f646c72",
        "0a000130",
        "0f0200000000000000",
        "1020a10700",
        "1100027031",
        "1100027032",
        "1300093139322e302e322e37",
        "128a010f000000323430303131323334353637383930",
        "12ce00f0000000",
        "12df0105000000332a616263",
        "1400056172673d31",
        "1500f2052a01000000"},
       STORAGE_DLR_HEADER,
       Cut::kAtField,
       false,
       [] {
         dlr_t *d = full_dlr();
         std::string s = packed([&](vbuf_t *b) { storage_pack_dlr(b, d); });
         dlr_free(d);
         return s;
       },
       reread_dlr},
      {"sat_plain",
       "the Part's 12-byte value: expiry and charset only",
       {"8042556500000000", "20000000"},
       STORAGE_SAT_HEADER,
       Cut::kSatLength,
       true,
       [] {
         // Without a destination key and pool from the store, these two fields are left out and
         // the value ends after its header.
         satentry_t *e = plain_sat();
         std::string s = packed([&](vbuf_t *b) { storage_pack_sat(b, e, nullptr, nullptr); });
         satentry_free(e);
         return s;
       },
       reread_sat},
      {"sat_full",
       "every buffer field in key order, destination key and pool from the store",
       {"8042556500000000", "20000000", "000b0000003436373031323334353637", "0103000000426f62",
        "02060000003c696440783e", "030b0000003436373039393939393939", "040500000068656c6c6f",
        "0505000000706f6f6c31", "060100000037", "07050000003c7240783e", "0805000000736d736331",
        "090a00000034363730303030313030", "0a0a00000034363730303030303030", "0b05000000416c696365",
        "0c0600000052653a206869", "0d05000000616c696365"},
       STORAGE_SAT_HEADER,
       Cut::kSatLength,
       true,
       [] {
         satentry_t *e = full_sat();
         // The destination key and the pool are not members of the entry, so the store hands them
         // in. They become the fields 00 and 05 among the others.
         std::string s = packed([&](vbuf_t *b) { storage_pack_sat(b, e, "46701234567", "pool1"); });
         satentry_free(e);
         return s;
       },
       reread_sat},
      {"kwsession",
       "header with lb; the pair and user as buffers; one target per connector by name; options "
       "after key 1",
       {"10ff536500000000", "100e0000", "01000000", "000b0000003436373031323334353637",
        "020a00000034363730303030303030", "0405000000616c696365", "0305000000736d736331",
        "0305000000736d736332", "012601020000007231", "01120058020000"},
       STORAGE_KWSESSION_HEADER,
       Cut::kAtField,
       true,
       [] {
         kwsession_t *s = full_kwsession();
         std::string out = packed([&](vbuf_t *b) { storage_pack_kwsession(b, s); });
         kwsession_destroy(s);
         return out;
       },
       reread_kwsession},
      {"qeinfo",
       "STARTSECS time, STATUS int, USERNAME buffer",
       {"5d00f1536500000000", "3d01000000", "1605000000616c696365"},
       1,
       Cut::kAtField,
       false,
       [] {
         qeinfo_t qi;
         qeinfo_init(&qi);
         // Times and the status are written even when they are 0 or at their initial value, as the
         // next golden shows; of the three fields only the user name can be missing.
         qi.startsecs = 1700000000;
         qi.status = 1;
         vbuf_append(&qi.username, "alice");
         std::string s = packed([&](vbuf_t *b) { storage_pack_qeinfo(b, &qi); });
         qeinfo_destroy(&qi);
         return s;
       },
       reread_qeinfo},
      {"qeinfo_nouser",
       "an empty user name is left out",
       {"5d0000000000000000", "3d08000000"},
       1,
       Cut::kAtField,
       false,
       [] {
         qeinfo_t qi;
         qeinfo_init(&qi);
         qi.status = 8;
         std::string s = packed([&](vbuf_t *b) { storage_pack_qeinfo(b, &qi); });
         qeinfo_destroy(&qi);
         return s;
       },
       reread_qeinfo},
      {"connectorstate",
       "forced closed: the flags as field 0",
       {"0001000000"},
       0,
       Cut::kAtField,
       true,
       [] {
         connectorstate_t st{CONNECTORSTATE_FORCED_CLOSED};
         return packed([&](vbuf_t *b) { storage_pack_connectorstate(b, &st); });
       },
       reread_connectorstate},
      {"kwstore",
       "two entries: every field, then an id alone; DLR and ENDSECS as decimal text; each "
       "closed by key 0 holding X",
       {"01020000003432", "a3050000006162632d31", "020a00000034363730303030303030",
        "080b0000003436373031323334353637", "400400000066663031", "130100000031",
        "5f0a00000031373030303030303030", "000100000058", "01020000003433", "000100000058"},
       0,
       Cut::kWholeEntry,
       true,
       [] {
         // The second entry begins right after the first one's closing field, which is all that
         // separates them.
         return pack_kwentries(
             {entry("42", "abc-1", "4670000000", "46701234567", "ff01", 1, 1700000000),
              entry("43", nullptr, nullptr, nullptr, nullptr, -1, 0)});
       },
       reread_kwstore},
  };
  return all;
}

// A name that is not in the table ends the whole program, so a misspelt name cannot pass for an
// empty record.
const Golden &golden(std::string_view name) {
  for (const Golden &g : goldens()) {
    if (g.name == name) return g;
  }
  std::abort();
}

// Every test has a log manager capturing WARNING and worse, the keyword table, and the two
// connectors that the stored keyword session names.
class Codec : public ::testing::Test {
 protected:
  kyt::test::LogFixture log;

  // The keyword table is shared by the tests of a suite, as none of them changes it. StoredRecords
  // inherits both functions and gets a table of its own.
  static void SetUpTestSuite() { dorv_init_options(); }
  static void TearDownTestSuite() { dorv_options_shutdown(); }
  void SetUp() override {
    // The names are those in full_kwsession and its golden bytes. TearDown clears the connectors,
    // so each test registers them anew.
    for (const char *name : {"smsc1", "smsc2"}) connector_add(connector_create(name));
    log_capture();
  }
  void TearDown() override {
    captured_texts();
    connectors_clear();
  }
  static std::vector<std::string> logged() {
    std::vector<std::string> out = captured_texts();
    log_capture();
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// Primitives

TEST_F(Codec, PrimitiveWritersAndTheirReaders) {
  // A reader takes the current position and the end, and returns the position after what it read.
  // Returning exactly the end therefore proves that a reader consumes all that the writer
  // produced.
  struct Row {
    const char *why;
    std::function<void(vbuf_t *)> write;
    const char *hex;
    std::function<const char *(const char *, const char *)> read;  // checks the value read
  };
  const Row rows[] = {
      {"key 199 is one byte", [](vbuf_t *b) { storage_addfieldkey(b, 199); }, "c7",
       [](const char *p, const char *e) {
         int k = 0;
         p = storage_getfieldkey(p, e, &k);
         EXPECT_EQ(k, 199);
         return p;
       }},
      {"key 254 is the last one-byte key", [](vbuf_t *b) { storage_addfieldkey(b, 254); }, "fe",
       [](const char *p, const char *e) {
         int k = 0;
         p = storage_getfieldkey(p, e, &k);
         EXPECT_EQ(k, 254);
         return p;
       }},
      {"key 255 needs the escape", [](vbuf_t *b) { storage_addfieldkey(b, 255); }, "ff000000ff",
       [](const char *p, const char *e) {
         int k = 0;
         p = storage_getfieldkey(p, e, &k);
         EXPECT_EQ(k, 255);
         return p;
       }},
      {"key 300 big-endian after 0xFF", [](vbuf_t *b) { storage_addfieldkey(b, 300); },
       "ff0000012c",
       [](const char *p, const char *e) {
         int k = 0;
         p = storage_getfieldkey(p, e, &k);
         EXPECT_EQ(k, 300);
         return p;
       }},
      {"int little-endian and signed", [](vbuf_t *b) { storage_packint(b, 61, -2); }, "3dfeffffff",
       [](const char *p, const char *e) {
         int k = 0, v = 0;
         // The readers nest because each takes the position the previous one returned: the key
         // first, then the value. -2 is fe ff ff ff in little-endian order.
         p = storage_unpack_int4(storage_getfieldkey(p, e, &k), e, &v);
         EXPECT_EQ(v, -2);
         return p;
       }},
      {"time as 8 bytes, before 1970 too", [](vbuf_t *b) { storage_packtime(b, 93, -86400); },
       "5d80aefeffffffffff",
       [](const char *p, const char *e) {
         int k = 0;
         time_t v = 0;
         p = storage_unpack_time_t(storage_getfieldkey(p, e, &k), e, &v);
         EXPECT_EQ(v, -86400);
         return p;
       }},
      {"buffer field from a text", [](vbuf_t *b) { storage_packbuf(b, 22, "bob"); },
       "1603000000626f62",
       [](const char *p, const char *e) {
         int k = 0;
         // The reader allocates the text and the caller frees it. It ends in a NUL that is not
         // part of the record.
         char *s = nullptr;
         p = storage_unpackbuf(storage_getfieldkey(p, e, &k), e, &s);
         EXPECT_STREQ(s, "bob");
         ovk_free(s);
         return p;
       }},
      {"buffer field from a counted text keeps NUL bytes",
       [](vbuf_t *b) { storage_packbuf2(b, 16, "a\0b", 3); }, "1003000000610062",
       [](const char *p, const char *e) {
         int k = 0;
         // The buffer starts with other content to show that reading replaces it and does not
         // append.
         kyt::Vbuf v("old content replaced");
         p = storage_extractvbuf(storage_getfieldkey(p, e, &k), e, v.get());
         EXPECT_EQ(v.view(), std::string_view("a\0b", 3));
         return p;
       }},
      {"buffer field from a buffer, into a created one",
       [](vbuf_t *b) {
         kyt::Vbuf v("xyz");
         storage_packvbuf(b, 4, v.get());
       },
       "040300000078797a",
       [](const char *p, const char *e) {
         int k = 0;
         // A null pointer makes the reader create the buffer, which then belongs to the caller.
         vbuf_t *v = nullptr;
         p = storage_extractvbufp(storage_getfieldkey(p, e, &k), e, &v);
         EXPECT_EQ(kyt::view(v), "xyz");
         vbuf_destroy(v);
         return p;
       }},
      {"empty and missing texts write nothing",
       [](vbuf_t *b) {
         // None of these calls may leave even a key behind, since a key without a value would
         // shift all that follows it. A null text counts as missing even when a length of 5 comes
         // with it.
         storage_packbuf(b, 1, "");
         storage_packbuf(b, 1, nullptr);
         storage_packbuf2(b, 1, "x", 0);
         storage_packvbuf(b, 1, nullptr);
         storage_addfield(b, 1, "");
         storage_addfield2(b, 1, nullptr, 5);
         storage_addfield_vbuf(b, 1, nullptr);
         storage_packoption(b, nullptr);
       },
       "", [](const char *p, const char *) { return p; }},
      {"short text: 2-byte big-endian length", [](vbuf_t *b) { storage_addfield(b, 5, "ab"); },
       "0500026162",
       [](const char *p, const char *e) {
         int k = 0;
         // Starts with a heap text instead of null to show that the reader replaces what the
         // pointer held before.
         char *s = xstrdup("old");
         p = storage_unpack_string_64k(storage_getfieldkey(p, e, &k), e, &s);
         EXPECT_STREQ(s, "ab");
         ovk_free(s);
         return p;
       }},
      {"short text from a counted text, into a buffer",
       [](vbuf_t *b) { storage_addfield2(b, 300, "abc", 2); }, "ff0000012c00026162",
       [](const char *p, const char *e) {
         // The given length of 2 wins over the text abc, so two bytes are stored. The length
         // itself is big-endian, 00 02, unlike the 4-byte lengths of buffer fields.
         int k = 0;
         kyt::Vbuf v;
         p = storage_unpack_vbuf_64k(storage_getfieldkey(p, e, &k), e, v.get());
         EXPECT_EQ(v.view(), "ab");
         return p;
       }},
      {"the Part's INT option 25 = 5",
       [](vbuf_t *b) {
         // An option is its key, one byte for the value type and the value: 19 is key 25, 00 the
         // type INT and 05000000 the number.
         dorv_option_t *o = dorv_option_create_int(25, 5);
         storage_packoption(b, o);
         dorv_option_free(o);
       },
       "190005000000",
       [](const char *p, const char *e) {
         dorv_option_t *o = nullptr;
         p = storage_extractoption(p, e, &o);
         EXPECT_EQ(o->valuetype, DORV_TYPE_INT);
         // An option that was read is in the same state as one newly made, so the rest of the
         // program need not tell them apart.
         EXPECT_EQ(o->state, DORV_STATE_NEW);
         EXPECT_EQ(dorv_option_getint(o, 0), 5);
         dorv_option_free(o);
         return p;
       }},
      {"the Part's STRING option 2 = ab",
       [](vbuf_t *b) {
         dorv_option_t *o = dorv_option_create_string(2, "ab", 2);
         storage_packoption(b, o);
         dorv_option_free(o);
       },
       "02010200000061 62",
       [](const char *p, const char *e) {
         dorv_option_t *o = nullptr;
         p = storage_extractoption(p, e, &o);
         EXPECT_EQ(kyt::view(o->vbuf), "ab");
         dorv_option_free(o);
         return p;
       }},
      {"TIME and INT64 options as 8 bytes; an option without value is not written",
       [](vbuf_t *b) {
         // The type byte is 02 for TIME and 03 for INT64. Both values take 8 bytes without a
         // length, so the reader must know the type to find the next option.
         dorv_option_t *t = dorv_option_create_time(151, 1700000123);
         dorv_option_t *i = dorv_option_create_int64(172, 5000000000LL);
         dorv_option_t *none = dorv_option_create(3);
         storage_packoption(b, t);
         storage_packoption(b, i);
         storage_packoption(b, none);
         for (dorv_option_t *o : {t, i, none}) dorv_option_free(o);
       },
       "97027bf1536500000000ac0300f2052a01000000",
       [](const char *p, const char *e) {
         dorv_option_t *t = nullptr, *i = nullptr;
         // The inner call reads the first option and the outer one goes on where it ended.
         p = storage_extractoption(storage_extractoption(p, e, &t), e, &i);
         EXPECT_EQ(dorv_option_gettime(t, 0), 1700000123);
         EXPECT_EQ(dorv_option_getint64(i, 0), 5000000000LL);
         EXPECT_EQ(i->valuetype, DORV_TYPE_INT64);
         dorv_option_free(t);
         dorv_option_free(i);
         return p;
       }},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    const std::string bytes = packed(r.write);
    const std::string want = unhex(r.hex);
    EXPECT_EQ(hex_lower(bytes), hex_lower(want));
    // The reader gets the hand-written bytes and not the writer's output, so a faulty writer
    // cannot make it fail or pass.
    const Exact v(want);
    EXPECT_EQ(r.read(v.data(), v.data() + v.len()), v.data() + v.len());
  }
}

TEST_F(Codec, PrimitiveReadersRefuseWhatDoesNotFit) {
  // Each value is one byte short of its item: the reader gives nothing and leaves its output.
  struct Row {
    const char *why;
    const char *hex;
    std::function<const char *(const char *, const char *)> read;
  };
  const Row rows[] = {
      {"escaped key cut", "ff000001",
       [](const char *p, const char *e) {
         // The 9 is there to be seen again: a reader that stored part of the key before noticing
         // the missing byte would change it.
         int k = 9;
         p = storage_getfieldkey(p, e, &k);
         EXPECT_EQ(k, 9);
         return p;
       }},
      {"no key at all", "",
       [](const char *p, const char *e) {
         int k = 0;
         return storage_getfieldkey(p, e, &k);
       }},
      {"int of 3 bytes", "010203",
       [](const char *p, const char *e) {
         int v = 0;
         return storage_unpack_int4(p, e, &v);
       }},
      {"time of 7 bytes", "01020304050607",
       [](const char *p, const char *e) {
         time_t v = 0;
         return storage_unpack_time_t(p, e, &v);
       }},
      {"microseconds of 3 bytes", "010203",
       [](const char *p, const char *e) {
         suseconds_t v = 0;
         return storage_unpack_suseconds_t(p, e, &v);
       }},
      {"short length of 1 byte", "01",
       [](const char *p, const char *e) {
         int v = 0;
         return storage_unpack_int2(p, e, &v);
       }},
      {"short text one byte short", "00036162",
       [](const char *p, const char *e) {
         char *s = nullptr;
         p = storage_unpack_string_64k(p, e, &s);
         EXPECT_EQ(s, nullptr);
         return p;
       }},
      {"buffer whose length runs past the end", "04000000616263",
       [](const char *p, const char *e) {
         // The length says 4 and three bytes follow. The old content has to survive, so the length
         // is checked before the buffer is cleared.
         kyt::Vbuf v("kept");
         p = storage_extractvbuf(p, e, v.get());
         EXPECT_EQ(v.view(), "kept");
         return p;
       }},
      {"buffer length near 4 GiB", "ffffffff61",
       [](const char *p, const char *e) {
         // Taken as a signed int this length is -1, and added to a pointer it could wrap round.
         // Comparing it with the bytes that are left avoids both.
         vbuf_t *v = nullptr;
         p = storage_extractvbufp(p, e, &v);
         EXPECT_EQ(v, nullptr);
         return p;
       }},
      {"string option whose length runs past the end", "02010300000061 62",
       [](const char *p, const char *e) {
         dorv_option_t *o = nullptr;
         return storage_extractoption(p, e, &o);
       }},
      {"an unknown value type", "020705000000",
       [](const char *p, const char *e) {
         // The value type 7 has no known size, so the reader cannot step over the option and has
         // to refuse it.
         dorv_option_t *o = nullptr;
         return storage_extractoption(p, e, &o);
       }},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.why);
    const Exact v(unhex(r.hex));
    EXPECT_EQ(r.read(v.data(), v.data() + v.len()), nullptr);
  }
  int k = 0;
  // A null position gives null again. Callers can therefore nest several readers and test the last
  // result alone.
  EXPECT_EQ(storage_getfieldkey(nullptr, nullptr, &k), nullptr) << "a failed read chains";
}

// ---------------------------------------------------------------------------------------------
// Layouts

TEST_F(Codec, GoldenRecordsArePackedAndReadBack) {
  for (const Golden &g : goldens()) {
    SCOPED_TRACE(std::string(g.name) + ": " + g.why);
    const std::string want = g.bytes();
    EXPECT_EQ(hex_lower(g.pack()), hex_lower(want));
    const Exact v(want);
    // reread reads the bytes into a new object and returns that object packed again, or nothing if
    // the bytes were refused.
    const std::optional<std::string> again = g.reread(v.data(), v.len());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(hex_lower(*again), hex_lower(want));
  }
  // Reading or writing a whole record must not warn, not even about empty fields.
  EXPECT_EQ(logged(), std::vector<std::string>{});
}

TEST_F(Codec, EveryProperPrefixIsRefusedOrEndsAtAField) {
  for (const Golden &g : goldens()) {
    SCOPED_TRACE(g.name);
    const std::string whole = g.bytes();
    const std::vector<size_t> ends = g.boundaries();
    // The entry ends of the keyword store: each field that closes one.
    std::vector<size_t> entry_ends{0};
    for (size_t i = 0; i < g.fields.size(); i++) {
      // Key 0 closes an entry in the keyword store alone; in other records it is an ordinary
      // field, hence the second condition. ends[i + 1] is the offset just after field i.
      if (std::string_view(g.fields[i]).substr(0, 2) == "00" && g.cut == Cut::kWholeEntry) {
        entry_ends.push_back(ends[i + 1]);
      }
    }
    for (size_t n = 0; n < whole.size(); n++) {
      SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
      size_t last = 0;  // the last field boundary within the prefix
      for (size_t b : ends) {
        if (b <= n) last = b;
      }
      // A record without an end marker looks complete wherever a field ends, so such a prefix is
      // accepted. For the delivery record that holds from the 48-byte header on, and a prefix
      // ending between the header's own pieces is too short.
      bool ok = n >= g.minimum && last == n;
      // One key byte and up to three length bytes may be left over. In sat_full prefixes of 12 to
      // 16 bytes read as the bare header, while 17 bytes hold a complete length whose text is
      // missing and are refused.
      if (g.cut == Cut::kSatLength) ok = n >= g.minimum && n - last <= 4;
      size_t expect_len = last;
      if (g.cut == Cut::kWholeEntry) {
        // An entry counts once its closing field is complete. In the golden the first ends at byte
        // 84 and the second at 97, so prefixes of 84 to 96 bytes give the first entry and shorter
        // ones give nothing.
        expect_len = 0;
        for (size_t b : entry_ends) {
          if (b <= n) expect_len = b;
        }
        ok = expect_len > 0;
      }
      // The copy ends right at the cut, so a reader that trusts a length reaching beyond it is
      // caught.
      const Exact v(std::string_view(whole).substr(0, n));
      const std::optional<std::string> r = g.reread(v.data(), v.len());
      ASSERT_EQ(r.has_value(), ok);
      if (ok && g.repack_is_prefix) {
        EXPECT_EQ(hex_lower(*r), hex_lower(whole.substr(0, expect_len)));
      }
    }
  }
  // Refused prefixes may log, and those messages are not part of what this test checks.
  logged();
}

TEST_F(Codec, RandomByteChangesReadSafelyAndSettleAfterOnePass) {
  // Whatever a damaged value reads as, packing it and reading that again gives the same bytes
  // (after the passes a record's object needs to settle): writer and reader agree on every field
  // a reader accepts.
  std::mt19937 rng(15107);
  int accepted = 0, refused = 0;
  for (const Golden &g : goldens()) {
    SCOPED_TRACE(g.name);
    const std::string whole = g.bytes();
    // The position of a change is taken modulo the size, which must not be 0.
    if (whole.empty()) continue;
    for (int round = 0; round < 400; round++) {
      std::string damaged = whole;
      const int changes = 1 + static_cast<int>(rng() % 3);
      for (int c = 0; c < changes; c++) {
        // The new byte may equal the old one, so a round can leave the record whole.
        damaged[rng() % damaged.size()] = static_cast<char>(rng());
      }
      // About one round in four also cuts the record, to any length from 0 up to one byte less
      // than it had.
      if (rng() % 4 == 0) damaged.resize(rng() % damaged.size());
      const Exact v(damaged);
      const std::optional<std::string> once = g.reread(v.data(), v.len());
      if (!once) {
        refused++;
        continue;
      }
      accepted++;
      std::string previous = *once;
      // With one pass the first packing must come back unchanged. With two, as for queue entries,
      // it may differ once, and then the packing of the second pass has to repeat. The ASSERT_LT
      // fails when the passes are used up and the bytes still change.
      for (int pass = 0; pass < g.passes; pass++) {
        const Exact w(previous);
        const std::optional<std::string> again = g.reread(w.data(), w.len());
        ASSERT_TRUE(again.has_value()) << hex_lower(damaged);
        if (*again == previous) break;
        ASSERT_LT(pass + 1, g.passes) << hex_lower(damaged) << " read as " << hex_lower(previous)
                                      << " and then as " << hex_lower(*again);
        previous = *again;
      }
    }
  }
  // Both counters must have moved, or the loop would have tested just one of the two outcomes.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
  logged();
}

TEST_F(Codec, QueueEntryOptionsApplyThroughTheEntrySetters) {
  QE *qe = rich_entry();
  kyt::Vbuf record;
  storage_pack_qe(record.get(), qe);
  qe_free0(qe);

  // A loaded entry may carry an older MESSAGEIDIN (a requeued copy): the stored one replaces it.
  QE *back = qe_create_at(1);
  qe_option_add(back, DORV_KEY_MESSAGEIDIN, "older");
  // The record begins with a reserved word of 4 bytes, which is not an option and is skipped here.
  ASSERT_EQ(qe_unpack_options(back, record.data() + 4, record.len() - 4), 0);
  EXPECT_STREQ(qe_option_get(back, DORV_KEY_MESSAGEIDIN), "abc-1");
  int n = 0;
  // Counts the MESSAGEIDIN options, because reading the value alone would not show an older one
  // left behind it.
  qe_foreach_keyed_option(
      back, DORV_KEY_MESSAGEIDIN, [](dorv_option_t *, void *a) { ++*static_cast<int *>(a); }, &n);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(qe_option_getint64(back, DORV_KEY_LASTDLRSECS, 0), 5000000000LL);
  EXPECT_EQ(qe_option_gettime(back, DORV_KEY_STARTSECS, 0), 1700000000);
  EXPECT_EQ(qe_option_gettime(back, DORV_KEY_ENDSECS, 0), 1700000200);
  // The record holds the UDH and not the three numbers, so this value was recovered from the UDH
  // bytes.
  EXPECT_EQ(qe_option_getint(back, DORV_KEY_CONCATSMSSEQ, 0), 1);
  int len = 0;
  const char *m = qe_option_get2(back, DORV_KEY_MESSAGE, &len);
  EXPECT_EQ(std::string(m, len), std::string("hi\0there", 8));
  EXPECT_STREQ(qe_id_s(back), "") << "the id comes from the record key, not the options";
  qe_free0(back);

  // An ID option a foreign writer put in is not taken; a damaged option stops the run with the
  // options before it applied.
  QE *other = qe_create_at(1);
  const Exact v(
      unhex("010102000000393908010100000037"
            "0207"));
  // The bytes hold an ID option with 99, then DESTADDR 7, then key 2 with the unknown type 7. The
  // last makes the call fail, yet DESTADDR stays set, so after -1 the entry may be partly filled.
  EXPECT_EQ(qe_unpack_options(other, v.data(), v.len()), -1);
  EXPECT_STREQ(qe_id_s(other), "");
  EXPECT_STREQ(qe_option_get(other, DORV_KEY_DESTADDR), "7");
  qe_free0(other);
  EXPECT_EQ(qe_unpack_options(nullptr, nullptr, 0), 0) << "no options is no error";
}

// The options of an entry's record, after the reserved word.
std::string record_options(QE *qe) {
  // Leaves out the reserved word, so the result can be handed to qe_unpack_options or compared
  // with walked_options.
  kyt::Vbuf record;
  storage_pack_qe(record.get(), qe);
  return std::string(record.view().substr(4));
}

// The same options written one option object at a time, in the entry's own walk.
std::string walked_options(QE *qe) {
  // A second, slower way to the same bytes, used to check the packing that reads the entry's
  // fields directly. The id is skipped, as it belongs to the record key.
  kyt::Vbuf out;
  qe_foreach_option(
      qe,
      [](dorv_option_t *o, void *arg) {
        if (o->key != DORV_KEY_ID) storage_packoption(static_cast<vbuf_t *>(arg), o);
      },
      out.get());
  return std::string(out.view());
}

TEST_F(Codec, RecordWrittenFromThePlacesEqualsTheOptionWalk) {
  const std::vector<std::function<void(QE *)>> changes = {
      [](QE *) {},
      [](QE *qe) {
        // These options have fixed places in the entry or unusual values, a negative number among
        // them, so the direct packing has to give each its order and type.
        qe_option_addint(qe, DORV_KEY_PRIORITY, 1);
        qe_option_addint(qe, DORV_KEY_MESSAGEMODE, 2);
        qe_option_addint(qe, DORV_KEY_PDUSEQMAX, 3);
        qe_option_addint(qe, DORV_KEY_ENDMSECS, -5);
        qe_option_add(qe, DORV_KEY_REMOTEIP, "192.0.2.1");
        qe_option_add(qe, DORV_KEY_MESSAGE_NOT_PERSISTED, "never stored");
      },
      [](QE *qe) {
        qe_option_addint(qe, DORV_KEY_PRIORITY, 2);
        qe_option_addint(qe, DORV_KEY_MESSAGEMODE, 0);  // not above 0: left out
        // Removed and emptied options must leave no trace in either form. ORIGDESTADDR is deleted
        // too, so the record holds neither address.
        qe_option_delete(qe, DORV_KEY_DESTADDR);
        qe_option_delete(qe, DORV_KEY_ORIGDESTADDR);
        qe_option_addint64(qe, DORV_KEY_STARTSECS, -1);
        qe_option_add(qe, DORV_KEY_SOURCEADDR, "");
      },
  };
  for (size_t i = 0; i < changes.size(); i++) {
    // Each change gets a fresh entry, so the changes do not build on each other.
    QE *qe = rich_entry();
    changes[i](qe);
    EXPECT_EQ(hex_lower(record_options(qe)), hex_lower(walked_options(qe))) << "change " << i;
    qe_free0(qe);
  }
}

// Every read of the generic keys the set tests use gives the same from `a` as from `b`.
void expect_same_generic_reads(QE *a, QE *b, const char *when) {
  for (int key : std::initializer_list<int>{
           DORV_KEY_MESSAGEIDIN, DORV_KEY_LASTDLRSECS, DORV_KEY_LASTDLRMSECS, DORV_KEY_SUBMITTS,
           DORV_KEY_ORIGID, DORV_KEY_ORIGINAL_DCS, DORV_CUSTOM_OPTION, 300, DORV_KEY_EXTRA_DESTADDR,
           DORV_KEY_SUBJECT, DORV_KEY_NOTE, DORV_KEY_PASSWORD}) {
    // The lengths start at -1, so that a missing option is compared by what the two calls do with
    // the length as well.
    int alen = -1, blen = -1;
    const char *at = qe_option_get2(a, key, &alen);
    const char *bt = qe_option_get2(b, key, &blen);
    EXPECT_EQ(at == nullptr, bt == nullptr) << when << " key " << key;
    EXPECT_EQ(alen, blen) << when << " key " << key;
    if (at && bt) {
      EXPECT_EQ(std::string(at, alen), std::string(bt, blen)) << when << " key " << key;
      // Values may hold NUL bytes and carry a length, but callers also use them as C strings, so a
      // NUL must follow the last byte.
      EXPECT_EQ(bt[blen], '\0') << when << " key " << key;
    }
    // -99 is a fallback that none of the test values has. It shows whether both entries treat an
    // option as missing or as not convertible.
    EXPECT_EQ(qe_option_getint(a, key, -99), qe_option_getint(b, key, -99)) << when << key;
    EXPECT_EQ(qe_option_getint64(a, key, -99), qe_option_getint64(b, key, -99)) << when << key;
    EXPECT_EQ(qe_option_gettime(a, key, -99), qe_option_gettime(b, key, -99)) << when << key;
    EXPECT_EQ(qe_option_gettype(a, key), qe_option_gettype(b, key)) << when << key;
  }
}

// The generic set's live options as qe_foreach_oh_option lends them: key, type and text each.
std::vector<std::string> generic_walk(QE *qe) {
  std::vector<std::string> out;
  qe_foreach_oh_option(
      qe,
      [](dorv_option_t *o, void *arg) {
        // The option is just lent for the call, so its key, type and text are copied into a
        // string.
        static_cast<std::vector<std::string> *>(arg)->push_back(std::to_string(o->key) + "/" +
                                                                std::to_string(o->valuetype) + "/" +
                                                                std::string(kyt::view(o->vbuf)));
      },
      &out);
  return out;
}

// A new entry keeps its generic options in one block while only adds change the set. Reads, walks,
// records and copies see what option objects would give; a change unpacks the set, and a text read
// from the block stays where it was, as does one read before the block filled up.
TEST_F(Codec, NewGenericOptionsInABlockBehaveAsOptionObjects) {
  QE *block = qe_create_at(1);
  QE *objects = qe_create_at(1);
  // An option object first: that set stays made of objects.
  dorv_option_add(qe_generic_options(objects), DORV_KEY_SUBJECT, "first");
  // Both entries receive the same options from here on, so whatever differs later comes from the
  // way they are kept.
  qe_option_add(block, DORV_KEY_SUBJECT, "first");
  const std::vector<std::function<void(QE *)>> adds = {
      [](QE *qe) { qe_option_add(qe, DORV_KEY_MESSAGEIDIN, "abc-1"); },
      [](QE *qe) { qe_option_addint(qe, DORV_KEY_LASTDLRMSECS, -7); },
      [](QE *qe) { qe_option_addint64(qe, DORV_KEY_LASTDLRSECS, 5000000000LL); },
      [](QE *qe) { qe_option_addtime(qe, DORV_KEY_SUBMITTS, 1700000000); },
      [](QE *qe) { qe_option_add0(qe, dorv_option_create_string(DORV_KEY_ORIGID, "o-1", -1)); },
      [](QE *qe) { qe_option_replaceint(qe, DORV_KEY_ORIGINAL_DCS, 8); },  // none yet: an add
      [](QE *qe) { qe_option_add(qe, DORV_KEY_EXTRA_DESTADDR, "1"); },
      [](QE *qe) { qe_option_add(qe, DORV_KEY_EXTRA_DESTADDR, "2"); },
      [](QE *qe) { qe_option_add_custom(qe, "name", -1, "value", -1); },
  };
  // Read after every add: a look's summary of the keys must not hide a key added after it.
  for (const auto &add : adds) {
    // The comparison also asks for keys that are not added yet, so each turn looks up a key that
    // an earlier turn found missing.
    add(block);
    add(objects);
    expect_same_generic_reads(objects, block, "added");
  }
  // Kept as a bare pointer on purpose: the later checks compare the address after the walk and
  // read the text after the changes.
  const char *id = qe_option_get(block, DORV_KEY_MESSAGEIDIN);
  EXPECT_EQ(generic_walk(block), generic_walk(objects));
  EXPECT_EQ(qe_option_get(block, DORV_KEY_MESSAGEIDIN), id) << "the walk left the block as it is";
  EXPECT_EQ(hex_lower(record_options(block)), hex_lower(record_options(objects)));

  // A copy's block has no room to spare: its next add unpacks it rather than write past it.
  QE *copy = qe_duplicate(block);
  expect_same_generic_reads(objects, copy, "copy");
  qe_option_add(copy, DORV_KEY_NOTE, "a note");
  EXPECT_STREQ(qe_option_get(copy, DORV_KEY_NOTE), "a note");
  // Of two options with the same key a read returns the first, so unpacking has to keep their
  // order.
  EXPECT_EQ(qe_option_get2(copy, DORV_KEY_EXTRA_DESTADDR, nullptr), std::string("1"));
  qe_free0(copy);

  // 300 characters are more than the block takes for one option, which is used here for an add to
  // an existing set and at the end for a first option.
  const std::string long_note(300, 'n');
  const std::vector<std::function<void(QE *)>> changes = {
      [](QE *qe) { qe_option_replaceint(qe, DORV_KEY_ORIGINAL_DCS, 9); },  // there: a change
      [](QE *qe) { qe_option_delete(qe, DORV_KEY_EXTRA_DESTADDR); },
      [&](QE *qe) { qe_option_add(qe, DORV_KEY_NOTE, long_note.c_str()); },
  };
  // The changes run one after another on the same two entries, so the later ones meet a set that
  // is already unpacked.
  for (size_t i = 0; i < changes.size(); i++) {
    changes[i](block);
    changes[i](objects);
    expect_same_generic_reads(objects, block, "changed");
    EXPECT_EQ(generic_walk(block), generic_walk(objects)) << i;
    EXPECT_EQ(hex_lower(record_options(block)), hex_lower(record_options(objects))) << i;
  }
  // The pointer from before the changes still reads the old text, so unpacking must not free or
  // overwrite the block.
  EXPECT_STREQ(id, "abc-1");
  qe_free0(block);
  qe_free0(objects);

  // Adds past the block's room go on as option objects, in order.
  QE *full = qe_create_at(1);
  qe_option_add(full, DORV_KEY_EXTRA_DESTADDR, "0");
  // Taken while the set holds one option, to see whether the text survives the move from the block
  // to option objects.
  const char *first = qe_option_get(full, DORV_KEY_EXTRA_DESTADDR);
  // With the first one, 40 options share one key, and their values 0 to 39 make a lost or
  // misplaced one visible.
  for (int i = 1; i < 40; i++) {
    qe_option_add(full, DORV_KEY_EXTRA_DESTADDR, std::to_string(i).c_str());
  }
  std::vector<std::string> all;
  qe_foreach_keyed_option(
      full, DORV_KEY_EXTRA_DESTADDR,
      [](dorv_option_t *o, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->emplace_back(kyt::view(o->vbuf));
      },
      &all);
  ASSERT_EQ(all.size(), 40u);
  for (int i = 0; i < 40; i++) EXPECT_EQ(all[static_cast<size_t>(i)], std::to_string(i));
  EXPECT_STREQ(first, "0");
  qe_free0(full);

  // A first option the block cannot hold is an object from the start.
  QE *big = qe_create_at(1);
  qe_option_add(big, DORV_KEY_NOTE, long_note.c_str());
  EXPECT_EQ(qe_option_get(big, DORV_KEY_NOTE), long_note);
  qe_free0(big);
}

// An entry rebuilt from a record keeps its generic options as read until one changes; every read
// and write sees what one-by-one adds would have built.
TEST_F(Codec, LoadedGenericOptionsBehaveAsAddedOnes) {
  QE *added = rich_entry();
  qe_option_add(added, DORV_KEY_EXTRA_DESTADDR, "1");
  qe_option_add(added, DORV_KEY_EXTRA_DESTADDR, "2");
  // 12 fits an int, so adding it leaves the same type that reading the record gives; the type
  // comparison below depends on that.
  qe_option_addint64(added, DORV_KEY_LASTDLRSECS, 12);  // an INT64 within int is an INT
  qe_option_addint(added, DORV_KEY_SUBJECT, -7);
  const std::string record = record_options(added);
  QE *loaded = qe_create_at(1);
  ASSERT_EQ(qe_unpack_options(loaded, record.data(), static_cast<int>(record.size())), 0);
  // Packing straight after loading must give back the bytes that were read, in the same order.
  EXPECT_EQ(hex_lower(record_options(loaded)), hex_lower(record));

  const auto same_reads = [](QE *a, QE *b, const char *when) {
    expect_same_generic_reads(a, b, when);
  };
  same_reads(added, loaded, "loaded");

  // A copy of a loaded entry carries the set too.
  QE *copy = qe_duplicate(loaded);
  same_reads(added, copy, "copy");
  EXPECT_EQ(hex_lower(record_options(copy)), hex_lower(record_options(loaded)));
  qe_free0(copy);

  // A text read before a change stays readable after it.
  const char *before = qe_option_get(loaded, DORV_KEY_MESSAGEIDIN);
  const std::vector<std::function<void(QE *)>> changes = {
      [](QE *qe) { qe_option_delete(qe, DORV_KEY_PASSWORD); },  // not there: nothing changes
      [](QE *qe) { qe_option_add(qe, DORV_KEY_EXTRA_DESTADDR, "3"); },
      [](QE *qe) { qe_option_delete(qe, 300); },
      [](QE *qe) { qe_option_replaceint(qe, DORV_KEY_SUBJECT, 8); },
      [](QE *qe) { qe_delete_nonsystem(qe); },
  };
  // The changes accumulate and are made to both entries, the one built by adds serving as the
  // model for the loaded one.
  for (size_t i = 0; i < changes.size(); i++) {
    changes[i](added);
    changes[i](loaded);
    same_reads(added, loaded, "changed");
    EXPECT_EQ(hex_lower(record_options(loaded)), hex_lower(record_options(added))) << i;
  }
  EXPECT_STREQ(before, "abc-1");
  qe_free0(added);
  qe_free0(loaded);

  // A record whose options the block cannot hold as adds would (two MESSAGEIDIN: the last one
  // wins) is added one by one.
  const std::string twice = record + std::string("\xa3\x01\x02\x00\x00\x00zz", 8);
  QE *last = qe_create_at(1);
  // The appended bytes are key a3, type 01, length 2 and zz. The record then holds abc-1 and zz
  // under the same key, and one-by-one adds keep the later one.
  ASSERT_EQ(qe_unpack_options(last, twice.data(), static_cast<int>(twice.size())), 0);
  EXPECT_STREQ(qe_option_get(last, DORV_KEY_MESSAGEIDIN), "zz");
  int n = 0;
  qe_foreach_keyed_option(
      last, DORV_KEY_MESSAGEIDIN, [](dorv_option_t *, void *a) { ++*static_cast<int *>(a); }, &n);
  EXPECT_EQ(n, 1);
  qe_free0(last);
}

TEST_F(Codec, OverlongShortTextsAreCutWithAWarningNamingTheField) {
  dlr_t *d = plain_dlr();
  // 70000 does not fit the 2-byte length, whose largest value is 65535. Without the cut the length
  // would wrap and the reader would take the rest of the text for fields.
  const std::string long_address(70000, 'a');
  d->dlraddress = xstrdup(long_address.c_str());
  d->route = xstrdup(std::string(STORAGE_SHORT_TEXT_MAX, 'r').c_str());
  kyt::Vbuf record;
  storage_pack_dlr(record.get(), d);
  dlr_free(d);
  EXPECT_EQ(logged(),
            std::vector<std::string>{
                "storage_pack_dlr: DC_DLRADDRESS of record `d1' holds 70000 bytes, cut "
                "to 65535\n"})
      << "a text of exactly 65,535 bytes is kept whole and silently";

  dlr_t *back = dlr_create();
  ASSERT_EQ(storage_unpack_dlr(back, record.data(), record.len()), 0);
  // Since the length and the text were cut together, the record still reads to its end.
  EXPECT_EQ(std::string(back->dlraddress), long_address.substr(0, STORAGE_SHORT_TEXT_MAX));
  EXPECT_EQ(std::strlen(back->route), static_cast<size_t>(STORAGE_SHORT_TEXT_MAX));
  dlr_free(back);

  kyt::Vbuf plain;
  storage_addfield2(plain.get(), 9, long_address.data(), 70000);
  // One byte for the key, two for the length and 65535 of text: 65538 in all.
  EXPECT_EQ(plain.len(), 1 + 2 + STORAGE_SHORT_TEXT_MAX);
  EXPECT_EQ(logged(), std::vector<std::string>{
                          "storage_addfield2: field 9 holds 70000 bytes, cut to 65535\n"});
}

// The numeric id is the record's last field: a record of an earlier writer (without it) reads as 0,
// and a reader that stops at the first key above 20 reads every other field, as the bytes before
// the id are exactly the record without it.
TEST_F(Codec, NumericIdReadBothWays) {
  const std::string with = golden("dlr_full").bytes();
  // The field is one key byte and eight bytes of number, so 9 bytes come off the end.
  const std::string without = with.substr(0, with.size() - 9);
  ASSERT_EQ(with.substr(without.size()), unhex("15 00f2052a01000000"));
  for (const auto &[bytes, numid] : {std::pair{with, 5000000000LL}, std::pair{without, 0LL}}) {
    dlr_t *d = dlr_create();
    const Exact v(bytes);
    ASSERT_EQ(storage_unpack_dlr(d, v.data(), v.len()), 0);
    EXPECT_EQ(d->numid, numid);
    EXPECT_STREQ(d->pluginarg, "arg=1");
    // An id of 0 is not written, so the shorter record packs to its own bytes again and gains no
    // empty field.
    EXPECT_EQ(packed([&](vbuf_t *b) { storage_pack_dlr(b, d); }), bytes) << "packed again alike";
    dlr_free(d);
  }
  // A damaged id (fewer than 8 bytes) fails the record.
  dlr_t *d = dlr_create();
  // Seven of the eight bytes are left. The key is known, so this counts as damage and not as the
  // end of an older record.
  const Exact cut(with.substr(0, with.size() - 1));
  EXPECT_EQ(storage_unpack_dlr(d, cut.data(), cut.len()), -1);
  dlr_free(d);
}

TEST_F(Codec, ReadersStopAtFieldsOfLaterWriters) {
  // Each value holds a field this version does not know, followed by bytes that would fail the
  // record if they were read: the reader stops before them and keeps what it read.
  const std::string dlr_head = golden("dlr_plain").bytes().substr(0, STORAGE_DLR_HEADER);
  {
    dlr_t *d = dlr_create();
    // Key 00 holds the text hi. Then comes 16, that is 22, one above the numeric id's key 21, and
    // ffff, which as a length would reach far past the end.
    const Exact v(dlr_head + unhex("0000026869"
                                   "16"
                                   "ffff"));
    EXPECT_EQ(storage_unpack_dlr(d, v.data(), v.len()), 0);
    EXPECT_STREQ(d->sourceaddr, "hi");
    dlr_free(d);
  }
  {
    const Exact v(
        unhex("8042556500000000"
              "20000000"
              "0d0200000061"
              "62"
              "0e"
              "ffffffffff"));
    kyt::Vbuf pool, dest;
    // The username is field 0d, the last one known, and 0e is the first unknown one. The five ff
    // bytes behind it would make a length past the end.
    satentry_t *e = storage_unpack_sat(v.data(), v.len(), pool.get(), dest.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(kyt::view(e->username), "ab");
    satentry_free(e);
  }
  {
    const Exact v(
        unhex("10ff536500000000"
              "100e0000"
              "03ffffff"
              "0002000000"
              "6869"
              "05"
              "ffff"));
    // The header's fourth word begins with 03, of which bit 0 gives lb 1. The destination is key
    // 00, and reading ends at the unknown key 05.
    kwsession_t *s = storage_unpack_kwsession(v.data(), v.len());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->target->lb, 1) << "only bit 0 of byte 12 is read";
    EXPECT_EQ(s->lifetime, 3600);
    EXPECT_EQ(kyt::view(s->destaddr), "hi");
    kwsession_destroy(s);
  }
  {
    qeinfo_t qi;
    qeinfo_init(&qi);
    const Exact v(
        unhex("3d05000000"
              "17"
              "ffff"));
    EXPECT_EQ(storage_unpack_qeinfo(&qi, v.data(), v.len()), 0);
    EXPECT_EQ(qi.status, 5);
    qeinfo_destroy(&qi);
  }
  {
    connectorstate_t st{0};
    const Exact v(
        unhex("0001000000"
              "01"
              "ff"));
    EXPECT_EQ(storage_unpack_connectorstate(v.data(), v.len(), &st), 0);
    EXPECT_EQ(st.flags, 1);
  }
  {
    // The keyword store skips unknown fields instead, and reads numbers that do not parse as 0.
    const Exact v(
        unhex("0103000000343434"
              "7b0200000068 69"
              "1303000000616263"
              "5f02000000"
              "2d31"
              "000100000058"));
    // Key 7b holds hi and is passed over, which works because each field here carries its length.
    // Key 13 holds abc and gives dlr 0, key 5f holds the text -1 and gives that number, and the
    // closing field after them is still found.
    pbuf_t *list = storage_unpack_kwstore_entries(v.data(), v.len(), nullptr);
    ASSERT_EQ(pbuf_size(list), 1);
    auto e = static_cast<kwentry_t *>(pbuf_getat(list, 0));
    EXPECT_EQ(kyt::view(e->qeid_s), "444");
    EXPECT_EQ(e->dlr, 0);
    EXPECT_EQ(e->sent_at, -1);
    pbuf_free(list);
  }
  logged();
}

TEST_F(Codec, EmptyAndSmallValues) {
  // The 5 has to disappear: an empty record means no flags, not unchanged flags.
  connectorstate_t st{5};
  EXPECT_EQ(storage_unpack_connectorstate("", 0, &st), 0);
  EXPECT_EQ(st.flags, 0) << "a connector without state has an empty record";
  st.flags = 0;
  EXPECT_EQ(packed([&](vbuf_t *b) { storage_pack_connectorstate(b, &st); }), "");

  qeinfo_t qi;
  qeinfo_init(&qi);
  // A queue entry's info needs at least one byte, whereas the connector state above accepts an
  // empty value.
  EXPECT_EQ(storage_unpack_qeinfo(&qi, nullptr, 0), -1) << "no record";
  EXPECT_EQ(storage_unpack_qeinfo(&qi, "", 0), -1);
  qeinfo_destroy(&qi);

  EXPECT_EQ(storage_unpack_kwstore_entries("", 0, nullptr), nullptr);
  kyt::Vbuf pool("stale"), dest("stale");
  // Twelve zero bytes are a complete header and no fields. Both buffers start with old text and
  // have to come back empty, as the record names neither pool nor destination.
  satentry_t *e = storage_unpack_sat(std::string(12, '\0').data(), 12, pool.get(), dest.get());
  ASSERT_NE(e, nullptr) << "exactly 12 bytes: an entry with only expiry and charset";
  EXPECT_EQ(pool.view(), "") << "the store's fields are returned, never left from before";
  satentry_free(e);
  // This and the two calls below pass one byte less than the header of their record: 11 of 12, 15
  // of 16 and 47 of 48.
  EXPECT_EQ(storage_unpack_sat(std::string(11, '\0').data(), 11, nullptr, nullptr), nullptr);
  EXPECT_EQ(storage_unpack_kwsession(std::string(15, '\0').data(), 15), nullptr);
  dlr_t *d = dlr_create();
  EXPECT_EQ(storage_unpack_dlr(d, std::string(47, '\0').data(), 47), -1);
  dlr_free(d);
  EXPECT_EQ(logged(), std::vector<std::string>{}) << "short values are no corruption";
}

TEST_F(Codec, DamagedSatValuesAreLoggedAndDamagedSessionsFreed) {
  const Exact sat(
      unhex("8042556500000000"
            "20000000"
            "0a0900000034363730"));
  // Field 0a announces 9 bytes and 4 follow. The entry is refused as a whole, including the expiry
  // and charset that could be read.
  EXPECT_EQ(storage_unpack_sat(sat.data(), sat.len(), nullptr, nullptr), nullptr);
  EXPECT_EQ(logged(), std::vector<std::string>{"storage_unpack_sat: corrupt entry, ignored\n"});

  // A session naming a connector that is gone keeps the others; a damaged one is no session.
  const Exact kws(
      unhex("10ff536500000000"
            "100e0000"
            "00000000"
            "0305000000736d736331"
            "0304000000676f6e65"));
  // The second target names a connector that Codec does not register. It is dropped with a warning
  // and the session is kept, because a connector may be removed while sessions are stored.
  kwsession_t *s = storage_unpack_kwsession(kws.data(), kws.len());
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(pbuf_size(s->target->outs), 1);
  EXPECT_STREQ(static_cast<connector_t *>(pbuf_getat(s->target->outs, 0))->name, "smsc1");
  kwsession_destroy(s);
  EXPECT_EQ(logged(), std::vector<std::string>{
                          "rle_addout: route target connector `gone' not found, ignored\n"});
  const Exact cut(
      unhex("10ff536500000000"
            "100e0000"
            "00000000"
            "0305000000736d7363"));
  // Here the text is shorter than its length, 4 bytes instead of 5, so the bytes themselves are
  // damaged and no session is returned.
  EXPECT_EQ(storage_unpack_kwsession(cut.data(), cut.len()), nullptr);
}

TEST_F(Codec, DlrKeywordViewFollowsTheKeywordRead) {
  dlr_t *d = dlr_create();
  d->keyword = xstrdup("99");
  // Makes the view point into the keyword 99, which reading the record replaces. The view then has
  // to be made anew from 0012345, giving 12345.
  dlr_set_keyword_without_0(d);
  const std::string v = golden("dlr_full").bytes();
  ASSERT_EQ(storage_unpack_dlr(d, v.data(), static_cast<int>(v.size())), 0);
  EXPECT_STREQ(d->keyword_without_0, "12345") << "never a view into the freed old keyword";
  ASSERT_EQ(pbuf_size(d->parts), 2);
  EXPECT_STREQ(static_cast<char *>(pbuf_getat(d->parts, 1)), "p2");
  EXPECT_EQ(d->delay.tv_usec, 500000);
  EXPECT_EQ(d->destaddrin->ton, 1);
  EXPECT_STREQ(d->pluginarg, "arg=1");
  dlr_free(d);
}

// ---------------------------------------------------------------------------------------------
// Stored records and the libraries' own readers

class StoredRecords : public Codec {
 protected:
  kyt::test::TempDir dir;
  void SetUp() override {
    Codec::SetUp();
    // Both libraries' stores are created below the spool directory, so each test writes into a
    // directory of its own. The base class is set up before it and torn down after it.
    spooldir = xstrdup(dir.path().c_str());
  }
  void TearDown() override {
    ovk_free(spooldir);
    spooldir = nullptr;
    Codec::TearDown();
  }
};

// "key<TAB>value" lines in hexadecimal, in the order of `keys`.
std::string expected_listing(const std::vector<std::pair<std::string, std::string>> &records) {
  // Gives lower-case digits without blanks, a form the output of both tools can be brought to.
  std::string out;
  for (const auto &[k, v] : records) out += hex_lower(k) + "\t" + hex_lower(v) + "\n";
  return out;
}

TEST_F(StoredRecords, ReadBackByteEqualByTchmgrAndPlyvel) {
  std::vector<std::pair<std::string, std::string>> records;
  for (const Golden &g : goldens()) {
    std::string value = g.pack();
    // The queue-entry store puts the connector name and a NUL before the packed entry.
    if (std::string_view(g.name).substr(0, 2) == "qe") value = std::string("smsc1", 6) + value;
    records.emplace_back(g.name, value);
  }
  // A key with a NUL and bytes above 7f shows that keys are passed by length and not treated as
  // text.
  records.emplace_back(std::string("\x00\x01\xfe\xff", 4), unhex("0001000000"));

  TCHDB *hdb = nullptr;
  ASSERT_EQ(tc_init("codec", &hdb, -1), 0);
  ldb_t *db = ldb_open("codec");
  ASSERT_NE(db, nullptr);
  for (const auto &[k, v] : records) {
    // The same keys and values go into both stores, so one expected listing serves for the two
    // comparisons.
    ASSERT_TRUE(
        tchdbput(hdb, k.data(), static_cast<int>(k.size()), v.data(), static_cast<int>(v.size())));
    ASSERT_EQ(ldb_update_record3(db, k.data(), static_cast<int>(k.size()), v.data(),
                                 static_cast<int>(v.size())),
              0);
  }
  // Both stores are closed before the tools start: data still held in memory would be missing, and
  // LevelDB lets just one process open a database.
  tc_close(hdb);
  ldb_close(db);

  kyt::Vbuf path;
  tc_getdbpath("codec", path.get());
  const kyt::test::ProcessResult tc =
      kyt::test::run_process({"tchmgr", "list", "-pv", "-px", path.str()});
  ASSERT_EQ(tc.status, 0) << tc.err;
  std::string listing;
  for (char c : tc.out) {
    // tchmgr prints upper-case digits with blanks between the bytes. Dropping the blanks keeps the
    // tab between key and value and the line ends.
    if (c != ' ') listing.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // Hash order is the library's: compare as sorted lines.
  auto sorted_lines = [](const std::string &text) {
    // Sorting whole lines also compares the number of records, since a missing or doubled one
    // changes the list.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(sorted_lines(listing), sorted_lines(expected_listing(records)));

  // The path buffer is used again, now for the LevelDB directory of the same name.
  ldb_build_path(path.get(), "codec");
  const kyt::test::ProcessResult ldb =
      kyt::test::run_process({kyt::test::kDebianPython, "-c",
                              "import plyvel, sys\n"
                              "db = plyvel.DB(sys.argv[1])\n"
                              "for k, v in db: print(k.hex() + '\\t' + v.hex())\n"
                              "db.close()\n",
                              path.str()});
  ASSERT_EQ(ldb.status, 0) << ldb.err;
  // LevelDB records the name of its comparator and refuses to open a database with another one, so
  // plyvel, opening with the default, also confirms the order in use.
  EXPECT_EQ(sorted_lines(ldb.out), sorted_lines(expected_listing(records)))
      << "LevelDB's default byte order";
}

}  // namespace
