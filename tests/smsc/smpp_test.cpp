// The SMPP PDU codec: decoding edge cases read from a socket pair, the reader's time limits,
// the body writers, the PDU-log line, and two independent codecs as oracles in both directions:
// libsmpp34 (linked in) and the npm package `smpp` (run by node from tests/support).
#include "smsc/smpp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <smpp34.h>
#include <smpp34_structs.h>
// After the structures it names.
#include <smpp34_params.h>
}

#include "foundation/vbuf.h"
#include "support/hextext.h"
#include "support/logfixture.h"
#include "support/loopback.h"
#include "support/process.h"

using kyt::test::hex_lower;

namespace {

// ---------------------------------------------------------------------------------------------
// Bytes of PDUs, written out in the tests

std::string unhex(std::string_view hex) {
  // Takes two digits per byte, so "6869" gives "hi". The condition i + 1 < size leaves out an odd
  // last digit, an empty string gives no bytes, and std::stoi throws on a pair that holds no
  // number.
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}
// The braces pick the initializer-list constructor of std::string, so zero bytes are kept and the
// result has four bytes whatever the value: be32(16) is 00 00 00 10.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
// Keeps the low 16 bits, high byte first: 0x020C becomes 02 0C. A value over 65535 wraps, so sizes
// passed through here have to stay below that.
std::string be16(int v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
// Keeps the low eight bits, so 0x34 is one byte 34 and -1 would be FF.
std::string byte(int v) { return std::string(1, static_cast<char>(v)); }
// The count of 1 is spelled out because appending the literal "\0" as a C string would add nothing
// at all.
std::string cstr(const std::string &s) { return s + std::string(1, '\0'); }
// The length counts the value alone, not the four bytes of tag and length: tlv(0x020C, be16(7)) is
// 02 0C 00 02 00 07.
std::string tlv(int tag, const std::string &value) {
  return be16(tag) + be16(static_cast<int>(value.size())) + value;
}
// A whole PDU; `length` overrides command_length.
std::string pdu(uint32_t id, const std::string &body, int trn = 1, int status = 0,
                int64_t length = -1) {
  // command_length counts the 16 header bytes too: a five-byte body gives 21. The override is 64
  // bits wide so that 0xFFFFFFFF can be asked for and still differ from -1, which means "work it
  // out".
  const uint32_t len = length >= 0 ? static_cast<uint32_t>(length) : 16 + body.size();
  // On the wire the status stands before the sequence number, the reverse of the parameter order,
  // where trn comes first because more tests set it.
  return be32(len) + be32(id) + be32(static_cast<uint32_t>(status)) + be32(trn) + body;
}
std::string str(const vbuf_t &b) { return std::string(kyt::view(&b)); }

// submit_sm body: addresses 4670000 -> 4670001, esm_class 0, registered_delivery 1.
std::string submit_body(const std::string &sm, const std::string &tlvs = "",
                        const std::string &times = std::string(2, '\0'), int sm_length = -1) {
  // `times` stands for two C strings, the schedule and the validity period; its default of two
  // NULs leaves both empty. `sm_length` replaces the true count, so a row can claim 9 bytes while
  // "hello" brings 5. The TLVs follow straight after the text, which is why a wrong count also
  // shifts where they would begin.
  return cstr("CMT") + byte(1) + byte(1) + cstr("4670000") + byte(1) + byte(1) + cstr("4670001") +
         byte(0) + byte(0) + byte(0) + times + byte(1) + byte(0) + byte(0) + byte(5) +
         byte(sm_length >= 0 ? sm_length : static_cast<int>(sm.size())) + sm + tlvs;
}

// A record on its own body storage, cleared at the end.
struct Op {
  // Lent to the record as its first body storage. It lives in the same object, so it lasts as long
  // as the record that points to it.
  char storage[SMPP_READ_BUFSIZE];
  smpp_op_t op;
  // The record has to be initialised before any field is read, since the "not set" values differ
  // from field to field and are not simply zero.
  Op() { smpp_op_init(&op, storage, sizeof storage); }
  // Releases what the record gathered beyond the lent array, such as a body that moved to the
  // heap.
  ~Op() { smpp_op_clear(&op); }
  // A copy would hold pointers into the storage of the first object, and both destructors would
  // then clear the same buffers.
  Op(const Op &) = delete;
  Op &operator=(const Op &) = delete;
  smpp_op_t *operator->() { return &op; }
  smpp_op_t *get() { return &op; }
};

// The record as the PDU log shows it, without "datalen:".
std::string fields(const smpp_op_t *op) {
  // The dump begins with "datalen:<n>", taken from the zeroed header here, and the fields follow
  // after a blank. Cutting at the first blank works because blanks inside values are escaped, as
  // GoldenLines checks.
  kyt::Vbuf data;
  smpp_header_t h{};
  smpp_pdudump_parts(&h, op, 0, nullptr, data.get());
  const std::string s = data.str();
  const size_t blank = s.find(' ');
  // Without a blank there is nothing but "datalen:0", so a record with no field set gives an empty
  // string.
  return blank == std::string::npos ? "" : s.substr(blank + 1);
}

// Decodes a whole PDU held in memory the way the reader does once the bytes are in.
int decode(const std::string &bytes, smpp_op_t *op, int version = 34) {
  // Fewer than 16 bytes cannot hold a header. The -99 is none of the results that the tests
  // expect, so the text "refused" from encode(), seven bytes long, or an empty lib_pack() result
  // fails the assertion instead of being read past its end.
  if (bytes.size() < 16) return -99;
  smpp_parse_header(reinterpret_cast<const unsigned char *>(bytes.data()), &op->header);
  vbuf_init(&op->data);
  vbuf_append2(&op->data, bytes.data() + 16, static_cast<int>(bytes.size() - 16));
  // A bare header is a whole PDU, as in enquire_link or an answer that carries an error. It counts
  // as success and leaves the fields at their initial values.
  if (op->data.len == 0) return 0;
  // The zeroed context has no session name and no log mode. The version is the one setting given,
  // as 33 or 34 in decimal, and it decides whether TLVs after submit_sm are read.
  smpp_ctx_t ctx{};
  ctx.interfaceversion = version;
  return smpp_parse_data(&ctx, op);
}

// Encodes the record; the PDU bytes, or "refused".
std::string encode(smpp_op_t *op, int version = 34) {
  kyt::Vbuf out;
  // "refused" is shorter than a PDU header, so it cannot be mistaken for an encoded PDU, and a
  // test can compare against it directly.
  if (smpp_op_encode(op, out.get(), version) != 0) return "refused";
  return out.str();
}

// ---------------------------------------------------------------------------------------------
// A socket pair: our end in a handle, the test writes the peer's bytes.

struct Pair {
  // Members are set up in the order written, so both sockets exist before the constructor body
  // hands ours to the handle.
  kyt::test::ConnectedPair conn = kyt::test::connect_pair(kyt::test::Transport::kSocketPair);
  FaxData *fd = fd_create();
  // A second pointer to the handle in `fd`, set once the handle has its socket. It stays null when
  // no pair could be made, which tells the destructor's release apart from the plain free.
  FaxData *session = nullptr;
  Pair() {
    // A constructor cannot report the failure, so the object is left without a session. EdgeCases
    // looks at conn.peer before it sends anything.
    if (conn.ours < 0) return;
    fd_fb_create(fd, conn.ours);
    conn.ours = -1;  // the handle closes it
    session = fd;
  }
  ~Pair() {
    // The release comes first: `session` names the same handle as `fd`, and after fd_free it would
    // point at freed memory.
    fd_release_ptr(&session);
    fd_free(fd);
  }
  Pair(const Pair &) = delete;
  Pair &operator=(const Pair &) = delete;
  void send(const std::string &bytes) const { kyt::test::send_all(conn.peer, bytes); }
  void hang_up() { conn.hang_up(); }
  // The time limit is in tenths of a second, so the default 2 is 0.2 s, and a new deadline starts
  // with each call. The tests expect 0 for a PDU taken in, 2 for one refused by its length, 3 for
  // a body that did not decode, -1 for silence and -2 when the session is over.
  int read(smpp_op_t *op, int version = 34, int tenths = 2) const {
    smpp_ctx_t ctx{};
    ctx.connector = "smsc1";
    ctx.nameno = "(smsc1,0)";
    ctx.interfaceversion = version;
    ctx.fd = fd;
    deadline_t d;
    deadline_init(tenths, &d);
    return smpp_read_operation(&ctx, op, &d);
  }
};

// ---------------------------------------------------------------------------------------------
// Decoding

// Every row is written to a socket pair and read back: the result, the header as decoded and the
// record as the PDU log shows it.
TEST(SmppDecode, EdgeCases) {
  // Message reference 7, two segments in total, this one the first. On the wire the total (0x020E)
  // stands before the segment number (0x020F), while the log shows them the other way round.
  const std::string sar = tlv(0x020C, be16(7)) + tlv(0x020E, byte(2)) + tlv(0x020F, byte(1));
  // The decoded submit_sm and deliver_sm of submit_body, as the log orders their fields.
  const std::string head = "DATACODING:0 DESTADDRNPI:1 DESTADDRTON:1 ESMCLASS:0";
  // The expected text is cut into pieces where other fields can slot in: MESSAGESTATE2 goes before
  // this one, the SAR values after it. Integers come first in the line and strings follow.
  const std::string reg = " REGISTEREDDELIVERY:1";
  const std::string src = " SOURCEADDRNPI:1 SOURCEADDRTON:1";
  const std::string texts = " DESTADDR:4670001 SERVICETYPE:CMT SOURCEADDR:4670000";
  // What submit_sm shows for submit_body without text or TLVs. The deliver_sm rows build their own
  // line from the pieces, because SMDEFAULTMSGID is missing there.
  const std::string submitted = head + reg + " SMDEFAULTMSGID:5" + src + texts;
  struct Case {
    const char *why;
    std::string bytes;
    // 33 or 34 in decimal, not the 0x33 or 0x34 that a bind carries on the wire.
    int version;
    std::string want;  // "<result> <command_id> <trn>", then the fields of a decoded PDU
  };
  // The rows that stop the TLV loop put a recognisable parameter beside the bad one. SOURCEPORT:80
  // (0x020A) stands before a one-byte 0x0204 or a TLV that claims ten bytes and has three, and
  // must survive; SAR values after the bad 0x0204 must not show. In the data_sm row the port comes
  // after the time to live of 0x80000001, which does not fit a positive int, so no port is
  // expected. The size rows use 100001 as the first body length over the limit.
  const std::vector<Case> cases = {
      {"an ordinary submit_sm: SAR parameters into their fields", pdu(4, submit_body("hello", sar)),
       34,
       "0 4 1 " + head + reg + " SARMSGREFNUM:7 SARSEGMENTSEQNUM:1 SARTOTALSEGMENTS:2 " +
           "SMDEFAULTMSGID:5" + src + texts + " SHORTMESSAGE:68656C6C6F"},
      {"command_length 10: refused from the header, command_id 0, sequence number kept",
       pdu(4, "", 9, 0, 10), 34, "2 0 9"},
      {"command_length 0xFFFFFFFF counts as oversized", pdu(4, "", 9, 0, 0xFFFFFFFFLL), 34,
       "2 0 9"},
      {"a body one byte over 100000 is refused unread", pdu(4, "", 3, 0, 16 + 100001), 34, "2 0 3"},
      {"sm_length past the body: not decoded, told apart from silence",
       pdu(4, submit_body("hello", "", std::string(2, '\0'), 9)), 34, "3 4 1"},
      {"an unknown tag 0x1400 is kept under its number",
       pdu(4, submit_body("hi", tlv(0x1400, "AB"))), 34,
       "0 4 1 " + submitted + " ?5120:4142 SHORTMESSAGE:6869"},
      {"a 3.3 session reads no TLVs", pdu(4, submit_body("hi", tlv(0x1400, "AB") + sar)), 33,
       "0 4 1 " + submitted + " SHORTMESSAGE:6869"},
      {"0x0204 of length 1 stops the TLVs; the PDU still counts",
       pdu(4, submit_body("hi", tlv(0x020A, be16(80)) + tlv(0x0204, byte(5)) + sar)), 34,
       "0 4 1 " + head + reg + " SMDEFAULTMSGID:5" + src + " SOURCEPORT:80" + texts +
           " SHORTMESSAGE:6869"},
      {"a TLV running past the body stops the loop, what came before stays",
       pdu(4, submit_body("hi", tlv(0x020A, be16(80)) + be16(0x0424) + be16(10) + "abc")), 34,
       "0 4 1 " + head + reg + " SMDEFAULTMSGID:5" + src + " SOURCEPORT:80" + texts +
           " SHORTMESSAGE:6869"},
      {"a 4-byte value with the top bit set stops the loop",
       pdu(0x103, cstr("") + byte(1) + byte(1) + cstr("1") + byte(1) + byte(1) + cstr("2") +
                      byte(0) + byte(0) + byte(0) + tlv(0x0017, be32(0x80000001u)) +
                      tlv(0x020A, be16(80))),
       34,
       "0 259 1 DATACODING:0 DESTADDRNPI:1 DESTADDRTON:1 ESMCLASS:0 REGISTEREDDELIVERY:0 "
       "SOURCEADDRNPI:1 SOURCEADDRTON:1 DESTADDR:2 SOURCEADDR:1"},
      {"deliver_sm: the message centre's times and default message are dropped",
       pdu(5, submit_body("r", "", cstr("240301120000000+") + cstr("000001000000000R"))), 34,
       "0 5 1 " + head + reg + src + texts + " SHORTMESSAGE:72"},
      {"a string without its NUL fails", pdu(0x80000004, "12345"), 34, "3 2147483652 1"},
      {"an empty message_payload (npm smpp sends one for an empty text) decodes",
       pdu(4, submit_body("", tlv(0x0424, ""))), 34, "0 4 1 " + submitted},
      {"receipted_message_id loses its trailing NULs",
       pdu(5, submit_body("", tlv(0x001E, std::string("ab12\0\0", 6)) + tlv(0x0427, byte(2)))), 34,
       "0 5 1 " + head + " MESSAGESTATE2:2" + reg + src +
           " DESTADDR:4670001 RECEIPTEDMESSAGEID:ab12 SERVICETYPE:CMT SOURCEADDR:4670000"},
      {"tag 199 is a plain parameter, not a DORV custom option",
       pdu(4, submit_body("", tlv(199, "a=b"))), 34, "0 4 1 " + submitted + " ?199:613D62"},
      {"bind: the address range lands in the option set, the password is masked",
       pdu(2, cstr("esme") + cstr("secret") + cstr("VMA") + byte(0x34) + byte(1) + byte(1) +
                  cstr("^46") + tlv(0x1400, "x")),
       34,
       "0 2 1 ADDRTON:1 ADDRNPI:1 INTERFACEVERSION:52 PASSWORD:*** SYSTEMID:esme "
       "SYSTEMTYPE:VMA ADDRESSRANGE:^46"},
      {"query_sm_resp: final date and error code in the option set",
       pdu(0x80000003, cstr("77") + cstr("2403011200000000+") + byte(2) + byte(9)), 34,
       "0 2147483651 1 MESSAGESTATE:2 MESSAGEID:77 FINALDATE:2403011200000000+ ERRORCODE:9"},
      {"submit_sm_resp reads only the message id", pdu(0x80000004, cstr("abc") + "junk"), 34,
       "0 2147483652 1 MESSAGEID:abc"},
      {"an empty body is not decoded", pdu(0x80000002, "", 4, 14), 34, "0 2147483650 4"},
      {"an unknown command is not decoded", pdu(0x104, "\x01\x02"), 34, "0 260 1"},
  };
  for (const Case &c : cases) {
    // The rows share the same assertions, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.why);
    // A new pair for each row, so bytes that a refused PDU leaves unread cannot be taken for the
    // header of the next one.
    Pair p;
    // Without a socket pair no row can run, so this leaves the test instead of failing row after
    // row.
    ASSERT_GE(p.conn.peer, 0);
    p.send(c.bytes);
    Op op;
    // For the oversized rows no body is ever sent. The expected 2 therefore also shows that the
    // length is judged from the header alone: waiting for the body would end in -2, as TimeLimits
    // shows for a late one.
    const int r = p.read(op.get(), c.version);
    // command_id is unsigned, so answers appear as large decimals: 0x80000004 is 2147483652.
    std::string got = std::to_string(r) + " " + std::to_string(op->header.command_id) + " " +
                      std::to_string(op->header.trn);
    const std::string f = fields(op.get());
    // Fields are added for result 0 alone. A body that failed halfway may have filled some of
    // them, and what they hold then is not part of what the row checks.
    if (r == 0 && !f.empty()) got += " " + f;
    EXPECT_EQ(got, c.want);
  }
}

// A message_payload takes the place of the short message when it holds text, and an empty one does
// not. The first PDU carries both "short" and "long text" to show which wins, and the second
// differs only in the payload's length.
TEST(SmppDecode, MessageTextAndFieldStorage) {
  Op op;
  ASSERT_EQ(decode(pdu(4, submit_body("short", tlv(0x0424, "long text"))), op.get()), 0);
  int len = 0;
  const char *text = smpp_op_message(op.get(), &len);
  // Built from pointer and length, as message text may hold zero bytes and need not end in one.
  EXPECT_EQ(std::string(text, len), "long text");
  Op empty_payload;
  ASSERT_EQ(decode(pdu(4, submit_body("short", tlv(0x0424, ""))), empty_payload.get()), 0);
  text = smpp_op_message(empty_payload.get(), &len);
  EXPECT_EQ(std::string(text, len), "short");

  // smpp_add_*: members where the key has one, the option set otherwise.
  Op rec;
  // A length of -1 asks the call to measure a NUL-terminated string. Binary values need their real
  // length instead.
  smpp_add_string(rec.get(), SMPP_KEY_DESTADDR, "4670001", -1);
  smpp_add_string(rec.get(), SMPP_KEY_ADDRESSRANGE, "^46", -1);
  // SMLENGTH lands in the member sm_length. ERRORCODE, although the record also has an error_code
  // member for the writers, goes into the option set, which is why project() looks there first.
  smpp_add_int(rec.get(), SMPP_KEY_SMLENGTH, 12);
  smpp_add_int(rec.get(), SMPP_KEY_ERRORCODE, 3);
  smpp_add_int(rec.get(), SMPP_TLV_PAYLOADTYPE, 1);
  EXPECT_EQ(str(rec->destaddr), "4670001");
  EXPECT_EQ(rec->sm_length, 12);
  // The address range is the other key with two homes: it is added to the option set here, while
  // the bind writer takes the member address_range.
  EXPECT_STREQ(dorv_oh_get(&rec->oh, SMPP_KEY_ADDRESSRANGE), "^46");
  // The -1 is what a missing key would give, so the 3 can come only from the stored option.
  EXPECT_EQ(dorv_oh_getint(&rec->oh, SMPP_KEY_ERRORCODE, -1), 3);
  EXPECT_EQ(dorv_oh_getint(&rec->oh, SMPP_TLV_PAYLOADTYPE, -1), 1);
}

// Ordinary PDUs live on lent storage; a cleared record is ready again on the same storage.
TEST(SmppDecode, RecordLifeCycle) {
  Op op;
  // 300 bytes are more than the one-byte sm_length can count, so the text has to travel as
  // message_payload.
  const std::string big(300, 'x');
  ASSERT_EQ(decode(pdu(4, submit_body("hello", tlv(0x0424, big) + tlv(0x1400, "z"))), op.get()), 0);
  EXPECT_EQ(op->shortmessage.ptr, op->lent) << "the short message sits in lent storage";
  // The copy takes over the strings and the raw body but not the header, the integers or the
  // options. A caller that wants to send the copy has to set those again.
  smpp_op_t *dup = smpp_op_dup(op.get());
  EXPECT_EQ(str(dup->message_payload), big);
  EXPECT_EQ(str(dup->destaddr), "4670001");
  EXPECT_EQ(str(dup->data), str(op->data));
  EXPECT_EQ(dup->header.command_id, 0u) << "the header starts fresh";
  EXPECT_EQ(dup->sourceaddrton, -1) << "integers start fresh";
  EXPECT_EQ(dup->oh.noptions, 0) << "the option set starts fresh";
  // Freed while the first record is still in use. The checks after it go on with that record, so
  // the two may not share buffers.
  smpp_op_free(dup);
  // A null record is accepted; the check is simply that the call returns.
  smpp_op_free(nullptr);

  smpp_op_clear(op.get());
  // After the clear the body buffer points at the array given to smpp_op_init once more, so the
  // next PDU starts on lent storage without a second init.
  EXPECT_EQ(op->data.ptr, op.storage);
  EXPECT_EQ(op->oh.noptions, 0);
  EXPECT_EQ(op->sourceaddrton, -1);
  // The time to live has a marker of its own for "not set", where the address types checked above
  // use -1.
  EXPECT_EQ(op->qos_time_to_live, SMPP_QOS_NOT_SET);
  EXPECT_EQ(op->message_payload.len, 0u);
  // Decoding again without smpp_op_init shows that the cleared record is complete. "again" has the
  // length of "hello", so a wrong text here would come from the content, not from the size.
  ASSERT_EQ(decode(pdu(4, submit_body("again")), op.get()), 0);
  EXPECT_EQ(str(op->shortmessage), "again");
}

TEST(SmppDecode, Names) {
  // Needed just for numbers without a name, which are written into it as '?' and the decimal
  // value. Known names and the gap at 0x10010 are looked up with null in its place.
  char buf[SMPP_FIELDNAME_BUFSIZE];
  EXPECT_STREQ(smpp_fieldname(SMPP_KEY_SYSTEMID, nullptr), "SYSTEMID");
  EXPECT_STREQ(smpp_fieldname(SMPP_KEY_ERRORCODE, nullptr), "ERRORCODE");
  EXPECT_STREQ(smpp_fieldname(SMPP_KEY_ESMEADDR, nullptr), "ESMEADDR");
  EXPECT_STREQ(smpp_fieldname(SMPP_KEY_SOURCEADDR_READABLE, nullptr), "SOURCEADDR_READABLE");
  EXPECT_STREQ(smpp_fieldname(SMPP_TLV_ITSSESSIONINFO, nullptr), "ITSSESSIONINFO");
  EXPECT_EQ(smpp_fieldname(0x10010, nullptr), nullptr) << "a gap in the mandatory numbers";
  EXPECT_STREQ(smpp_fieldname(0x1500, buf), "?5376");
  // The largest int gives the longest such text: '?', ten digits and the NUL, twelve bytes in all.
  EXPECT_STREQ(smpp_fieldname(0x7FFFFFFF, buf), "?2147483647");
  EXPECT_STREQ(smpp_opname(0x80000000u), "GENERIC_NACK");
  EXPECT_STREQ(smpp_opname(0x80000103u), "DATA_SM_RESP");
  EXPECT_STREQ(smpp_opname(0x0000000Bu), "OUTBIND");
  // The response bit does not make a name by itself: OUTBIND is known, but the protocol has no
  // answer to it, so 0x8000000B stays UNKNOWN.
  EXPECT_STREQ(smpp_opname(0x8000000Bu), "UNKNOWN");
  EXPECT_STREQ(smpp_opname(0x00000104u), "UNKNOWN");
  // These convert between the version byte of a bind and the decimal form used in the context by
  // reading the hexadecimal digits as decimal ones: 0x34 is 52 as a number but becomes 34, and 33
  // goes back to 0x33.
  EXPECT_EQ(hex2dec(0x34), 34);
  EXPECT_EQ(hex2dec(0x50), 50);
  EXPECT_EQ(dec2hex(33), 0x33);
  EXPECT_EQ(dec2hex(50), 0x50);
}

// ---------------------------------------------------------------------------------------------
// Reading under the time limits

struct Later {
  // Runs one action after a delay while the test's own thread sits in a read, so that bytes can
  // arrive in the middle of a PDU.
  std::thread t;
  Later(int ms, std::function<void()> f)
      : t([ms, f] {
          // The delay counts from the start of the thread, shortly before the read begins. The
          // delays used below keep several tenths of a second away from the limits they test.
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          f();
        }) {}
  // Waits for the action to finish. The actions hold references to the Pair, so a Later must be
  // declared after it: it is then destroyed first and the socket is still open. Destroying a
  // thread that was not joined would end the program.
  ~Later() { t.join(); }
};

TEST(SmppRead, TimeLimits) {
  // An enquire_link, 16 bytes with no body, so the cuts at 7 and 9 bytes below fall inside the
  // header.
  const std::string whole = pdu(0x15, "", 5);
  // 21 bytes: the header and "id-1" with its NUL. A cut at 18 leaves the header whole and the body
  // two bytes in.
  const std::string with_body = pdu(0x80000004, cstr("id-1"), 6);
  {
    SCOPED_TRACE("a header split 0.5 s after a 0.1 s deadline is read whole");
    Pair p;
    p.send(whole.substr(0, 7));
    // Sent at 0.5 s, long after the 0.1 s deadline has run out. The read must still succeed, so
    // the deadline limits the wait for a PDU to begin and not the reading of one that has begun.
    Later rest(500, [&] { p.send(whole.substr(7)); });
    Op op;
    EXPECT_EQ(p.read(op.get(), 34, 1), 0);
    EXPECT_EQ(op->header.command_id, 0x15u);
    EXPECT_EQ(op->header.trn, 5);
  }
  {
    SCOPED_TRACE("a body more than a second late ends the session");
    Pair p;
    p.send(with_body.substr(0, 18));
    // 1.3 s is past the second allowed for the rest of a body, whatever the caller's deadline was.
    Later rest(1300, [&] { p.send(with_body.substr(18)); });
    Op op;
    // The result is -2 and not -1: part of the PDU has been taken from the stream, and its
    // remaining bytes would be read as the next header if the session went on.
    EXPECT_EQ(p.read(op.get()), -2);
  }
  {
    SCOPED_TRACE("a body in time after the header is read");
    Pair p;
    p.send(with_body.substr(0, 18));
    // 0.3 s lies between the two limits, past the caller's 0.1 s deadline but within the second
    // for the body, so this shows that the body has a limit of its own.
    Later rest(300, [&] { p.send(with_body.substr(18)); });
    Op op;
    EXPECT_EQ(p.read(op.get(), 34, 1), 0);
    EXPECT_EQ(str(op->messageid), "id-1");
  }
  {
    SCOPED_TRACE("a close in the middle of the body");
    Pair p;
    p.send(with_body.substr(0, 18));
    // The bytes already sent can still be read after the close. The reader gets the header and two
    // body bytes, then the end of the stream.
    p.hang_up();
    Op op;
    EXPECT_EQ(p.read(op.get()), -2);
  }
  {
    SCOPED_TRACE("a close in the middle of the header");
    Pair p;
    // Nine bytes are past command_length and command_id but short of a header, so there is no PDU
    // to report, only a session that ended.
    p.send(whole.substr(0, 9));
    p.hang_up();
    Op op;
    EXPECT_EQ(p.read(op.get()), -2);
  }
  {
    SCOPED_TRACE("silence: nothing before the deadline, the session goes on");
    Pair p;
    Op op;
    // -1 promises that nothing was taken from the stream, and the second read proves it by getting
    // the same PDU whole.
    EXPECT_EQ(p.read(op.get(), 34, 1), -1);
    p.send(whole);
    EXPECT_EQ(p.read(op.get(), 34, 1), 0) << "the next call reads normally";
  }
  {
    SCOPED_TRACE("a closed connection");
    Pair p;
    p.hang_up();
    Op op;
    // A close is told apart from silence even when no byte came: -2 here, -1 in the block before.
    EXPECT_EQ(p.read(op.get()), -2);
  }
  {
    SCOPED_TRACE("a body beyond the caller's storage moves to the heap");
    Pair p;
    // The whole payload is compared after the read, so bytes lost or repeated while the body moved
    // from the lent array to a larger buffer would show.
    const std::string payload(6000, 'p');
    p.send(pdu(4, submit_body("", tlv(0x0424, payload))));
    Op op;
    EXPECT_EQ(p.read(op.get()), 0);
    EXPECT_EQ(str(op->message_payload), payload);
  }
}

// ---------------------------------------------------------------------------------------------
// Encoding

TEST(SmppEncode, Bodies) {
  struct Case {
    const char *why;
    // The id and the status go into the header before the record is filled. The writers choose the
    // body by both: an answer with an error status may lose its body.
    uint32_t id;
    int status;
    // Sets the fields on a fresh record, so a field that the row does not mention goes out in its
    // "not set" form.
    std::function<void(smpp_op_t *)> fill;
    int version;
    std::string want;  // body bytes in hexadecimal, or "refused"
  };
  // The part that the message rows have in common. Service type, protocol id, priority and times
  // are left alone on purpose: the expected bytes show them as a lone NUL or zero.
  auto addresses = [](smpp_op_t *op) {
    smpp_add_string(op, SMPP_KEY_SOURCEADDR, "4670000", -1);
    smpp_add_string(op, SMPP_KEY_DESTADDR, "4670001", -1);
    op->sourceaddrton = op->sourceaddrnpi = op->destaddrton = op->destaddrnpi = 1;
    op->esm_class = 0;
    op->registered_delivery = 1;
    op->data_coding = 0;
  };
  // From the service type, here a lone NUL, to the priority flag. After it the rows list the two
  // times, then registered_delivery, replace_if_present, data_coding and the default message id,
  // then sm_length.
  const std::string sm_head =
      "00"
      "0101" +
      hex_lower("4670000") +
      "00"
      "0101" +
      hex_lower("4670001") +
      "00"
      "000000";
  const std::vector<Case> cases = {
      {"sm_length 0 is a single zero byte; an empty payload is never written", 4, 0, addresses, 34,
       sm_head + "0000"
                 "01000000"
                 "00"},
      {"deliver_sm: lone NULs for the times, replace_if_present 0", 5, 0,
       [&](smpp_op_t *op) {
         // The time and the replace flag are set to values that would show. The expected body
         // still has two NULs and a zero in their places, the same as in the submit_sm row, and
         // then sm_length 2 with the text.
         addresses(op);
         smpp_add_string(op, SMPP_KEY_SCHEDULEDELIVERYTIME, "240301120000000+", -1);
         op->replace_if_present = 1;
         smpp_add_string(op, SMPP_KEY_SHORTMESSAGE, "hi", -1);
       },
       34,
       sm_head + "0000"
                 "01000000"
                 "02"
                 "6869"},
      {"common TLVs in order, then the option set: 0x0501 as one byte, texts, no integers", 4, 0,
       [&](smpp_op_t *op) {
         // Set in a different order from the expected bytes, which shows that the writer follows
         // its own order and not that of the calls. Members come first, and what the option set
         // holds follows.
         addresses(op);
         smpp_add_string(op, 0x1400, "x", 1);
         // 0x112 does not fit the one-byte value of 0x0501, so the low byte 12 is what goes out.
         dorv_option_addint(&op->oh, SMPP_TLV_USSDSERVICEOP, 0x112);
         // An integer in the option set has no wire width to go by. This one and the address range
         // in the next call, whose key is no 16-bit tag, are both absent from the expected bytes.
         dorv_option_addint(&op->oh, SMPP_TLV_PAYLOADTYPE, 1);
         smpp_add_string(op, SMPP_KEY_ADDRESSRANGE, "no tag", -1);
         op->sar_segment_seqnum = 1;
         op->sar_total_segments = 2;
         // Zero is a real reference number and is written as 020c00020000. "Not set" is -1 for the
         // SAR fields, so a writer that tests for non-zero would lose it.
         op->sar_msg_ref_num = 0;
         op->destport = 9200;
         op->dest_addr_subunit = 1;
         op->message_state2 = 2;
         // Length 3 takes the NUL in, as the value of this TLV is a C string: 001e 0003 72 31 00.
         smpp_add_string(op, SMPP_TLV_RECEIPTEDMESSAGEID, std::string("r1\0", 3).c_str(), 3);
       },
       34,
       sm_head + "0000"
                 "01000000"
                 "00"
                 "020b000223f0"
                 "020c00020000"
                 "020e000102"
                 "020f000101"
                 "0005000101"
                 "0427000102"
                 "001e0003723100"
                 "1400000178"
                 "0501000112"},
      {"a 3.3 writer sends no TLVs", 4, 0,
       [&](smpp_op_t *op) {
         // The reference number is silently left out for a 3.3 peer. The next row differs: leaving
         // out a payload would lose the message itself, so that PDU is refused.
         addresses(op);
         op->sar_msg_ref_num = 3;
       },
       33,
       sm_head + "0000"
                 "01000000"
                 "00"},
      {"a payload cannot go to a 3.3 peer", 4, 0,
       [&](smpp_op_t *op) {
         addresses(op);
         smpp_add_string(op, SMPP_TLV_MESSAGEPAYLOAD, "text", -1);
       },
       33, "refused"},
      {"a short_message over 255 bytes is refused, not cut", 4, 0,
       [&](smpp_op_t *op) {
         // 256 is the first length that does not fit the one-byte sm_length; it would go out as 0.
         addresses(op);
         const std::string sm(256, 's');
         smpp_add_string(op, SMPP_KEY_SHORTMESSAGE, sm.data(), 256);
       },
       34, "refused"},
      {"a TLV over 65535 bytes is refused", 4, 0,
       [&](smpp_op_t *op) {
         // 65536 is likewise the first length that the two-byte TLV length cannot hold.
         addresses(op);
         const std::string big(65536, 'b');
         smpp_add_string(op, SMPP_TLV_MESSAGEPAYLOAD, big.data(), 65536);
       },
       34, "refused"},
      {"bind response: sc_interface_version 0x34 as TLV 0x0210", 0x80000002, 0,
       [](smpp_op_t *op) {
         // The version goes out only from 0x34 up, because a 3.3 peer would not know TLVs. The row
         // after this one gives 0x33 and expects the system id alone.
         smpp_add_string(op, SMPP_KEY_SYSTEMID, "SMSC", -1);
         op->sc_interface_version = 0x34;
       },
       34,
       hex_lower("SMSC") + "00"
                           "0210000134"},
      {"bind response: 0x33 carries no TLV", 0x80000009, 0,
       [](smpp_op_t *op) {
         smpp_add_string(op, SMPP_KEY_SYSTEMID, "SMSC", -1);
         op->sc_interface_version = 0x33;
       },
       34, hex_lower("SMSC") + "00"},
      {"bind response with status 14: empty", 0x80000001, 14,
       [](smpp_op_t *op) { smpp_add_string(op, SMPP_KEY_SYSTEMID, "SMSC", -1); }, 34, ""},
      {"bind: -1 fields as 0xFF, empty strings as lone NULs", 9, 0,
       [](smpp_op_t *op) {
         // System type, address type and numbering plan are never set. They give the lone NUL and
         // the "ffff" after version 34, so a missing number reaches the peer as 255 and not as 0.
         smpp_add_string(op, SMPP_KEY_SYSTEMID, "esme", -1);
         smpp_add_string(op, SMPP_KEY_PASSWORD, "pw", -1);
         op->interface_version = 0x34;
         op->address_range.len = 0;
       },
       34,
       hex_lower("esme") + "00" + hex_lower("pw") +
           "00"
           "00"
           "34ffff"
           "00"},
      {"data_sm_resp 69 with a ten-character text: only the 0x001D TLV", 0x80000103, 69,
       [](smpp_op_t *op) {
         // Twelve bytes go in, ten characters and two NULs, and the TLV has length 000b: the text
         // ends in exactly one NUL however many it came with.
         smpp_add_string(op, SMPP_TLV_ADDITIONALSTATUSINFOTEXT, "no credit!\0\0", 12);
         smpp_add_string(op, SMPP_KEY_MESSAGEID, "unused", -1);
       },
       34, "001d000b" + hex_lower("no credit!") + "00"},
      {"data_sm_resp with an error and no text: empty", 0x80000103, 69,
       [](smpp_op_t *op) { smpp_add_string(op, SMPP_KEY_MESSAGEID, "unused", -1); }, 34, ""},
      {"submit_sm_resp with an error: empty", 0x80000004, 8,
       [](smpp_op_t *op) { smpp_add_string(op, SMPP_KEY_MESSAGEID, "unused", -1); }, 34, ""},
      {"deliver_sm_resp: the message id", 0x80000005, 0,
       [](smpp_op_t *op) { smpp_add_string(op, SMPP_KEY_MESSAGEID, "", 0); }, 34, "00"},
      {"data_sm: the common TLVs whatever the version, then network type and time to live", 0x103,
       0,
       [&](smpp_op_t *op) {
         // The row asks for version 33 and still expects TLVs, since the text of a data_sm has no
         // other place to go. Network type 0 counts as set, and 86400 seconds is 0x15180.
         addresses(op);
         smpp_add_string(op, SMPP_TLV_MESSAGEPAYLOAD, "t", -1);
         op->source_network_type = 0;
         op->qos_time_to_live = 86400;
       },
       33,
       "00"
       "0101" +
           hex_lower("4670000") +
           "00"
           "0101" +
           hex_lower("4670001") + "00" +
           "000100"
           "0424000174"
           "000e000100"
           "0017000400015180"},
      {"query_sm_resp: a lone NUL for the final date", 0x80000003, 0,
       [](smpp_op_t *op) {
         // The error code is taken from the member here, whereas the decoder leaves it in the
         // option set.
         smpp_add_string(op, SMPP_KEY_MESSAGEID, "m7", -1);
         op->message_state = 2;
         op->error_code = 0;
       },
       34,
       hex_lower("m7") + "00"
                         "00"
                         "0200"},
      {"replace_sm", 7, 0,
       [](smpp_op_t *op) {
         // Here the source type 5 and plan 0 are written as given, so 0500 stands where an unset
         // pair would be ffff. The final zeros before the length 03 are registered_delivery and
         // the default message id.
         smpp_add_string(op, SMPP_KEY_MESSAGEID, "m7", -1);
         op->sourceaddrton = 5;
         op->sourceaddrnpi = 0;
         smpp_add_string(op, SMPP_KEY_SOURCEADDR, "Info", -1);
         smpp_add_string(op, SMPP_KEY_VALIDITYPERIOD, "000001000000000R", -1);
         op->registered_delivery = 0;
         smpp_add_string(op, SMPP_KEY_SHORTMESSAGE, "new", -1);
       },
       34,
       hex_lower("m7") +
           "00"
           "0500" +
           hex_lower("Info") +
           "00"
           "00" +
           hex_lower("000001000000000R") +
           "00"
           "0000"
           "03" +
           hex_lower("new")},
      {"enquire_link: no body, whatever the record held", 0x15, 0,
       [](smpp_op_t *op) { vbuf_append(&op->data, "stale"); }, 34, ""},
      {"an id without a writer keeps its body", 0x21, 0,
       [](smpp_op_t *op) { vbuf_append(&op->data, "raw"); }, 34, hex_lower("raw")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    // Its own array per row, sized for building and not for reading. It has to outlive the clear
    // at the end of the loop body.
    char storage[SMPP_BUILD_BUFSIZE];
    smpp_op_t op;
    smpp_op_init(&op, storage, sizeof storage);
    op.header.command_id = c.id;
    op.header.command_status = c.status;
    op.header.trn = 42;
    c.fill(&op);
    kyt::Vbuf out;
    // Something already in the output shows that the encoder appends. It must still be there alone
    // after a refusal, and the four bytes are cut off before a good PDU is compared.
    vbuf_append(out.get(), "kept");
    const int r = smpp_op_encode(&op, out.get(), c.version);
    if (c.want == "refused") {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(out.str(), "kept") << "nothing is appended to a refused PDU";
    } else {
      ASSERT_EQ(r, 0);
      const std::string body = unhex(c.want);
      // pdu() works out command_length from the expected body, so the header's length is checked
      // as well. Comparing hexadecimal text keeps a failure readable.
      EXPECT_EQ(hex_lower(out.str().substr(4)), hex_lower(pdu(c.id, body, 42, c.status)))
          << "header and body";
      // datalen counts the body without its 16 header bytes, and the encoder sets it in the record
      // as well as in the output.
      EXPECT_EQ(op.header.datalen, static_cast<int>(body.size()));
    }
    // The rows with long texts make the record allocate, and a plain smpp_op_t has no destructor
    // to release that.
    smpp_op_clear(&op);
  }
}

TEST(SmppEncode, FieldWriters) {
  kyt::Vbuf b;
  const uint16_t shorts[2] = {0x0102, 0xA0B0};
  // The arguments are the data, the number of items and the size of an item. Two 16-bit items come
  // out high byte first whatever the order in memory: 0102 a0b0.
  smpp_add_field(b.get(), shorts, 2, 2);
  // Null data writes zeros for the whole count, here three single bytes.
  smpp_add_field(b.get(), nullptr, 3, 1);
  smpp_add_field(b.get(), "abc", 0, 1);
  // Three bytes is no item size the writer knows, so nothing is added, just as for the count of 0
  // before it.
  smpp_add_field(b.get(), "abc", 1, 3);
  // A null string still takes its place as a lone NUL, and the length of 5 is ignored.
  smpp_add_field_string(b.get(), nullptr, 5);
  smpp_add_field_string(b.get(), "xyz", -1);
  // A given length cuts the string and the NUL is added after it: 78 79 00.
  smpp_add_field_string(b.get(), "xyz", 2);
  smpp_add_field_byte(b.get(), -1);
  EXPECT_EQ(hex_lower(b.str()),
            "0102a0b0"
            "000000"
            "00"
            "78797a00"
            "787900"
            "ff");

  kyt::Vbuf t;
  // Absent and refused are told apart: a count of 0 succeeds and writes nothing, while the item
  // size 3 below gives -1 and writes nothing either, so the output holds two TLVs.
  EXPECT_EQ(smpp_encode_optional_field(t.get(), 0x20C, nullptr, 0, 2), 0) << "nothing for n 0";
  EXPECT_EQ(smpp_encode_optional_short(t.get(), 0x20C, 0x1234), 0);
  // Negative numbers go out as their 32-bit pattern, so -2 becomes fffffffe behind a length of 4.
  EXPECT_EQ(smpp_encode_optional_int(t.get(), 0x17, -2), 0);
  EXPECT_EQ(smpp_encode_optional_field(t.get(), 0x1400, "abc", 1, 3), -1) << "no size 3";
  EXPECT_EQ(hex_lower(t.str()),
            "020c00021234"
            "00170004fffffffe");
}

// ---------------------------------------------------------------------------------------------
// The PDU-log line

TEST(SmppPduLog, GoldenLines) {
  kyt::test::LogFixture log;
  // Holds its own copies of the two texts, because the callback gets plain pointers and the rows
  // are looked at after it has returned.
  struct Row {
    int incoming;
    int status;
    std::string op;
    std::string data;
  };
  std::vector<Row> rows;
  smpp_ctx_t ctx{};
  ctx.connector = "smsc1";
  ctx.nameno = "(smsc1,0)";
  ctx.interfaceversion = 34;
  // Both outputs at once: the lines of the log file and a call of pdurow for each of them, so one
  // run checks that they agree.
  ctx.logpdu = SMPP_LOGPDU_FILE | SMPP_LOGPDU_DB;
  ctx.pdurow_arg = &rows;
  // A lambda without captures turns into the plain function pointer the context wants. The vector
  // therefore comes in through pdurow_arg, which must be set along with it.
  ctx.pdurow = [](void *arg, int incoming, int trn, int status, const char *op,
                  const char *params) {
    (void)trn;
    static_cast<std::vector<Row> *>(arg)->push_back({incoming, status, op, params});
  };

  Op submit;
  ASSERT_EQ(
      decode(
          pdu(4, submit_body("hi", tlv(0x1500, "AB") + tlv(0x0423, std::string("\x03\x00\x01", 3))),
              7),
          submit.get()),
      0);
  // Replaces the decoded address with one that would break the line: a blank separates fields and
  // a newline ends the record. Both and the backslash come out as \x20, \x0A and \x5C, while the
  // colon stays because just the first one in a field ends its name.
  smpp_add_string(submit.get(), SMPP_KEY_DESTADDR, "46 70\n\\x:y", -1);
  // The last argument gives the direction: 1 prints "Read" and sets incoming in the row, 0 prints
  // "Write".
  smpp_pdudump(&ctx, &submit->header, submit.get(), 1);
  smpp_pdudump2(&ctx, &submit->header, submit.get(), 1, 1);  // the text stays out

  Op bind;
  ASSERT_EQ(decode(pdu(2,
                       cstr("esme") + cstr("secret") + cstr("") + byte(0x34) + byte(0) + byte(0) +
                           cstr(""),
                       1),
                   bind.get()),
            0);
  smpp_pdudump(&ctx, &bind->header, bind.get(), 0);
  // The second member is the command id and the last the sequence number, as the expected line
  // shows with 0x80000015 and trn:9. No record goes with this header, so the line ends after
  // datalen.
  smpp_header_t link{0, SMPP_ENQUIRE_LINK | SMPP_RESP, 0, 9};
  smpp_pdudump(&ctx, &link, nullptr, 0);
  // The lines are read back from the file below, so they have to be written out first.
  logserver_flush();

  // The message text is kept apart because it is the one difference between the first two lines.
  const std::string submit_fields =
      "DATACODING:0 DESTADDRNPI:1 DESTADDRTON:1 ESMCLASS:0 REGISTEREDDELIVERY:1 "
      "SMDEFAULTMSGID:5 SOURCEADDRNPI:1 SOURCEADDRTON:1 DESTADDR:46\\x2070\\x0A\\x5Cx:y "
      "NETWORKERRORCODE:030001 SERVICETYPE:CMT "
      "SOURCEADDR:4670000 ?5376:4142";
  // Taken from the decoded header, so a change to the test PDU does not need a new number here.
  const std::string datalen = "datalen:" + std::to_string(submit->header.datalen) + " ";
  const std::vector<std::string> want = {
      "(smsc1,0) Read op:0x00000004 (SUBMIT_SM) status:0 trn:7 " + datalen + submit_fields +
          " SHORTMESSAGE:6869",
      "(smsc1,0) Read op:0x00000004 (SUBMIT_SM) status:0 trn:7 " + datalen + submit_fields,
      "(smsc1,0) Write op:0x00000002 (BIND_TRANSMITTER) status:0 trn:1 datalen:" +
          std::to_string(bind->header.datalen) +
          " ADDRTON:0 ADDRNPI:0 INTERFACEVERSION:52 PASSWORD:*** SYSTEMID:esme",
      "(smsc1,0) Write op:0x80000015 (ENQUIRE_LINK_RESP) status:0 trn:9 datalen:0",
  };
  std::vector<std::string> got;
  for (const std::string &line : log.lines("pdu.smsc1")) {
    // Drops what the logger puts before the session name. A line without that name is kept whole,
    // so it shows up in the comparison instead of vanishing.
    const size_t at = line.find("(smsc1,0)");
    got.push_back(at == std::string::npos ? line : line.substr(at));
  }
  EXPECT_EQ(got, want);
  // Searches the whole file and not just the cut lines, so the password cannot hide in a part
  // removed above.
  EXPECT_EQ(log.content("pdu.smsc1").find("secret"), std::string::npos);

  // The checks below index into the rows, so a wrong count has to end the test here.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].incoming, 1);
  EXPECT_EQ(rows[0].op, "0x00000004 (SUBMIT_SM)");
  EXPECT_EQ(rows[0].data, datalen + submit_fields + " SHORTMESSAGE:6869");
  EXPECT_EQ(rows[2].incoming, 0);
  EXPECT_NE(rows[2].data.find("PASSWORD:***"), std::string::npos);
  EXPECT_EQ(rows[3].data, "datalen:0");

  ctx.logpdu = 0;
  smpp_pdudump(&ctx, &link, nullptr, 0);
  EXPECT_EQ(rows.size(), 4u) << "no mode, no row";
}

// ---------------------------------------------------------------------------------------------
// libsmpp34, linked in: its structures filled and packed, decoded here; our PDUs unpacked there.

template <typename T>
std::string lib_pack(uint32_t type, T *pdu34) {
  // ADD_FAILURE is used because FAIL cannot leave a function that returns a value. The empty
  // string returned after it makes decode() give -99, so the caller stops too.
  uint8_t buf[4096];
  int len = 0;
  if (smpp34_pack(type, buf, sizeof buf, &len, pdu34) != 0) {
    ADD_FAILURE() << "smpp34_pack: " << smpp34_strerror;
    return "";
  }
  return std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(len));
}

template <typename T>
bool lib_unpack(uint32_t type, T *pdu34, const std::string &bytes) {
  // Callers pass structures they have not set. The zeros give the TLV list a null head and make
  // fields that the library leaves alone read as empty. After a success the caller has to release
  // a TLV list with destroy_tlv.
  std::memset(pdu34, 0, sizeof *pdu34);
  if (smpp34_unpack(type, pdu34, reinterpret_cast<const uint8_t *>(bytes.data()),
                    static_cast<int>(bytes.size())) != 0) {
    ADD_FAILURE() << "smpp34_unpack: " << smpp34_strerror;
    return false;
  }
  return true;
}

void lib_add_tlv(tlv_t **list, uint16_t tag, const std::string &octets, int width = 0,
                 uint32_t value = 0) {
  // With a width of 1, 2 or 4 the value is a number and goes into the matching union member; with
  // 0 the octets are copied. The library does the byte swapping when it packs, so numbers are
  // given in host order.
  tlv_t t{};
  t.tag = tag;
  if (width == 1) t.value.val08 = static_cast<uint8_t>(value);
  if (width == 2) t.value.val16 = static_cast<uint16_t>(value);
  if (width == 4) t.value.val32 = value;
  t.length = static_cast<uint16_t>(width ? width : static_cast<int>(octets.size()));
  // Copies without looking at the size of the library's array, so the octets passed in must be
  // short, as the ones in this test are.
  if (!width) std::memcpy(t.value.octet, octets.data(), octets.size());
  // The library makes its own list node from `t`, which ends with this function. The caller frees
  // the nodes with destroy_tlv once the PDU is packed.
  build_tlv(list, &t);
}

std::map<int, std::string> lib_tlvs(const tlv_t *list) {
  // Keyed by tag, so the order of the TLVs on the wire does not matter to a comparison. If a tag
  // came twice, the later one would stand.
  std::map<int, std::string> out;
  for (const tlv_t *t = list; t; t = t->next) {
    std::string v;
    // The one four-byte number the tests use, picked by tag. Another four-byte value cannot be
    // told from text by its length and is shown in hexadecimal.
    if (t->tag == TLVID_qos_time_to_live) {
      // The library keeps numbers in host order in its union, so each width has to be read through
      // its own member. A payload of one or two bytes is text and is left out of both number
      // branches.
      v = std::to_string(t->value.val32);
    } else if (t->length == 1 && t->tag != SMPP_TLV_MESSAGEPAYLOAD) {
      v = std::to_string(t->value.val08);
    } else if (t->length == 2 && t->tag != SMPP_TLV_MESSAGEPAYLOAD) {
      v = std::to_string(t->value.val16);
    } else {
      v = hex_lower(std::string(reinterpret_cast<const char *>(t->value.octet), t->length));
    }
    out[t->tag] = v;
  }
  return out;
}

// Reads up to the first NUL, so it suits the C-string fields. Message texts are built from pointer
// and length instead.
std::string cs(const uint8_t *s) { return reinterpret_cast<const char *>(s); }

// The debug dump of a bind or an outbind, whole or its body alone, shows each password byte as
// '*' and the other fields as they are; other PDUs are dumped as they stand.
TEST(SmppPduLog, BindDumpsMaskThePasswordByteForByte) {
  kyt::test::LogFixture log;
  // The dumps are written at debug level, so without this there would be no lines to find.
  log.apply_loglevel(XLOG_DEBUG);
  // Stands in for a header. Its bytes say nothing about the command, which is passed separately,
  // so the masking must go by the argument and by the offset.
  const std::string head = std::string(16, '\x01');
  // `offset` is how far into the PDU the bytes begin: 0 with the header in front, 16 for the body
  // alone. The password is the second C string of the body. When the first has no end, its start
  // cannot be found, and the ten bytes of "esmesecret" are all masked.
  struct Row {
    const char *why;
    uint32_t command_id;
    std::string bytes;
    int offset;
    std::string shown;  // the bytes the dump shows from the body on
  } rows[] = {
      {"a bind from its header on (the write path)", SMPP_BIND_TRANSMITTER,
       head + cstr("esme") + cstr("secret") + cstr("VMA"), 0,
       cstr("esme") + cstr("******") + cstr("VMA")},
      {"the body alone (the read path)", SMPP_BIND_TRANSCEIVER,
       cstr("esme") + cstr("secret") + cstr("VMA"), 16,
       cstr("esme") + cstr("******") + cstr("VMA")},
      {"an outbind", SMPP_OUTBIND, cstr("esme") + cstr("pw"), 16, cstr("esme") + cstr("**")},
      {"a password running to the end", SMPP_BIND_RECEIVER, cstr("esme") + "secret", 16,
       cstr("esme") + "******"},
      {"no end of system_id: all of the body", SMPP_BIND_RECEIVER, head + "esmesecret", 0,
       std::string(10, '*')},
      {"an empty password", SMPP_BIND_RECEIVER, cstr("esme") + cstr("") + cstr("x"), 16,
       cstr("esme") + cstr("") + cstr("x")},
      {"any other command as it stands", SMPP_SUBMIT_SM, cstr("secret"), 16, cstr("secret")},
  };
  using kyt::test::hex_dump;
  for (const Row &row : rows) {
    // All rows are dumped before the log is flushed and read once. The reason text goes into the
    // line and serves to find it again.
    smpp_xpdudump(row.why, row.command_id, row.bytes.data(), static_cast<int>(row.bytes.size()),
                  row.offset);
  }
  logserver_flush();
  const std::vector<std::string> lines = log.lines("debug");
  for (const Row &row : rows) {
    std::string line;
    for (const std::string &l : lines) {
      // The blank after the reason keeps one text from matching as the start of a longer one.
      if (l.find(std::string(row.why) + " ") != std::string::npos) line = l;
    }
    // The 16 header bytes are expected unchanged even for a bind, and the masking begins after
    // them. The number of stars equals the length of the password, so the dump keeps its length.
    const std::string whole =
        row.offset == 0 ? hex_dump(head) + hex_dump(row.shown) : hex_dump(row.shown);
    EXPECT_NE(line.find(": " + std::string(row.why) + " " + whole), std::string::npos)
        << row.why << ": " << line;
  }
}

TEST(SmppOracle, Libsmpp34) {
  {
    SCOPED_TRACE("bind_transmitter");
    // Zeroed, so the fields not set below go out as empty strings and zeros, and the strcpy
    // targets stay terminated.
    bind_transmitter_t b{};
    b.command_id = BIND_TRANSMITTER;
    b.sequence_number = 11;
    std::strcpy(reinterpret_cast<char *>(b.system_id), "esme");
    std::strcpy(reinterpret_cast<char *>(b.password), "pw1");
    std::strcpy(reinterpret_cast<char *>(b.system_type), "VMA");
    b.interface_version = 0x34;
    b.addr_ton = 1;
    b.addr_npi = 1;
    std::strcpy(reinterpret_cast<char *>(b.address_range), "^46");
    Op op;
    ASSERT_EQ(decode(lib_pack(BIND_TRANSMITTER, &b), op.get()), 0);
    EXPECT_EQ(op->header.trn, 11);
    EXPECT_EQ(fields(op.get()),
              "ADDRTON:1 ADDRNPI:1 INTERFACEVERSION:52 PASSWORD:*** "
              "SYSTEMID:esme SYSTEMTYPE:VMA ADDRESSRANGE:^46");
    // The mask belongs to the log. The record keeps the real password, which the bind handler
    // needs and which is encoded again below.
    EXPECT_EQ(str(op->password), "pw1");
    vbuf_append(&op->address_range, "^46");  // the writer takes the member
    bind_transmitter_t back;
    // The full circle: packed by the library, decoded here, encoded here and unpacked by the
    // library, so one side's mistake cannot cancel itself out.
    ASSERT_TRUE(lib_unpack(BIND_TRANSMITTER, &back, encode(op.get())));
    EXPECT_EQ(cs(back.system_id), "esme");
    EXPECT_EQ(cs(back.password), "pw1");
    EXPECT_EQ(cs(back.system_type), "VMA");
    EXPECT_EQ(back.interface_version, 0x34);
    EXPECT_EQ(cs(back.address_range), "^46");
    EXPECT_EQ(back.sequence_number, 11u);
  }
  {
    SCOPED_TRACE("submit_sm with SAR, port and payload TLVs");
    submit_sm_t s{};
    s.command_id = SUBMIT_SM;
    s.sequence_number = 12;
    std::strcpy(reinterpret_cast<char *>(s.service_type), "CMT");
    s.source_addr_ton = 5;
    std::strcpy(reinterpret_cast<char *>(s.source_addr), "Info");
    s.dest_addr_ton = 1;
    s.dest_addr_npi = 1;
    std::strcpy(reinterpret_cast<char *>(s.destination_addr), "46701234567");
    // 0x40 shows as 64 in the log line. The source numbering plan is left at 0 and must appear as
    // SOURCEADDRNPI:0, not as missing.
    s.esm_class = 0x40;
    s.protocol_id = 0;
    s.priority_flag = 1;
    std::strcpy(reinterpret_cast<char *>(s.validity_period), "000001000000000R");
    s.registered_delivery = 1;
    s.data_coding = 8;
    s.sm_length = 4;
    // Copied by length because the text holds zero bytes; strcpy would stop at the first of them.
    std::memcpy(s.short_message, "\x00\x48\x00\x69", 4);
    // 300 needs both bytes of the value, so a swapped byte order would show; so would 2948 for the
    // port.
    lib_add_tlv(&s.tlv, TLVID_sar_msg_ref_num, "", 2, 300);
    lib_add_tlv(&s.tlv, TLVID_sar_total_segments, "", 1, 3);
    lib_add_tlv(&s.tlv, TLVID_sar_segment_seqnum, "", 1, 2);
    lib_add_tlv(&s.tlv, TLVID_destination_port, "", 2, 2948);
    lib_add_tlv(&s.tlv, TLVID_message_payload, "payload");
    const std::string bytes = lib_pack(SUBMIT_SM, &s);
    // The bytes are packed by now, so the list is no longer needed.
    destroy_tlv(s.tlv);
    Op op;
    ASSERT_EQ(decode(bytes, op.get()), 0);
    EXPECT_EQ(fields(op.get()),
              "DATACODING:8 DESTADDRNPI:1 DESTADDRTON:1 DESTINATIONPORT:2948 ESMCLASS:64 "
              "PRIORITYFLAG:1 REGISTEREDDELIVERY:1 SARMSGREFNUM:300 SARSEGMENTSEQNUM:2 "
              "SARTOTALSEGMENTS:3 SOURCEADDRNPI:0 SOURCEADDRTON:5 DESTADDR:46701234567 "
              "SERVICETYPE:CMT SOURCEADDR:Info VALIDITYPERIOD:000001000000000R "
              "MESSAGEPAYLOAD:7061796C6F6164 SHORTMESSAGE:00480069");
    const std::string ours = encode(op.get());
    // Four bytes of tag and length plus the value for each TLV: reference 4+2, total 4+1, segment
    // 4+1, port 4+2 and payload 4+7, 33 bytes together.
    const size_t tlvs = 6 + 5 + 5 + 6 + 11;
    // Equal lengths make the cut fall at the same place on both sides, so the comparison below
    // covers the header and the whole mandatory part.
    ASSERT_EQ(ours.size(), bytes.size());
    EXPECT_EQ(hex_lower(ours.substr(0, bytes.size() - tlvs)),
              hex_lower(bytes.substr(0, bytes.size() - tlvs)))
        << "the same bytes up to the TLVs, which each side orders its own way";
    submit_sm_t back;
    ASSERT_TRUE(lib_unpack(SUBMIT_SM, &back, ours));
    EXPECT_EQ(cs(back.destination_addr), "46701234567");
    EXPECT_EQ(back.sm_length, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(back.short_message), 4),
              std::string("\x00\x48\x00\x69", 4));
    EXPECT_EQ(lib_tlvs(back.tlv),
              (std::map<int, std::string>{{TLVID_destination_port, "2948"},
                                          {TLVID_sar_msg_ref_num, "300"},
                                          {TLVID_sar_total_segments, "3"},
                                          {TLVID_sar_segment_seqnum, "2"},
                                          {TLVID_message_payload, hex_lower("payload")}}));
    destroy_tlv(back.tlv);
  }
  {
    SCOPED_TRACE("deliver_sm receipt with receipted_message_id and message_state");
    Op op;
    // This record is built here and not decoded, so the command id and the sequence number have to
    // be set by hand.
    op->header.command_id = SMPP_DELIVER_SM;
    op->header.trn = 13;
    smpp_add_string(op.get(), SMPP_KEY_SOURCEADDR, "46701234567", -1);
    smpp_add_string(op.get(), SMPP_KEY_DESTADDR, "Info", -1);
    op->sourceaddrton = op->sourceaddrnpi = 1;
    op->destaddrton = 5;
    op->destaddrnpi = 0;
    op->esm_class = 4;
    op->registered_delivery = 0;
    op->data_coding = 0;
    const std::string text =
        "id:ab12 sub:001 dlvrd:001 submit date:2403011200 done date:"
        "2403011201 stat:DELIVRD err:000 text:hello";
    smpp_add_string(op.get(), SMPP_KEY_SHORTMESSAGE, text.data(), static_cast<int>(text.size()));
    // message_state2 is the receipt's TLV. The member message_state is the mandatory field of a
    // query_sm_resp, and setting that one would send nothing here.
    op->message_state2 = 2;
    // The length of 5 takes in the NUL that the literal has anyway, and the library must see it:
    // the expected value is the five bytes of "ab12" and NUL.
    smpp_add_string(op.get(), SMPP_TLV_RECEIPTEDMESSAGEID, "ab12", 5);  // with its NUL
    smpp_add_string(op.get(), SMPP_TLV_NETWORKERRORCODE, "\x03\x00\x00", 3);
    deliver_sm_t d;
    ASSERT_TRUE(lib_unpack(DELIVER_SM, &d, encode(op.get())));
    EXPECT_EQ(cs(d.source_addr), "46701234567");
    EXPECT_EQ(d.esm_class, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(d.short_message), d.sm_length), text);
    EXPECT_EQ(lib_tlvs(d.tlv), (std::map<int, std::string>{
                                   {TLVID_message_state, "2"},
                                   {TLVID_receipted_message_id, hex_lower(std::string("ab12", 5))},
                                   {TLVID_network_error_code, "030000"}}));
    destroy_tlv(d.tlv);
    // The answer to a deliver_sm has an empty message id, so its body is a single NUL.
    deliver_sm_resp_t r{};
    r.command_id = DELIVER_SM_RESP;
    r.sequence_number = 13;
    Op resp;
    ASSERT_EQ(decode(lib_pack(DELIVER_SM_RESP, &r), resp.get()), 0);
    EXPECT_EQ(resp->header.command_id, 0x80000005u);
    EXPECT_EQ(resp->header.trn, 13);
  }
  {
    SCOPED_TRACE("query_sm_resp, cancel_sm, replace_sm, enquire_link");
    query_sm_resp_t q{};
    q.command_id = QUERY_SM_RESP;
    q.sequence_number = 14;
    std::strcpy(reinterpret_cast<char *>(q.message_id), "m1");
    q.message_state = 5;
    q.error_code = 7;
    Op op;
    ASSERT_EQ(decode(lib_pack(QUERY_SM_RESP, &q), op.get()), 0);
    // The empty final date leaves no FINALDATE in the line. The error code stands last because it
    // comes from the option set, after the members.
    EXPECT_EQ(fields(op.get()), "MESSAGESTATE:5 MESSAGEID:m1 ERRORCODE:7");

    Op cancel;
    cancel->header.command_id = SMPP_CANCEL_SM;
    cancel->header.trn = 16;
    smpp_add_string(cancel.get(), SMPP_KEY_MESSAGEID, "m1", -1);
    smpp_add_string(cancel.get(), SMPP_KEY_SOURCEADDR, "Info", -1);
    cancel->sourceaddrton = 5;
    cancel->sourceaddrnpi = 0;
    // The destination is set as well, because a cancel_sm names both addresses after the message
    // id.
    cancel->destaddrton = cancel->destaddrnpi = 1;
    smpp_add_string(cancel.get(), SMPP_KEY_DESTADDR, "4670001", -1);
    cancel_sm_t c;
    ASSERT_TRUE(lib_unpack(CANCEL_SM, &c, encode(cancel.get())));
    EXPECT_EQ(cs(c.message_id), "m1");
    EXPECT_EQ(cs(c.source_addr), "Info");
    EXPECT_EQ(c.source_addr_ton, 5);
    EXPECT_EQ(cs(c.destination_addr), "4670001");

    Op replace;
    replace->header.command_id = SMPP_REPLACE_SM;
    replace->header.trn = 17;
    smpp_add_string(replace.get(), SMPP_KEY_MESSAGEID, "m1", -1);
    smpp_add_string(replace.get(), SMPP_KEY_SHORTMESSAGE, "new text", -1);
    replace->registered_delivery = 1;
    replace->sourceaddrton = 1;
    replace->sourceaddrnpi = 1;
    // The source address was left unset, so the library must accept a lone NUL there and still
    // find the fields behind it.
    replace_sm_t rs;
    ASSERT_TRUE(lib_unpack(REPLACE_SM, &rs, encode(replace.get())));
    EXPECT_EQ(cs(rs.message_id), "m1");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rs.short_message), rs.sm_length), "new text");
    EXPECT_EQ(rs.registered_delivery, 1);
    EXPECT_EQ(rs.source_addr_ton, 1);

    Op link;
    link->header.command_id = SMPP_ENQUIRE_LINK;
    link->header.trn = 99;
    enquire_link_t e;
    ASSERT_TRUE(lib_unpack(ENQUIRE_LINK, &e, encode(link.get())));
    // The length counts the header, so a PDU without a body has 16 and not 0.
    EXPECT_EQ(e.command_length, 16u);
    EXPECT_EQ(e.sequence_number, 99u);
  }
  {
    SCOPED_TRACE("data_sm and a bind response");
    data_sm_t ds{};
    ds.command_id = DATA_SM;
    ds.sequence_number = 15;
    std::strcpy(reinterpret_cast<char *>(ds.source_addr), "1");
    std::strcpy(reinterpret_cast<char *>(ds.destination_addr), "2");
    ds.registered_delivery = 1;
    // A width of 4 makes this a number. lib_tlvs() reads it back by its tag as "3600".
    lib_add_tlv(&ds.tlv, TLVID_qos_time_to_live, "", 4, 3600);
    lib_add_tlv(&ds.tlv, TLVID_message_payload, "data");
    lib_add_tlv(&ds.tlv, TLVID_more_messages_to_send, "", 1, 1);
    const std::string bytes = lib_pack(DATA_SM, &ds);
    destroy_tlv(ds.tlv);
    Op op;
    ASSERT_EQ(decode(bytes, op.get()), 0);
    EXPECT_EQ(op->qos_time_to_live, 3600);
    EXPECT_EQ(op->more_messages_to_send, 1);
    EXPECT_EQ(str(op->message_payload), "data");
    data_sm_t back;
    // Encoding the decoded record again shows that the three TLVs stay in the fields the writer
    // reads from.
    ASSERT_TRUE(lib_unpack(DATA_SM, &back, encode(op.get())));
    EXPECT_EQ(lib_tlvs(back.tlv),
              (std::map<int, std::string>{{TLVID_message_payload, hex_lower("data")},
                                          {TLVID_more_messages_to_send, "1"},
                                          {TLVID_qos_time_to_live, "3600"}}));
    destroy_tlv(back.tlv);

    Op resp;
    resp->header.command_id = SMPP_BIND_TRANSCEIVER | SMPP_RESP;
    resp->header.trn = 18;
    smpp_add_string(resp.get(), SMPP_KEY_SYSTEMID, "SMSC", -1);
    resp->sc_interface_version = 0x34;
    bind_transceiver_resp_t br;
    ASSERT_TRUE(lib_unpack(BIND_TRANSCEIVER_RESP, &br, encode(resp.get())));
    EXPECT_EQ(cs(br.system_id), "SMSC");
    // 0x34 came back as a one-byte number, hence "52".
    EXPECT_EQ(lib_tlvs(br.tlv), (std::map<int, std::string>{{TLVID_sc_interface_version, "52"}}));
    destroy_tlv(br.tlv);
  }
}

