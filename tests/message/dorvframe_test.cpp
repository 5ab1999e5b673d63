/*
 * Tests how sets of options travel as frames: encoding into a buffer, parsing single lines and
 * whole chunks in memory, and reading and writing over loopback TCP connections. A frame is STX, a
 * three-digit operation with LF, one key:value line per option, and ETX. The connection tests put
 * scripted bytes on one end of a Conn and let the code under test read the other end against a
 * deadline, using a second thread where writer and reader must run at the same time. Failures are
 * told apart by return code, and the tests also fix which options the set holds after one.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/io.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "support/logfixture.h"

namespace {

using namespace std::string_literals;

// A set that frees itself.
struct Set {
  dorv_oh_t oh;
  Set() { dorv_oh_init(&oh, 8); }
  ~Set() { dorv_oh_destroy(&oh); }
  Set(const Set &) = delete;
  Set &operator=(const Set &) = delete;
  dorv_oh_t *get() { return &oh; }
  int size() const { return oh.noptions; }
  // "key:text" of every live option, in set order.
  std::vector<std::string> lines() const {
    // Takes the counted bytes of the buffer, so a value with a NUL inside is compared in full.
    std::vector<std::string> out;
    for (int i = 0; i < oh.noptions; i++) {
      const dorv_option_t *o = oh.options[i];
      if (dorv_option_isdeleted(o)) continue;
      out.push_back(std::to_string(o->key) + ":" + std::string(kyt::view(o->vbuf)));
    }
    return out;
  }
};

std::string encoded(int op, const dorv_oh_t *oh) {
  kyt::Vbuf b;
  // dorv_encode appends, so the empty buffer makes the result exactly one frame.
  dorv_encode(op, oh, b.get());
  return b.str();
}

class DorvFrame : public ::testing::Test {
 protected:
  void SetUp() override { dorv_init_options(); }
  void TearDown() override {
    // The read timeout is global like the keyword table; without this the 3 tenths set by one test
    // would carry over to the next.
    dorv_set_read_tenths(0);
    dorv_options_shutdown();
  }
};

// Compares whole frames byte for byte, since the other side depends on this exact form. Options go
// out in set order, not by number: 040 precedes 001 in the response.
TEST_F(DorvFrame, GoldenFrames) {
  Set logon;
  dorv_option_add(logon.get(), DORV_KEY_USERNAME, "u");
  dorv_option_add(logon.get(), DORV_KEY_PASSWORD, "p");
  EXPECT_EQ(encoded(DORV_OP_LOGON, logon.get()),
            "\x02"
            "001\n022:u\n023:p\n\x03");

  Set resp;
  dorv_option_addint(resp.get(), DORV_KEY_RETCODE, 0);
  dorv_option_addint(resp.get(), DORV_KEY_ID, 17);
  EXPECT_EQ(encoded(102, resp.get()),
            "\x02\x31\x30\x32\x0A\x30\x34\x30\x3A\x30\x0A\x30\x30\x31\x3A\x31\x37\x0A\x03");

  // An option whose value would break the line structure is left out whole, and the frame goes on
  // without it. Keys sent in hexadecimal or form-encoded may hold any byte, as their encoding
  // removes the delimiters.
  struct {
    int key;
    std::string value;
    std::string line;  // "" when left out
    const char *why;
  } table[] = {
      {DORV_KEY_MESSAGE, "A\0"s, "016:4100\n", "MESSAGE travels in hexadecimal"},
      {DORV_KEY_UDH, "\x05\x00\x03\x2a\x02\x01"s, "014:0500032A0201\n", "UDH too"},
      {DORV_KEY_ORIGINAL_UDH, "\n\x03"s, "210:0A03\n", "binary is safe in hexadecimal"},
      {DORV_CUSTOM_OPTION, "a=b c", "199:a=b+c\n", "custom option, value form-encoded"},
      {DORV_CUSTOM_OPTION, "a=b\nc\x03", "199:a=b%0Ac%03\n",
       "line ends inside its value are encoded"},
      {DORV_KEY_SOURCEADDR, "123", "002:123\n", "plain text"},
      {DORV_KEY_SOURCEADDR, "", "002:\n", "an empty value"},
      {250, "x", "250:x\n", "a key without keyword"},
      {1000, "x", "1000:x\n", "a key past three digits is written whole"},
      {DORV_KEY_SUBJECT, "a\n040:0", "", "an LF would inject an option"},
      {DORV_KEY_SUBJECT, "a\x03", "", "an ETX would end the frame"},
      {DORV_KEY_SUBJECT, "a\0b"s, "", "a NUL ends the line for the reader"},
      {DORV_KEY_SUBJECT, "a\rb", "111:a\rb\n", "CR is no delimiter"},
  };
  for (const auto &row : table) {
    SCOPED_TRACE(row.why);
    Set s;
    // Passes the size along because some values contain a NUL; with a length of -1 the "A\0" row
    // would lose its second byte.
    dorv_option_add2(s.get(), row.key, row.value.data(), static_cast<int>(row.value.size()));
    EXPECT_EQ(encoded(2, s.get()),
              "\x02"
              "002\n" +
                  row.line + "\x03");
  }

  Set skipped;
  dorv_option_add(skipped.get(), 8, "gone");
  skipped.oh.options[0]->flags |= DORV_OPTION_DELETED;
  // Written into the slot directly, since the add functions refuse key 0. The set has room for 8,
  // and it now owns this option and frees it.
  skipped.oh.options[skipped.oh.noptions++] = dorv_option_create_string(0, "zero", -1);
  EXPECT_EQ(encoded(3, skipped.get()),
            "\x02"
            "003\n\x03");
  // A null set is encoded like an empty one.
  EXPECT_EQ(encoded(3, nullptr),
            "\x02"
            "003\n\x03");
  kyt::Vbuf b("keep");
  // The operation has a fixed width of three digits, so 1000 is refused. Key 1000 above is fine
  // because a colon ends it.
  EXPECT_EQ(dorv_encode(1000, nullptr, b.get()), -1);
  EXPECT_EQ(b.str(), "keep");  // appends, and nothing for an operation that does not fit
}

// Dropping an option does not fail the encoding, so the warning, one per option, is the only trace
// of it.
TEST_F(DorvFrame, LeftOutOptionsAreLogged) {
  kyt::test::LogFixture logs;
  log_capture();
  Set s;
  dorv_option_add(s.get(), DORV_KEY_SUBJECT, "x\n040:0");
  dorv_option_add(s.get(), DORV_CUSTOM_OPTION, "na\nme=v");  // a name is written as it stands
  dorv_option_add(s.get(), DORV_KEY_DESTADDR, "123");
  EXPECT_EQ(encoded(2, s.get()),
            "\x02"
            "002\n008:123\n\x03");
  const std::vector<std::string> warnings = kyt::test::captured_texts();
  // Stops here on a wrong count, as the lines below index both entries.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("option 111 (SUBJECT)"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("option 199 (CUSTOM_OPTION)"), std::string::npos) << warnings[1];
}

TEST_F(DorvFrame, ParseLine) {
  struct {
    std::string line;
    // 0 also covers lines that are well formed but add nothing, such as key 0 or a custom option
    // without =. Only a key that cannot be read gives -1, so a result of 0 does not prove that an
    // option was added.
    int rc;
    // Values are kept as they arrive: the hexadecimal text of key 16 is not decoded here.
    std::vector<std::string> options;
    const char *why;
  } table[] = {
      {"022:u", 0, {"22:u"}, "key and value"},
      {"22:u", 0, {"22:u"}, "the key need not be padded"},
      {" 016:4100", 0, {"16:4100"}, "white space before the key"},
      {"040:a:b", 0, {"40:a:b"}, "the first colon divides"},
      {"008:", 0, {"8:"}, "an empty value"},
      {"008", 0, {}, "a key without colon is ignored"},
      {"000:x", 0, {}, "key 0 is dropped"},
      {"199:a=b+c",
       0,
       {"199:\x01"
        "ab+c"},
       "a custom option, the plus sign kept"},
      {"199:abc", 0, {}, "a custom option without = is dropped"},
      {"abc:x", -1, {}, "no number"},
      {"-5:x", -1, {}, "a negative key"},
      {"", -1, {}, "an empty line"},
      {"99999999999:x", -1, {}, "a key beyond int"},
      {"023:se\0cret"s, 0, {"23:se\0cret"s}, "values are counted bytes"},
  };
  for (const auto &row : table) {
    SCOPED_TRACE(row.why);
    Set s;
    kyt::Vbuf line(row.line);
    EXPECT_EQ(dorv_parse_line(line.get(), s.get()), row.rc);
    EXPECT_EQ(s.lines(), row.options);
  }
}

// Lines from a peer that may never have logged on reach the general log escaped as every text
// from outside is: control bytes, DEL, blanks and the backslash as \xHH, so that none can end the
// line, ring a terminal or pass for an escape; the unparsable ones cut at 256 bytes.
TEST_F(DorvFrame, LinesFromPeersAreLoggedEscaped) {
  kyt::test::LogFixture logs;
  // The full text of each line is logged only at DEBUG2, so the level must be raised before the
  // first parse.
  logs.apply_loglevel(XLOG_DEBUG2);
  struct {
    std::string line;
    // The warning and the debug line are expected separately: the warning stops after 256 bytes,
    // the debug line shows all 300 and the escape after them.
    std::string logged;  // as the WARNING shows it; "" for a line that parses
    std::string debug;   // as the DEBUG2 line shows it
    const char *why;
  } table[] = {
      {"\x1b[2J\x07 ring", "\\x1B[2J\\x07\\x20ring", "\\x1B[2J\\x07\\x20ring",
       "a terminal's escape and its bell"},
      {"\\x41 looks escaped", "\\x5Cx41\\x20looks\\x20escaped", "\\x5Cx41\\x20looks\\x20escaped",
       "a backslash is escaped too"},
      {"\r\nxx CRITICAL forged", "\\x0D\\x0Axx\\x20CRITICAL\\x20forged",
       "\\x0D\\x0Axx\\x20CRITICAL\\x20forged", "a forged line"},
      {std::string(300, 'A') + "\x1b", std::string(256, 'A'), std::string(300, 'A') + "\\x1B",
       "cut at 256 bytes"},
      {"016:a\x1b"
       "b",
       "", "016:a\\x1Bb", "a value parses, and is logged escaped"},
      {"\r023:se\x1b"
       "cret",
       "", "\\x0D023:***", "a password keeps its key alone"},
  };
  for (const auto &row : table) {
    SCOPED_TRACE(row.why);
    // Starts a new capture for each row, so the count below covers this line alone.
    log_capture();
    Set s;
    kyt::Vbuf line(row.line);
    // An empty expected warning stands for a line that parses.
    EXPECT_EQ(dorv_parse_line(line.get(), s.get()), row.logged.empty() ? 0 : -1);
    const std::vector<std::string> warnings = kyt::test::captured_texts();
    if (row.logged.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      std::string text = warnings[0];
      if (!text.empty() && text.back() == '\n') text.pop_back();
      EXPECT_EQ(text, "dorv_parse_line: read unparsable data: " + row.logged);
    }
  }
  // The debug lines are read back from the log, so they must all have been written out first.
  logserver_flush();
  const std::vector<std::string> debug = logs.lines("debug");
  for (const auto &row : table) {
    size_t found = 0;
    for (const std::string &l : debug) {
      const std::string tail = "dorv_parse_line: " + row.debug;
      // Compares only the end of the line, since a prefix that the test does not fix precedes the
      // message.
      found += l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
    }
    // Exactly one match: none would mean a lost line, and two the same line logged twice.
    EXPECT_EQ(found, 1u) << row.why;
  }
  for (const std::string &l : debug) {
    // The unsigned type matters: where char is signed, a byte from 0x80 up would be negative and
    // fail the test against 0x20.
    for (const unsigned char c : l) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << l;
  }
}

// Parses a frame already in memory. Lines are handled one by one up to the first ETX, so the
// options before a bad line stay in the set although the result is -1.
TEST_F(DorvFrame, ProcessChunk) {
  struct {
    std::string chunk;  // what followed STX
    int rc;
    std::vector<std::string> options;
    const char *why;
  } table[] = {
      {"002\n022:u\n023:p\n\x03", 0, {"22:u", "23:p"}, "a whole frame"},
      {"002\n\x03", 0, {}, "no options"},
      {"002\n022:u\n023:p", -1, {"22:u"}, "no ETX: a line without LF is not parsed"},
      {"002\n022:u\nxx\n023:p\n\x03", -1, {"22:u"}, "stops at a line that does not parse"},
      {"002\n022:u\x03\n023:p\n", 0, {}, "any ETX ends the frame, even inside a line"},
      {"002\n008:a\r\n\x03", 0, {"8:a\r"}, "in memory, CR stays"},
      {"00", -1, {}, "shorter than the operation"},
  };
  for (const auto &row : table) {
    SCOPED_TRACE(row.why);
    Set s;
    kyt::Vbuf chunk(row.chunk);
    // 0 says only that an ETX was reached; the operation number is not returned here, unlike with
    // the read from a connection.
    EXPECT_EQ(dorv_process_chunk(chunk.get(), s.get()), row.rc);
    EXPECT_EQ(s.lines(), row.options);
  }
}

// --- Frames over connections ---------------------------------------------------------------

// A connected pair over TCP on 127.0.0.1: `ours` in a handle, the test speaks on `peer`.
struct Conn {
  FaxData *fb = fd_create();
  int peer = -1;
  // All of this can run on one thread, because the kernel completes the connect through the listen
  // queue before accept4 is called. If a step fails, the handle keeps no descriptor, which the
  // first connection test checks for.
  Conn() {
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one and getsockname reads it back for the
    // connect.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr *>(&a), len) == 0 && listen(l, 1) == 0 &&
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
      peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(peer, reinterpret_cast<sockaddr *>(&a), len) == 0) {
        fd_fb_create(fb, accept4(l, nullptr, nullptr, SOCK_CLOEXEC));
      }
    }
    // The accepted connection does not depend on the listener.
    close(l);
  }
  ~Conn() {
    hang_up();
    xbclose(fb);
    fb_destroy(fb);
  }
  Conn(const Conn &) = delete;
  Conn &operator=(const Conn &) = delete;
  void hang_up() {
    if (peer >= 0) close(peer);
    // Marks the descriptor as closed, so that the destructor does not close the same number again
    // after a test has hung up; by then it may belong to another socket.
    peer = -1;
  }
  void send(const std::string &s) const {
    size_t done = 0;
    while (done < s.size()) {
      // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error instead of a SIGPIPE that would end the test program.
      const ssize_t w = ::send(peer, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (w <= 0) return;
      done += static_cast<size_t>(w);
    }
  }
  // One byte at a time with a pause after each, from another thread.
  std::thread trickle(std::string s, int pause_us = 300) const {
    // The text is copied into the thread, but the Conn is only pointed to, so the thread must be
    // joined before the Conn goes away.
    return std::thread([this, s, pause_us] {
      for (char c : s) {
        ::send(peer, &c, 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
      }
    });
  }
  // Blocks until at least the wanted number of bytes has come; a shorter result means that the
  // connection ended.
  std::string receive(size_t want) const {
    std::string got;
    char buf[4096];
    while (got.size() < want) {
      const ssize_t r = recv(peer, buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
};

deadline_t in_tenths(int tenths) {
  deadline_t d;
  deadline_init(tenths, &d);
  return d;
}

TEST_F(DorvFrame, ReadsAFrameArrivingByteByByte) {
  Conn c;
  ASSERT_GE(c.fb->fd, 0);
  // The first line ends in CR LF. Read from a connection the CR is dropped, whereas
  // dorv_process_chunk keeps it in the value.
  const std::string frame =
      "\x02"
      "002\n008:4670000\r\n016:48656C6C6F\n199:k=a+b\n\x03";
  // The second frame follows directly, so the first read must stop at its own ETX and lose nothing
  // of what comes after.
  std::thread peer = c.trickle(frame +
                               "\x02"
                               "013\n\x03");
  Set s;
  // One deadline covers both reads; it is not renewed for the second frame.
  deadline_t d = in_tenths(50);
  EXPECT_EQ(dorv_read_operation_with_deadline(c.fb, s.get(), &d), DORV_OP_SENDMESSAGE);
  EXPECT_EQ(s.lines(), (std::vector<std::string>{"8:4670000", "16:48656C6C6F",
                                                 "199:\x01"
                                                 "ka+b"}));
  Set ka;
  EXPECT_EQ(dorv_read_operation_with_deadline(c.fb, ka.get(), &d), DORV_OP_KEEPALIVE);
  EXPECT_EQ(ka.size(), 0);
  peer.join();
}

TEST_F(DorvFrame, FailedReads) {
  struct {
    std::string wire;
    bool hang_up;  // the peer closes after writing
    // -1 stands for a frame that did not become complete, through the deadline or a hang-up in the
    // middle. -2 stands for a peer that closed before sending anything or sent something that is
    // no frame. A result above 0 is the operation.
    int rc;
    std::vector<std::string> options;  // held afterwards
    const char *why;
  } table[] = {
      {"", false, -1, {}, "nothing before the deadline"},
      {"", true, -2, {}, "closed before anything arrived"},
      {"A001\n\x03", false, -2, {}, "the first byte is not STX"},
      {"\x02"
       "00",
       false,
       -1,
       {},
       "the deadline passes inside the operation digits"},
      {"\x02"
       "00",
       true,
       -1,
       {},
       "closed inside the operation digits"},
      {"\x02"
       "002\n022:u\n023:p",
       false,
       -1,
       {"22:u"},
       "the deadline passes inside a line"},
      {"\x02"
       "002\n022:u\n",
       true,
       -1,
       {"22:u"},
       "closed before ETX"},
      {"\x02"
       "002\n022:u\nhello\n\x03",
       false,
       -2,
       {"22:u"},
       "a line of letters"},
      {"\x02"
       "002\n022:u\n\n\x03",
       false,
       -2,
       {"22:u"},
       "an empty line"},
      {"\x02"
       "002\n008\n\x03",
       false,
       2,
       {},
       "a number without colon is ignored"},
  };
  for (const auto &row : table) {
    SCOPED_TRACE(row.why);
    Conn c;
    c.send(row.wire);
    // Bytes already sent are still delivered before the end of the connection is seen, so the
    // reader gets the whole wire text first.
    if (row.hang_up) c.hang_up();
    Set s;
    // Kept short, because the rows in which the peer stays silent wait it out in full.
    deadline_t d = in_tenths(2);
    EXPECT_EQ(dorv_read_operation_with_deadline(c.fb, s.get(), &d), row.rc);
    // A failed read leaves the options parsed so far in the set, so a caller must go by the return
    // code and not by the set.
    EXPECT_EQ(s.lines(), row.options);
  }
}

TEST_F(DorvFrame, FramesPastTheLimitsEndTheRead) {
  kyt::test::LogFixture logs;
  {
    // One line longer than a frame may be: refused once the limit is passed, with the peer still
    // writing; the line is never held whole.
    Conn c;
    // Needs its own thread: the data far exceeds what the socket buffers take, so the writer would
    // block with nobody reading.
    std::thread peer([&c] {
      c.send(
          "\x02"
          "002\n022:u\n016:");
      const std::string block(1 << 16, 'A');
      // The limit of 16777216 bytes is 256 blocks of 65536; the loop runs from 0 through 256 and
      // sends 257, one block more than allowed.
      for (int i = 0; i <= DORV_MAX_FRAME / (1 << 16); i++) c.send(block);
    });
    log_capture();
    Set s;
    deadline_t d = in_tenths(100);
    const int rc = dorv_read_operation_with_deadline(c.fb, s.get(), &d);
    // Must come before the join: the reader has given up, so the writer may be stuck in a full
    // buffer and would never finish. Shutting down instead of closing keeps the descriptor valid
    // while the other thread uses it.
    shutdown(c.peer, SHUT_RDWR);  // the peer's last writes fail
    peer.join();
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(s.lines(), (std::vector<std::string>{"22:u"}));
    const std::vector<std::string> warnings = kyt::test::captured_texts();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("frame longer than 16777216 bytes"), std::string::npos);
  }
  {
    // More option lines than a frame may hold.
    Conn c;
    std::string lines;
    // Makes 262145 lines, one too many. At 3 bytes each they come to 786435 bytes, far below the
    // size limit, so only the limit on lines can end this read.
    for (int i = 0; i <= DORV_MAX_FRAME_OPTIONS; i++) lines += "1:\n";
    std::thread peer([&] {
      c.send(
          "\x02"
          "002\n" +
          lines + "\x03");
    });
    log_capture();
    Set s;
    deadline_t d = in_tenths(100);
    const int rc = dorv_read_operation_with_deadline(c.fb, s.get(), &d);
    peer.join();
    EXPECT_EQ(rc, -2);
    // The line past the limit is refused before it is added, so the set holds exactly the maximum.
    EXPECT_EQ(s.size(), DORV_MAX_FRAME_OPTIONS);
    const std::vector<std::string> warnings = kyt::test::captured_texts();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("more than 262144 option lines"), std::string::npos);
  }
}

TEST_F(DorvFrame, ClientAgainstServerSide) {
  // dorv_connect reaches a listener; what the client sends, the server side reads back.
  const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), len), 0);
  ASSERT_EQ(listen(l, 1), 0);
  ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&a), &len), 0);
  // dorv_connect takes the port as text.
  const std::string port = std::to_string(ntohs(a.sin_port));

  std::thread server([l] {
    FaxData *fb = fd_create();
    fd_fb_create(fb, accept4(l, nullptr, nullptr, SOCK_CLOEXEC));
    Set req;
    deadline_t d = in_tenths(30);
    const int op = dorv_read_operation_with_deadline(fb, req.get(), &d);
    Set resp;
    // The server thread reports a wrong request through the return code, 99 instead of 0, so the
    // mismatch shows up in the client's checks on the main thread.
    dorv_option_addint(
        resp.get(), DORV_KEY_RETCODE,
        op == DORV_OP_LOGON && req.lines() == std::vector<std::string>{"22:admin", "23:pa ss"}
            ? 0
            : 99);
    dorv_send_operation(fb, op + DORV_OP_RESPONSE, resp.get());
    Set bye;
    // Waits for the logoff before closing, so that the client still writes to an open connection.
    dorv_read_operation_with_deadline(fb, bye.get(), &d);
    xbclose(fb);
    fb_destroy(fb);
  });
  FaxData *client = dorv_connect("127.0.0.1", port.c_str());
  ASSERT_NE(client, nullptr);
  // A result of 0 means only that the request was sent. The server answers once, and that answer
  // is fetched by dorv_read_response on the next line.
  EXPECT_EQ(dorv_logon(client, "admin", "pa ss"), 0);
  EXPECT_EQ(dorv_read_response(client), 0);
  EXPECT_EQ(dorv_logoff(client), 0);
  server.join();
  dorv_close(client);
  close(l);
  EXPECT_EQ(dorv_connect("127.0.0.1", "0"), nullptr);  // nothing listens there
}

TEST_F(DorvFrame, ReadResponseFromAScriptedPeer) {
  // Shortens the global read timeout; otherwise the row without an ETX would wait for the usual
  // one.
  dorv_set_read_tenths(3);
  struct {
    std::string wire;
    bool hang_up;
    int code;
    const char *why;
  } table[] = {
      {"\x02"
       "101\n040:0\n\x03",
       false, 0, "success"},
      {"\x02"
       "102\n001:17\n040:12\n\x03",
       false, 12, "the code among other options"},
      {"\x02"
       "101\n001:17\n\x03",
       false, -1, "no RETCODE"},
      {"\x02"
       "101\n040:x\n\x03",
       false, -1, "a RETCODE that is no number"},
      {"", true, -1, "the peer closed"},
      {"\x02"
       "101\n040:0\n",
       false, -1, "no ETX before the deadline"},
  };
  for (const auto &row : table) {
    SCOPED_TRACE(row.why);
    Conn c;
    c.send(row.wire);
    if (row.hang_up) c.hang_up();
    // The result is the RETCODE wherever it stands among the options, and the operation number
    // plays no part, as the 102 row shows. A closed peer, a timeout and an unreadable code all end
    // in -1.
    EXPECT_EQ(dorv_read_response(c.fb), row.code);
  }

  // What dorv_send_operation writes is exactly the encoded frame.
  Conn c;
  Set s;
  dorv_option_add(s.get(), DORV_KEY_USERNAME, "u");
  EXPECT_EQ(dorv_send_operation(c.fb, 1, s.get()), 0);
  // Twelve bytes: STX, four for the operation line, six for the option line, and ETX.
  EXPECT_EQ(c.receive(12),
            "\x02"
            "001\n022:u\n\x03");
  // A handle that was never given a descriptor, so sending must fail instead of writing anywhere.
  FaxData *none = fd_create();
  EXPECT_EQ(dorv_send_operation(none, 1, s.get()), -1);  // no connection
  fd_free(none);
}

}  // namespace