// ---------------------------------------------------------------------------------------------
// npm `smpp`, run by node: both codecs decode the same bytes, whoever encoded them.

const std::string kOracleDir = std::string(KYT_SOURCE_DIR) + "/tests/support/smpp-oracle";

bool oracle_ready() {
  // Both parts are needed: the installed package and a node that starts. The file is looked for
  // first, so no process is run when the package is missing.
  return std::filesystem::exists(kOracleDir + "/node_modules/smpp/package.json") &&
         kyt::test::run_process({"node", "--version"}).status == 0;
}

// This has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, and from a
// helper they would leave the test running. In CI a missing oracle is a failure, so the comparison
// cannot drop out unnoticed; elsewhere the test is skipped.
#define REQUIRE_ORACLE()                                                                \
  do {                                                                                  \
    if (!oracle_ready()) {                                                              \
      if (kyt::test::running_in_ci()) FAIL() << "the npm smpp oracle is not installed"; \
      GTEST_SKIP() << "the npm smpp oracle is not installed (scripts/install-deps)";    \
    }                                                                                   \
  } while (0)

// Runs the requests through the oracle; one answer per request.
std::vector<std::string> oracle(const std::vector<std::string> &requests) {
  std::string input;
  // Requests and answers are matched by line, so a request must not hold a newline. One process
  // serves the whole list, since starting node for each PDU would be slow.
  for (const std::string &r : requests) input += r + "\n";
  const kyt::test::ProcessResult res =
      kyt::test::run_process({"node", kOracleDir + "/smpp_oracle.js"}, input);
  std::vector<std::string> out;
  std::istringstream lines(res.out);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  // The checks do not stop here, because a function with a result cannot use ASSERT. The stderr
  // text is attached since it usually tells why node gave up.
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(out.size(), requests.size()) << res.err;
  // Whatever came back, the caller may index one answer per request; a missing one is an empty
  // string.
  out.resize(requests.size());
  return out;
}

std::map<std::string, std::string> pairs(const std::string &answer) {
  std::map<std::string, std::string> out;
  std::istringstream in(answer);
  for (std::string item; in >> item;) {
    // Items are separated by white space and split at the first '='. An item without one becomes a
    // name with an empty value, so an answer of another form ends up with no "hex" key, which the
    // callers check.
    const size_t eq = item.find('=');
    out[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
  }
  return out;
}

std::string decode_request(const std::string &bytes) {
  // Hexadecimal digits need no escaping in JSON, so the request can be put together as plain text.
  return "{\"decode\":\"" + hex_lower(bytes) + "\"}";
}

// The node names of a command's mandatory fields, in wire order.
std::vector<std::string> node_params(uint32_t id) {
  // sm_length has no entry of its own: the length is part of short_message on both sides. The
  // order matters to no comparison, as the names end up in a map.
  const std::vector<std::string> sm = {"service_type",
                                       "source_addr_ton",
                                       "source_addr_npi",
                                       "source_addr",
                                       "dest_addr_ton",
                                       "dest_addr_npi",
                                       "destination_addr",
                                       "esm_class",
                                       "protocol_id",
                                       "priority_flag",
                                       "schedule_delivery_time",
                                       "validity_period",
                                       "registered_delivery",
                                       "replace_if_present_flag",
                                       "data_coding",
                                       "sm_default_msg_id",
                                       "short_message"};
  switch (id) {
    case 1:
    case 2:
    case 9:
      return {"system_id", "password", "system_type",  "interface_version",
              "addr_ton",  "addr_npi", "address_range"};
    case 0x80000001:
    case 0x80000002:
    case 0x80000009:
      return {"system_id"};
    case 4:
    case 5:
      return sm;
    case 0x80000004:
    case 0x80000005:
    case 0x80000103:
      return {"message_id"};
    case 0x103:
      return {"service_type",        "source_addr_ton", "source_addr_npi",  "source_addr",
              "dest_addr_ton",       "dest_addr_npi",   "destination_addr", "esm_class",
              "registered_delivery", "data_coding"};
    case 3:
      return {"message_id", "source_addr_ton", "source_addr_npi", "source_addr"};
    case 0x80000003:
      return {"message_id", "final_date", "message_state", "error_code"};
    case 8:
      return {"service_type", "message_id",    "source_addr_ton", "source_addr_npi",
              "source_addr",  "dest_addr_ton", "dest_addr_npi",   "destination_addr"};
    case 7:
      return {"message_id",          "source_addr_ton",        "source_addr_npi",
              "source_addr",         "schedule_delivery_time", "validity_period",
              "registered_delivery", "sm_default_msg_id",      "short_message"};
    default:
      // Commands without a mandatory body, such as enquire_link, unbind and generic_nack. For them
      // no mandatory field is compared.
      return {};
  }
}

std::string hx(const vbuf_t &b) { return hex_lower(str(b)); }
std::string hx_cstring(const vbuf_t &b) {
  // Drops the trailing NULs, so "ab12" with and without its terminator both give 61623132. It is
  // used for the TLVs whose value is a C string.
  std::string s = str(b);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return hex_lower(s);
}

// A decoded record in the oracle's names: mandatory fields and the parameters that are set.
std::map<std::string, std::string> project(const smpp_op_t &op) {
  std::map<std::string, std::string> m;
  // Reads an option as hexadecimal text. A missing key gives an empty string, the same as an empty
  // field on the wire.
  auto opt = [&](int key) {
    int len = 0;
    const char *v = dorv_oh_get2(&op.oh, key, &len);
    return v ? hex_lower(std::string(v, static_cast<size_t>(len))) : "";
  };
  // Functions and not values, so that just the fields belonging to the command are read. The &
  // 0xFF turns the -1 of an unset number into 255, which is the byte the writer sends; without it
  // a record and its decoded copy would differ.
  const std::map<std::string, std::function<std::string()>> get = {
      {"service_type", [&] { return hx(op.service_type); }},
      {"source_addr_ton", [&] { return std::to_string(op.sourceaddrton & 0xFF); }},
      {"source_addr_npi", [&] { return std::to_string(op.sourceaddrnpi & 0xFF); }},
      {"source_addr", [&] { return hx(op.sourceaddr); }},
      {"dest_addr_ton", [&] { return std::to_string(op.destaddrton & 0xFF); }},
      {"dest_addr_npi", [&] { return std::to_string(op.destaddrnpi & 0xFF); }},
      {"destination_addr", [&] { return hx(op.destaddr); }},
      {"esm_class", [&] { return std::to_string(op.esm_class & 0xFF); }},
      {"protocol_id", [&] { return std::to_string(op.protocol_id & 0xFF); }},
      {"priority_flag", [&] { return std::to_string(op.priority_flag & 0xFF); }},
      {"schedule_delivery_time", [&] { return hx(op.schedule_delivery_time); }},
      {"validity_period", [&] { return hx(op.validity_period); }},
      {"registered_delivery", [&] { return std::to_string(op.registered_delivery & 0xFF); }},
      {"replace_if_present_flag", [&] { return std::to_string(op.replace_if_present & 0xFF); }},
      {"data_coding", [&] { return std::to_string(op.data_coding & 0xFF); }},
      {"sm_default_msg_id", [&] { return std::to_string(op.sm_default_msg_id & 0xFF); }},
      {"short_message", [&] { return hx(op.shortmessage); }},
      {"system_id", [&] { return hx(op.system_id); }},
      {"password", [&] { return hx(op.password); }},
      {"system_type", [&] { return hx(op.system_type); }},
      {"interface_version", [&] { return std::to_string(op.interface_version & 0xFF); }},
      {"addr_ton", [&] { return std::to_string(op.addr_ton & 0xFF); }},
      {"addr_npi", [&] { return std::to_string(op.addr_npi & 0xFF); }},
      // Decoded, these three are in the option set; in a record to be written, members.
      {"address_range",
       [&] {
         return dorv_oh_get(&op.oh, SMPP_KEY_ADDRESSRANGE) ? opt(SMPP_KEY_ADDRESSRANGE)
                                                           : hx(op.address_range);
       }},
      {"message_id", [&] { return hx(op.messageid); }},
      {"final_date", [&] { return opt(SMPP_KEY_FINALDATE); }},
      {"message_state", [&] { return std::to_string(op.message_state & 0xFF); }},
      {"error_code",
       [&] {
         // A decoded code is in the option set. For a record still to be written there is none,
         // and the member serves as the default.
         return std::to_string(dorv_oh_getint(&op.oh, SMPP_KEY_ERRORCODE, op.error_code) & 0xFF);
       }},
  };
  if ((op.header.command_id & SMPP_RESP) && op.data.len == 0) return m;  // an answer's bare header
  // at() throws for a name without a getter, so a name added to node_params() needs one here as
  // well.
  for (const std::string &name : node_params(op.header.command_id)) m[name] = get.at(name)();
  if (op.header.command_id == SMPP_DELIVER_SM) {  // read and dropped
    m.erase("schedule_delivery_time");
    m.erase("validity_period");
    m.erase("sm_default_msg_id");
  }
  // `set` comes from the caller because the fields mark "not set" in different ways: some by -1,
  // some by 0 and the time to live by a constant.
  auto num = [&](const char *name, int v, bool set) {
    if (set) m[name] = std::to_string(v);
  };
  // An empty text and a missing one look the same here, which is why the random records below give
  // their optional texts at least one byte.
  auto text = [&](const char *name, const std::string &v) {
    if (!v.empty()) m[name] = v;
  };
  text("message_payload", hx(op.message_payload));
  num("user_message_reference", op.user_message_reference, op.user_message_reference >= 0);
  num("source_port", op.sourceport, op.sourceport >= 0);
  num("dest_port", op.destport, op.destport >= 0);
  num("sar_msg_ref_num", op.sar_msg_ref_num, op.sar_msg_ref_num >= 0);
  num("sar_total_segments", op.sar_total_segments, op.sar_total_segments >= 0);
  num("sar_segment_seqnum", op.sar_segment_seqnum, op.sar_segment_seqnum >= 0);
  num("dest_addr_subunit", op.dest_addr_subunit, op.dest_addr_subunit != 0);
  num("more_messages_to_send", op.more_messages_to_send, op.more_messages_to_send >= 0);
  // Shares its name with the mandatory field of query_sm_resp. The two do not meet, as the TLV is
  // set for submit_sm, deliver_sm and data_sm alone.
  num("message_state", op.message_state2, op.message_state2 != 0);
  num("sc_interface_version", op.sc_interface_version, op.sc_interface_version != 0);
  num("qos_time_to_live", op.qos_time_to_live, op.qos_time_to_live != SMPP_QOS_NOT_SET);
  num("source_network_type", op.source_network_type, op.source_network_type >= 0);
  text("source_subaddress", hx(op.source_sub_address));
  text("dest_subaddress", hx(op.dest_sub_address));
  text("its_session_info", hx(op.its_session_info));
  text("receipted_message_id", hx_cstring(op.receipted_message_id));
  text("network_error_code", hx(op.network_error_code));
  text("billing_identification", hx(op.billing_id));
  text("additional_status_info_text", hx_cstring(op.additional_status_info_text));
  // Parameters without a member appear under their decimal tag, the way the oracle reports tags it
  // has no name for: 0x1400 is "5120".
  for (int i = 0; i < op.oh.noptions; i++) {
    const dorv_option_t *o = op.oh.options[i];
    if (o->key > 0xFFFF) continue;  // mandatory fields, above
    if (o->key == SMPP_TLV_SOURCENETWORKTYPE) {
      // The decoder keeps this one as a raw byte in the option set, while the writer takes it from
      // a member. Both have to end under the same name, and the cast keeps values over 127
      // positive.
      m["source_network_type"] = std::to_string(static_cast<unsigned char>(o->vbuf.ptr[0]));
      continue;
    }
    m[std::to_string(o->key)] = hex_lower(str(o->vbuf));
  }
  return m;
}

// What our decoder drops by design, removed from the oracle's view.
std::map<std::string, std::string> comparable(std::map<std::string, std::string> node,
                                              uint32_t id) {
  // These three are header values. The test compares the sequence number separately, and the
  // command is what both sides were asked about.
  node.erase("command");
  node.erase("command_status");
  node.erase("sequence_number");
  if (id == SMPP_DELIVER_SM) {
    // project() removes the same three, so the two views stay alike.
    node.erase("schedule_delivery_time");
    node.erase("validity_period");
    node.erase("sm_default_msg_id");
  }
  return node;
}

// Wraps the bytes in an object with a "hex" member, so that texts with quotes, zero bytes or bytes
// over 127 can pass through JSON unchanged.
std::string json_text(const std::string &bytes) { return "{\"hex\":\"" + hex_lower(bytes) + "\"}"; }

TEST(SmppOracle, NpmSmppDecodesOurs) {
  REQUIRE_ORACLE();
  // The edge cases of our writer as node reads them.
  Op op;
  op->header.command_id = SMPP_SUBMIT_SM;
  op->header.trn = 77;
  // Nothing but the destination is set, so what node reports for the source address type is our
  // "not set" form.
  smpp_add_string(op.get(), SMPP_KEY_DESTADDR, "4670001", -1);
  // Zero again as a real value: node must report the reference number instead of leaving it out.
  op->sar_msg_ref_num = 0;
  op->message_state2 = 1;
  smpp_add_string(op.get(), 0x1400, "AB", 2);
  const std::string ours = encode(op.get());
  const std::vector<std::string> a = oracle({decode_request(ours)});
  // The checks use at(), which throws if node reports no such name, so a missing field fails the
  // test as surely as a wrong one.
  const auto node = pairs(a[0]);
  EXPECT_EQ(node.at("command"), "submit_sm");
  EXPECT_EQ(node.at("sequence_number"), "77");
  EXPECT_EQ(node.at("short_message"), "") << "sm_length 0, no text";
  EXPECT_EQ(node.count("message_payload"), 0u) << "an empty payload is never written";
  EXPECT_EQ(node.at("source_addr_ton"), "255") << "not set goes as 0xFF";
  EXPECT_EQ(node.at("sar_msg_ref_num"), "0");
  EXPECT_EQ(node.at("5120"), hex_lower("AB"));
}

TEST(SmppOracle, NpmSmppEncodesDecodedHere) {
  REQUIRE_ORACLE();
  // What a new user of npm smpp sends, decoded here.
  const std::vector<std::string> requests = {
      R"({"encode":{"command":"submit_sm","options":{"destination_addr":"46701234567",)"
      R"("short_message":"hello","sequence_number":3}},"user":true})",
      R"({"encode":{"command":"submit_sm","options":{"destination_addr":"46701234567",)"
      R"("message_payload":"","sequence_number":4}},"user":true})",
      R"({"encode":{"command":"bind_transceiver","options":{"system_id":"esme",)"
      R"("password":"pw","sequence_number":5}},"user":true})",
      R"({"encode":{"command":"deliver_sm_resp","options":{"sequence_number":6}},"user":true})",
      R"({"encode":{"command":"submit_sm_resp","options":{"command_status":69,)"
      R"("sequence_number":7}},"user":true})",
  };
  const std::vector<std::string> answers = oracle(requests);
  // The values that no request gave are the package's own defaults: data coding 1 for a text, and
  // interface version 80, which is 0x50. The last two requests are answers and give no fields in
  // the log, the second of them with status 69.
  const std::vector<std::string> want = {
      "DATACODING:1 DESTADDRNPI:0 DESTADDRTON:0 ESMCLASS:0 REGISTEREDDELIVERY:0 SOURCEADDRNPI:0 "
      "SOURCEADDRTON:0 DESTADDR:46701234567 SHORTMESSAGE:68656C6C6F",
      "DATACODING:0 DESTADDRNPI:0 DESTADDRTON:0 ESMCLASS:0 REGISTEREDDELIVERY:0 SOURCEADDRNPI:0 "
      "SOURCEADDRTON:0 DESTADDR:46701234567",
      "ADDRTON:0 ADDRNPI:0 INTERFACEVERSION:80 PASSWORD:*** SYSTEMID:esme",
      "",
      "",
  };
  for (size_t i = 0; i < requests.size(); i++) {
    SCOPED_TRACE(requests[i]);
    const auto a = pairs(answers[i]);
    ASSERT_EQ(a.count("hex"), 1u) << answers[i];
    // Read through a socket and not with decode(), so that the header of a foreign encoder also
    // passes the reader's length checks.
    Pair p;
    p.send(unhex(a.at("hex")));
    Op op;
    ASSERT_EQ(p.read(op.get()), 0);
    // The requests number themselves from 3 to 7, in step with their index.
    EXPECT_EQ(op->header.trn, static_cast<int>(3 + i));
    EXPECT_EQ(fields(op.get()), want[i]);
  }
}

// Random records of every family: encoded here and decoded by both, and encoded by node and
// decoded by both; the two decoders must agree field by field, and our round trip must keep
// every field we wrote.
TEST(SmppOracle, RandomRecordsBothWays) {
  REQUIRE_ORACLE();
  // A failure names its seed; KYT_SMPP_SEED repeats that run.
  const char *given = std::getenv("KYT_SMPP_SEED");
  // Without the variable each run tries other records. The trace below prints the seed, so a
  // failing run can be repeated.
  const unsigned seed = given ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  // All random values come from this one generator in a fixed order. An added or moved draw
  // changes every record after it, and an old seed then no longer gives the same run.
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto coin = [&] { return pick(0, 1) == 1; };
  // The longest length comes first here, while bytes() below takes the shortest first. Characters
  // run from 0x21 to 0x7E, so there is neither a blank nor a NUL that would end a C string early.
  auto printable = [&](int maxlen, int minlen = 0) {
    std::string s(static_cast<size_t>(pick(minlen, maxlen)), ' ');
    for (char &c : s) c = static_cast<char>(pick(0x21, 0x7E));
    return s;
  };
  // Any byte value, zero included, for fields that carry their length; the C-string fields would
  // be cut at the zero.
  auto bytes = [&](int minlen, int maxlen) {
    std::string s(static_cast<size_t>(pick(minlen, maxlen)), '\0');
    for (char &c : s) c = static_cast<char>(pick(0, 255));
    return s;
  };
  // 21 ids: binds, message commands, their answers, and those without a body, such as 0x15, 6 and
  // 0x80000000.
  const uint32_t families[] = {1, 2,          9,          0x80000001, 0x80000002, 0x80000009,
                               4, 5,          0x80000004, 0x80000005, 0x103,      0x80000103,
                               3, 0x80000003, 8,          7,          0x15,       0x80000015,
                               6, 0x80000006, 0x80000000};
  auto set_text = [&](smpp_op_t *op, int key, const std::string &v) {
    // Passes the length, so that zero bytes inside a value stay part of it.
    smpp_add_string(op, key, v.data(), static_cast<int>(v.size()));
  };
  // A record the writers can carry whole.
  auto random_record = [&](smpp_op_t *op, uint32_t id) {
    op->header.command_id = id;
    op->header.trn = pick(0, 0x7FFFFFFF);
    // The lengths are one below the sizes in the SMPP standard, which count the NUL: 5 of 6 for
    // the service type, 20 of 21 for an address, 64 of 65 for a message id.
    set_text(op, SMPP_KEY_SERVICETYPE, printable(5));
    set_text(op, SMPP_KEY_SOURCEADDR, printable(20));
    set_text(op, SMPP_KEY_DESTADDR, printable(20));
    set_text(op, SMPP_KEY_MESSAGEID, printable(64));
    set_text(op, SMPP_KEY_SYSTEMID, printable(15));
    set_text(op, SMPP_KEY_PASSWORD, printable(8));
    set_text(op, SMPP_KEY_SYSTEMTYPE, printable(12));
    // Written into the member directly, because smpp_add_string would put this key into the option
    // set, where the bind writer does not look.
    vbuf_append(&op->address_range, printable(40).c_str());
    // The deliver_sm writer sends empty times and replace flag 0 whatever the record holds, so
    // random values here would make the round trip differ from the record.
    if (id != SMPP_DELIVER_SM) {
      set_text(op, SMPP_KEY_SCHEDULEDELIVERYTIME, coin() ? "240301120000000+" : "");
      set_text(op, SMPP_KEY_VALIDITYPERIOD, coin() ? "000001000000000R" : "");
      op->replace_if_present = pick(0, 1);
    }
    set_text(op, SMPP_KEY_SHORTMESSAGE, bytes(0, 254));
    // -1 is included so that "not set" is tried too. It comes back as 255, which project() treats
    // as equal.
    for (int *f : {&op->sourceaddrton, &op->sourceaddrnpi, &op->destaddrton, &op->destaddrnpi,
                   &op->esm_class, &op->registered_delivery, &op->data_coding, &op->addr_ton,
                   &op->addr_npi}) {
      *f = pick(-1, 255);
    }
    op->protocol_id = pick(0, 255);
    op->priority_flag = pick(0, 3);
    op->interface_version = coin() ? 0x34 : 0x50;
    op->message_state = pick(0, 8);
    op->error_code = pick(0, 255);
    // About a quarter of the answers get an error status, where the writers leave out the body.
    // Requests keep status 0.
    op->header.command_status = (id & SMPP_RESP) && pick(0, 3) == 0 ? pick(1, 255) : 0;
    if (id == (SMPP_DATA_SM | SMPP_RESP)) op->header.command_status = 0;  // its error form is ours
    // From 0x34 up, since a lower version is not written as a TLV and would be missing after the
    // round trip.
    if (id == (SMPP_BIND_TRANSMITTER | SMPP_RESP) && coin()) {
      op->sc_interface_version = pick(0x34, 0xFF);
    }
    // Parameters only where the writers carry them.
    if (id != SMPP_SUBMIT_SM && id != SMPP_DELIVER_SM && id != SMPP_DATA_SM) return;
    if (id == SMPP_DATA_SM) {
      // The two parameters that only the data_sm writer carries among the three commands left
      // here.
      if (coin()) op->source_network_type = pick(0, 255);
      if (coin()) op->qos_time_to_live = pick(0, 0x7FFFFFFF);
    }
    // At least one byte, as an empty payload is not written.
    if (coin()) set_text(op, SMPP_TLV_MESSAGEPAYLOAD, bytes(1, 300));
    if (coin()) op->user_message_reference = pick(0, 65535);
    if (coin()) op->sourceport = pick(0, 65535);
    if (coin()) op->destport = pick(0, 65535);
    if (coin()) op->sar_msg_ref_num = pick(0, 65535);
    if (coin()) op->sar_total_segments = pick(0, 255);
    if (coin()) op->sar_segment_seqnum = pick(0, 255);
    // Starts at 1, as does message_state2 below, because 0 means "not set" for these two. The
    // ports and SAR values start at 0.
    if (coin()) op->dest_addr_subunit = pick(1, 255);
    if (coin()) op->more_messages_to_send = pick(0, 1);
    if (coin()) op->message_state2 = pick(1, 8);
    if (coin()) set_text(op, SMPP_TLV_SOURCESUBADDRESS, bytes(1, 22));
    if (coin()) set_text(op, SMPP_TLV_DESTSUBADDRESS, bytes(1, 22));
    if (coin()) set_text(op, SMPP_TLV_ITSSESSIONINFO, bytes(2, 2));
    // Added with its NUL, as it goes on the wire. project() strips it, so the value can be
    // compared with node's text.
    if (coin()) set_text(op, SMPP_TLV_RECEIPTEDMESSAGEID, printable(64, 1) + std::string(1, '\0'));
    if (coin()) set_text(op, SMPP_TLV_NETWORKERRORCODE, bytes(3, 3));
    if (coin()) set_text(op, SMPP_TLV_BILLINGIDENTIFIER, bytes(1, 20));
    if (coin()) set_text(op, 0x1400, bytes(1, 30));
  };

  std::vector<std::string> requests;
  std::vector<std::string> ours_encoded;
  std::vector<std::map<std::string, std::string>> written;
  // 12 rounds over 21 ids give 252 records, which are sent to node in one batch later.
  for (int round = 0; round < 12; round++) {
    for (uint32_t id : families) {
      Op op;
      random_record(op.get(), id);
      const std::string bytes_out = encode(op.get());
      // The ranges above keep within what the writers accept, so a refusal means that a limit
      // moved and not that the draw was unlucky.
      ASSERT_NE(bytes_out, "refused");
      Op back;
      ASSERT_EQ(decode(bytes_out, back.get()), 0);
      // Taken after encode(), which leaves the built body in the record. project() uses that body
      // to see whether an answer has one, and before the encoding it would look like a bare
      // header.
      auto before = project(op.op);
      if (id == (SMPP_QUERY_SM | SMPP_RESP) && before.count("final_date")) {
        before["final_date"] = "";  // written as a lone NUL
      }
      EXPECT_EQ(project(back.op), before) << "our round trip of " << hex_lower(bytes_out);
      // Stores the decoded copy and not the record itself, so that later decoder is compared with
      // decoder.
      written.push_back(project(back.op));
      ours_encoded.push_back(bytes_out);
      requests.push_back(decode_request(bytes_out));
    }
  }
  // Node encodes records of its own: every mandatory field and a random set of parameters.
  std::vector<std::string> node_encode;
  // 14 commands, and with the six rounds below 84 PDUs of node's making.
  const std::map<uint32_t, std::string> names = {{1, "bind_receiver"},
                                                 {2, "bind_transmitter"},
                                                 {9, "bind_transceiver"},
                                                 {0x80000002, "bind_transmitter_resp"},
                                                 {4, "submit_sm"},
                                                 {5, "deliver_sm"},
                                                 {0x80000004, "submit_sm_resp"},
                                                 {0x103, "data_sm"},
                                                 {0x80000103, "data_sm_resp"},
                                                 {3, "query_sm"},
                                                 {0x80000003, "query_sm_resp"},
                                                 {8, "cancel_sm"},
                                                 {7, "replace_sm"},
                                                 {0x15, "enquire_link"}};
  for (int round = 0; round < 6; round++) {
    for (const auto &[id, name] : names) {
      std::ostringstream o;
      o << R"({"encode":{"command":")" << name << R"(","options":{"sequence_number":)"
        << pick(0, 1000000);
      for (const std::string &p : node_params(id)) {
        // The branches follow the kind of field: the text takes random bytes, one-byte numbers
        // take 0 to 255, and the rest are strings. A number missing from the list would be sent as
        // a string.
        if (p == "short_message") {
          o << ",\"" << p << "\":" << json_text(bytes(0, 254));
        } else if (p.find("addr_t") != std::string::npos || p.find("_npi") != std::string::npos ||
                   p == "esm_class" || p == "protocol_id" || p == "priority_flag" ||
                   p == "registered_delivery" || p == "replace_if_present_flag" ||
                   p == "data_coding" || p == "sm_default_msg_id" || p == "interface_version" ||
                   p == "message_state" || p == "error_code") {
          o << ",\"" << p << "\":" << pick(0, 255);
        } else {
          // Up to 15 characters for the strings other than the message id, even for service_type,
          // where our own records stop at 5. The decoder has to take what a foreign encoder sends.
          o << ",\"" << p << "\":" << json_text(printable(p == "message_id" ? 64 : 15));
        }
      }
      if (id == 4 || id == 5 || id == 0x103) {
        // An empty payload is a decoding-table row: the option set keeps no empty texts.
        if (coin()) o << R"(,"message_payload":)" << json_text(bytes(1, 200));
        if (coin()) o << R"(,"sar_msg_ref_num":)" << pick(0, 65535);
        if (coin()) o << R"(,"sar_total_segments":)" << pick(0, 255);
        if (coin()) o << R"(,"source_port":)" << pick(0, 65535);
        if (coin()) o << R"(,"user_message_reference":)" << pick(0, 65535);
        // Starts at 1 because project() leaves out a state of 0 while node would report it. The
        // subunit below starts at 1 for the same reason.
        if (coin()) o << R"(,"message_state":)" << pick(1, 8);
        if (coin()) o << R"(,"network_error_code":)" << json_text(bytes(3, 3));
        if (coin()) {
          o << R"(,"receipted_message_id":)" << json_text(printable(64, 1));
        }
        if (coin()) o << R"(,"dest_addr_subunit":)" << pick(1, 4);
      }
      // Also from 1, and here below 0x34 too: the decoder takes a version that our own writer
      // would not send.
      if (id == 0x80000002 && coin()) o << R"(,"sc_interface_version":)" << pick(1, 255);
      // Closes the options, the encode object and the request.
      o << "}}}";
      node_encode.push_back(o.str());
    }
  }
  // Both kinds of request go into one list and one run of node. The answers to our PDUs come
  // first, and those to node_encode start at requests.size().
  std::vector<std::string> all = requests;
  all.insert(all.end(), node_encode.begin(), node_encode.end());
  const std::vector<std::string> answers = oracle(all);

  for (size_t i = 0; i < requests.size(); i++) {
    SCOPED_TRACE("ours -> node: " + hex_lower(ours_encoded[i]));
    Op op;
    // Decoded once more for its header: the command id selects what comparable() removes.
    ASSERT_EQ(decode(ours_encoded[i], op.get()), 0);
    const auto node = pairs(answers[i]);
    // Node reports the sequence number as unsigned, hence the cast from our signed trn.
    EXPECT_EQ(node.at("sequence_number"), std::to_string(static_cast<uint32_t>(op->header.trn)));
    EXPECT_EQ(comparable(node, op->header.command_id), written[i]);
  }
  // A second run is needed because node's bytes are known only after the first. It asks node to
  // decode what it encoded itself.
  std::vector<std::string> second;
  std::vector<std::string> node_bytes;
  for (size_t i = 0; i < node_encode.size(); i++) {
    const auto a = pairs(answers[requests.size() + i]);
    // An answer without "hex" means that node could not encode the request, and the message shows
    // both. The lists below are indexed in step, so the test must stop here.
    ASSERT_EQ(a.count("hex"), 1u) << node_encode[i] << " -> " << answers[requests.size() + i];
    node_bytes.push_back(unhex(a.at("hex")));
    second.push_back(decode_request(node_bytes.back()));
  }
  const std::vector<std::string> node_view = oracle(second);
  for (size_t i = 0; i < node_bytes.size(); i++) {
    SCOPED_TRACE("node -> ours: " + node_encode[i]);
    Op op;
    ASSERT_EQ(decode(node_bytes[i], op.get()), 0);
    // Node's reading of its own bytes is the measure, not the values in the request, so defaults
    // that its encoder adds do not count as differences.
    EXPECT_EQ(comparable(pairs(node_view[i]), op->header.command_id), project(op.op));
  }
}

}  // namespace
