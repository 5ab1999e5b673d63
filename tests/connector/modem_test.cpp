// Modem lines on pseudo-terminals: a scripted AT peer on the master side answers the commands our
// side sends on the slave, as a Hayes modem does (echoing, OK, ERROR, CONNECT with a speed, BUSY,
// NO DIALTONE, rings, lone line feeds, XON and XOFF). Lock files go to a temporary lock directory;
// every wait is shortened.
#include "connector/modem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <kyt/memory.h>
#include "connector/connectorcheck.h"
#include "connector/connectorconnect.h"
#include "connector/connectorqueue.h"
#include "connector/connectorthread.h"
#include "connector/connectortype.h"
#include "foundation/mutex.h"
#include "foundation/serial.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "message/storesettings.h"
#include "support/connectorfixture.h"
#include "support/linedriver.h"
#include "support/linepeer.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/ptypeer.h"
#include "support/tempdir.h"

namespace {

using kyt::test::LinePeer;
using kyt::test::ModemPeer;
using Kind = kyt::test::lineproto::Kind;
using kyt::test::Pty;

// Waits short enough for a test, long enough for a loaded machine to deliver a reply.
constexpr modem_deadlines_t kShort = {1000, 300, 2000, 1000, 300, 50};

std::string pid_line(long pid) {
  char line[16];
  std::snprintf(line, sizeof line, "%10ld\n", pid);
  return line;
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A pty with our lock directory and short waits.
class PtyLine : public kyt::test::ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    ASSERT_GE(pty.slave, 0);
    xtime_set_clocks(nullptr, nullptr);  // the line answers in real time
    serial_set_lockdir(locks.path().c_str());
    serial_set_pauses(20, 10, 10);
    modem_set_deadlines(&kShort);
  }
  void TearDown() override {
    connector_conf_unpin();
    ConnectorFixture::TearDown();
    modem_set_deadlines(nullptr);
    serial_set_pauses(2000, 1000, 1000);
    serial_set_lockdir(nullptr);
    serial_set_devprefix(nullptr);
  }

  // The lock file of the pty: "pts/N" locks as "LCK..pts_N".
  std::string lockfile() const {
    std::string name = pty.slave_path.substr(5);
    std::replace(name.begin(), name.end(), '/', '_');
    return locks.file("LCK.." + name);
  }

  // Debug lines that contain `text`, up to now.
  size_t logged(const std::string &text) {
    connector_conf_unpin();
    return count(text);
  }

  Pty pty;
  kyt::test::TempDir locks;
};

// The modem functions called by the test on instances of its own.
class Modem : public PtyLine {
 protected:
  void SetUp() override {
    PtyLine::SetUp();
    c = make("dialup", CONNECTOR_TYPE_OUTGOING, PROTOCOL_UCP);
    reconfigure(c, [](connectorconf_t *cf) {
      cf->conntype = CONNECTOR_CONNTYPE_MODEM;
      cf->address = xstrdup("0301234567:0");
    });
    cc = instance(c, pty.slave_path);
  }
  void TearDown() override {
    for (connectorchild_t *i : instances) modem_disconnect(i, 0);
    PtyLine::TearDown();
  }

  // A new instance of the connector on that device.
  connectorchild_t *instance(connector_t *on, const std::string &device) {
    connectorchild_t *i = connector_createchild(on);
    i->FD->line = xstrdup(device.c_str());
    instances.push_back(i);
    return i;
  }

  connector_t *c = nullptr;
  connectorchild_t *cc = nullptr;
  std::vector<connectorchild_t *> instances;
};

// A handle on the pty's slave side, raw and without flow control (so that XON and XOFF reach the
// reader), for the response readers alone.
class Responses : public Modem {
 protected:
  void SetUp() override {
    Modem::SetUp();
    fb = fd_create();
    fb->baud = 9600;
    fb->databits = 8;
    ASSERT_EQ(set_termio(pty.slave, fb), 0);
    ASSERT_EQ(set_flow(pty.slave, 0), 0);
    fd_fb_create(fb, dup(pty.slave));
  }
  void TearDown() override {
    fd_fb_release(fb);
    fd_free(fb);
    Modem::TearDown();
  }
  void peer_sends(const std::string &bytes) {
    ASSERT_EQ(write(pty.master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  int read_one(int ms = 500) {
    deadline_t d;
    deadline_init_usecs(0, ms * 1000L, &d);
    return mread_message(fb, &d);
  }
  FaxData *fb = nullptr;
};

TEST_F(Responses, ResultCodeTable) {
  const struct {
    const char *bytes;
    int message;
    const char *msgtxt;
    const char *remote_id;
    const char *why;
  } rows[] = {
      {"\r\nOK\r\n", 0, "OK", "", "line ends before a response are skipped"},
      {"CONNECT\r\n", 1, "CONNECT", "", "connected"},
      {"CONNECT 9600/V42\r\n", 1, "CONNECT 9600/V42", "", "a speed after CONNECT"},
      {"VCON\r\n", 1, "VCON", "", "voice connect"},
      {"+FCON\r\n", 1, "+FCON", "", "fax connect"},
      {"RING\r\n", 2, "RING", "", "an incoming call"},
      {"NO CARRIER\r\n", 3, "NO CARRIER", "", "carrier lost"},
      {"ERROR\r\n", 4, "ERROR", "", "command refused"},
      {"NO DIALTONE\r\n", 6, "NO DIALTONE", "", "no dial tone, one spelling"},
      {"NO DIAL TONE\r\n", 6, "NO DIAL TONE", "", "and the other"},
      {"BUSY\r\n", 7, "BUSY", "", "busy"},
      {"NO ANSWER\r\n", 8, "NO ANSWER", "", "no answer"},
      {"CED\r\n", 18, "CED", "", "called station identification tone"},
      {"\x11", 17, "", "", "a lone XON is a result of its own"},
      {"\x13\r\n", 19, "\x13", "", "a lone XOFF"},
      {"3\r\n", 3, "", "", "numeric result"},
      {"0\r", 0, "", "", "numeric OK ended by a carriage return alone"},
      {"7 trailing\r\n", 7, "", "", "a digit starts a numeric result whatever follows"},
      {"OKAY\r\n", -1, "OKAY", "", "only the whole word is OK"},
      {"ok\r\n", -1, "ok", "", "results are upper case"},
      {"ATDT123\r\n", -1, "ATDT123", "", "an echoed command"},
      {"+FTSI: \"  +49 30 1234 \"\r\n", -1, "+FTSI: \"  +49 30 1234 \"", "+49 30 1234",
       "station identity between the quotes, blanks trimmed"},
      {"+FTI:\"abc\" \"def\"\r\n", -1, "+FTI:\"abc\" \"def\"", "abc", "the first pair of quotes"},
      {"+FTSI: no quotes\r\n", -1, "+FTSI: no quotes", "", "no identity without quotes"},
      {"+FTSI: \" \"\r\n", -1, "+FTSI: \" \"", "", "an identity of blanks is empty"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    fb->remote_id[0] = '\0';
    peer_sends(r.bytes);
    EXPECT_EQ(read_one(), 0);
    EXPECT_EQ(fb->message, r.message);
    EXPECT_STREQ(fb->msgtxt, r.msgtxt);
    EXPECT_STREQ(fb->remote_id, r.remote_id);
  }

  // A station identity longer than its field is cut, and so is a response text longer than its.
  peer_sends("+FTSI:\"" + std::string(300, 'x') + "\"\r\n");
  EXPECT_EQ(read_one(), 0);
  EXPECT_EQ(std::string(fb->remote_id), std::string(63, 'x'));
  EXPECT_EQ(std::string(fb->msgtxt), "+FTSI:\"" + std::string(248, 'x'));
  // A line far beyond what is kept is read to its end: the next response comes out whole.
  peer_sends(std::string(5000, 'y') + "\r\nBUSY\r\n");
  EXPECT_EQ(read_one(), 0);
  EXPECT_EQ(fb->message, -1);
  EXPECT_EQ(std::string(fb->msgtxt), std::string(255, 'y'));
  EXPECT_EQ(read_one(), 0);
  EXPECT_EQ(fb->message, 7);

  // Nothing before the deadline: -1 and no result.
  fb->message = 1;
  EXPECT_EQ(read_one(100), -1);
  EXPECT_EQ(fb->message, -1);
}

TEST_F(Responses, LineEndsBytesFromTheCallerAndDle) {
  // A response ended by a lone line feed takes the next response's first byte with it.
  peer_sends("OK\nRING\r\n");
  EXPECT_EQ(read_one(), 0);
  EXPECT_EQ(fb->message, 0);
  EXPECT_EQ(read_one(), 0);
  EXPECT_STREQ(fb->msgtxt, "ING");
  EXPECT_EQ(fb->message, -1);

  // The caller's bytes come first, then the line's.
  deadline_t d;
  deadline_init_usecs(0, 500000, &d);
  peer_sends("SY\r\n");
  EXPECT_EQ(mread_message_buf(fb, "\r\nBU", 4, &d), 0);
  EXPECT_EQ(fb->message, 7);
  EXPECT_EQ(mread_message_buf(fb, "NO CARRIER\r\n", 12, &d), 0) << "the buffer alone suffices";
  EXPECT_EQ(fb->message, 3);

  // A DLE is no response: the byte after it goes too.
  peer_sends("\x10X\r\nOK\r\n");
  EXPECT_EQ(read_one(), -1);
  EXPECT_EQ(read_one(), 0);
  EXPECT_EQ(fb->message, 0);
}

TEST_F(Responses, WaitingForAText) {
  const struct {
    const char *stream;
    const char *wanted;
    int result;
    const char *why;
  } rows[] = {
      {"xxabyy", "ab", 0, "found in the middle"},
      {"aab", "ab", -1, "the second a restarts the comparison and is not compared again"},
      {"aabab", "ab", 0, "a later whole match"},
      {"", "", 0, "nothing to wait for"},
      {"login:", "login:", 0, "a prompt"},
      {"logi", "login:", -1, "the stream ends short of it"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    peer_sends(r.stream);
    deadline_t d;
    deadline_init_usecs(0, 200000, &d);
    EXPECT_EQ(mwait_for_message(fb, r.wanted, &d), r.result);
    // Drop what was left, so the next row starts on an empty line.
    char rest[64];
    deadline_init_usecs(0, 20000, &d);
    while (xbreadt(fb, rest, sizeof rest, &d) > 0) {
    }
  }
}

TEST_F(Modem, OpenInitialisesTheLine) {
  ModemPeer peer(pty.master, ModemPeer::hayes());
  ASSERT_EQ(modem_open(cc), 0);
  EXPECT_EQ(peer.heard(), (std::vector<std::string>{"AT", "AT&F&C1&D2Q0E0"}));
  EXPECT_EQ(cc->FD->message, 0);
  // The lock file holds our pid; the device of a subdirectory locks under a flat name.
  EXPECT_EQ(kyt::test::read_file(lockfile()), pid_line(getpid()));
  // Line settings as an independent tool reports them.
  const std::string stty = kyt::test::run_process({"stty", "-F", pty.slave_path, "-a"}).out;
  std::set<std::string> words;
  std::istringstream report(stty);
  for (std::string w; report >> w;) words.insert(w.back() == ';' ? w.substr(0, w.size() - 1) : w);
  for (const char *want : {"9600", "cs8", "-parenb", "ixon", "ixoff", "-icanon", "-echo"}) {
    EXPECT_TRUE(words.count(want)) << want << " in " << stty;
  }
  const int flags = fcntl(cc->FD->fd, F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC) << "no program the daemon starts inherits the line";
  EXPECT_TRUE(fcntl(cc->FD->fd, F_GETFL) & O_NONBLOCK);

  modem_disconnect(cc, 0);
  EXPECT_FALSE(fb_isvalid(cc->FD));
  EXPECT_FALSE(exists(lockfile()));
}

TEST_F(Modem, InitialisationAnswers) {
  const struct {
    const char *name;
    bool echo;
    const char *at_reply;
    const char *init_reply;
    const char *initstring;  // INITSTRING, or NULL for the default
    int rc;
    int message;
  } rows[] = {
      {"echoing modem: OK within the extra second", true, "\r\nOK\r\n", "\r\nOK\r\n", nullptr, 0,
       0},
      {"init refused", false, "\r\nOK\r\n", "\r\nERROR\r\n", nullptr, -1, 4},
      {"no answer to anything is no failure", false, "", "", nullptr, 0, -1},
      {"numeric results", false, "0\r", "0\r", "ATV0", 0, 0},
      {"own INITSTRING", false, "\r\nOK\r\n", "\r\nOK\r\n", "ATE0V1S0=1", 0, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    reconfigure(c, [&](connectorconf_t *cf) {
      ovk_free(cf->initstring);
      cf->initstring = r.initstring ? xstrdup(r.initstring) : nullptr;
    });
    {
      ModemPeer peer(pty.master, [&](const std::string &command) {
        std::string reply = r.echo ? command + "\r" : "";
        return reply + (command == "AT" ? r.at_reply : r.init_reply);
      });
      const size_t failed = logged("Modem init failed");
      EXPECT_EQ(modem_open(cc), r.rc);
      EXPECT_EQ(cc->FD->message, r.message);
      EXPECT_EQ(peer.heard(),
                (std::vector<std::string>{"AT", r.initstring ? r.initstring : "AT&F&C1&D2Q0E0"}));
      EXPECT_EQ(logged("Modem init failed"), failed + (r.rc ? 1 : 0));
    }
    // Even a refused initialisation leaves the line open and locked until the hang-up.
    EXPECT_TRUE(fb_isvalid(cc->FD));
    EXPECT_TRUE(exists(lockfile()));
    modem_disconnect(cc, 0);
    EXPECT_FALSE(exists(lockfile()));
  }
}

TEST_F(Modem, Locks) {
  ModemPeer peer(pty.master, ModemPeer::hayes());
  // A stale lock of a finished process is taken over.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  kyt::test::write_file(lockfile(), pid_line(gone));
  ASSERT_EQ(modem_open(cc), 0);
  EXPECT_EQ(kyt::test::read_file(lockfile()), pid_line(getpid()));

  // A second instance (of another connector) on the same device finds it locked, and its
  // hang-up leaves the first one's lock alone.
  connector_t *other = make("other", CONNECTOR_TYPE_INCOMING, PROTOCOL_UCP);
  connectorchild_t *second = instance(other, pty.slave_path);
  EXPECT_EQ(modem_open(second), -1);
  EXPECT_EQ(logged("device " + pty.slave_path + " already locked"), 1u);
  modem_disconnect(second, 0);
  EXPECT_EQ(kyt::test::read_file(lockfile()), pid_line(getpid()));
  EXPECT_EQ(peer.heard().size(), 2u) << "the second instance sent nothing";
  modem_disconnect(cc, 0);
  EXPECT_FALSE(exists(lockfile()));
}

TEST_F(Modem, FailedOpensLeaveNoLock) {
  kyt::test::TempDir dev;
  serial_set_devprefix((dev.path() + "/").c_str());
  ASSERT_EQ(mkdir(dev.file("isdir").c_str(), 0755), 0);
  kyt::test::write_file(dev.file("notatty"), "");
  const struct {
    const char *device;
    const char *error;
    const char *lock;
  } rows[] = {
      {"missing", "could not lock", "LCK..missing"},
      {"isdir", "can't open", "LCK..isdir"},
      {"notatty", "can't set line", "LCK..notatty"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.device);
    connectorchild_t *i = instance(c, dev.file(r.device));
    const size_t before = logged(r.error);
    EXPECT_EQ(modem_open(i), -1);
    EXPECT_EQ(logged(r.error), before + 1);
    EXPECT_FALSE(exists(locks.file(r.lock)));
    EXPECT_FALSE(fb_isvalid(i->FD));
  }
}

TEST_F(Modem, DialResults) {
  const struct {
    const char *reply;
    int message;
    const char *why;
  } rows[] = {
      {"\r\nCONNECT 9600\r\n", 1, "connected, with a speed"},
      {"\r\nBUSY\r\n\r\nCONNECT\r\n", 7, "BUSY ends dialling at once"},
      {"\r\nNO DIALTONE\r\n\r\nCONNECT\r\n", 1, "NO DIALTONE does not"},
      {"\r\nNO CARRIER\r\n\r\nCONNECT\r\n", 3, "no carrier"},
      {"\r\nNO ANSWER\r\n\r\nCONNECT\r\n", 8, "no answer"},
      {"\r\nRING\r\n\r\nCONNECT\r\n", 1, "other results go on waiting"},
      {"\r\nNO DIAL TONE\r\n", -1, "nothing more until the dial deadline"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    {
      ModemPeer peer(pty.master, ModemPeer::hayes(r.reply));
      EXPECT_EQ(modem_connect(cc, nullptr), r.message);
      EXPECT_EQ(cc->FD->message, r.message);
      const std::vector<std::string> heard = peer.heard();
      ASSERT_EQ(heard.size(), 3u);
      EXPECT_EQ(heard[2], "ATDT0301234567") << "ADDRESS without its port";
    }
    modem_disconnect(cc, 0);
    tcflush(pty.slave, TCIFLUSH);  // what the row's modem said after the end of the dial
  }
}

TEST_F(Modem, NumbersToDial) {
  const struct {
    std::string number;
    bool dialled;
    const char *why;
  } rows[] = {
      {"+49,,30*31#W1T2P3!@", true, "every dial character"},
      {std::string(251, '5'), true, "a dial command of 255 characters"},
      {std::string(252, '5'), false, "one more is too long"},
      {"", false, "nothing to dial"},
      {"123;H", false, "a second command"},
      {"12\\d34", false, "an escape that would pause"},
      {"12\r34", false, "a line end"},
      {"0301 234", false, "a blank"},
      {"12\x80", false, "a byte with the high bit"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    {
      ModemPeer peer(pty.master, ModemPeer::hayes());
      cc->FD->message = 1;  // a connect left from an earlier session
      const int m = modem_connect(cc, r.number.c_str());
      EXPECT_EQ(m, r.dialled ? 1 : -1);
      EXPECT_EQ(cc->FD->message, m);
      const std::vector<std::string> heard = peer.heard();
      if (r.dialled) {
        EXPECT_EQ(heard.back(), "ATDT" + r.number);
      } else {
        EXPECT_TRUE(heard.empty()) << "the line is not even opened";
        EXPECT_FALSE(exists(lockfile()));
      }
    }
    modem_disconnect(cc, 0);
  }
  // No number at all: the connector's ADDRESS is empty.
  reconfigure(c, [](connectorconf_t *cf) {
    ovk_free(cf->address);
    cf->address = nullptr;
  });
  EXPECT_EQ(modem_connect(cc, nullptr), -1);
  EXPECT_EQ(logged("has no number to dial"), 2u);
  // A line that does not open: no connect, whatever the handle held before.
  cc->FD->message = 1;
  ovk_free(cc->FD->line);
  cc->FD->line = xstrdup("/nonexistent/tty");
  EXPECT_EQ(modem_connect(cc, "123"), -1);
}

// Runs a wait of the line (a dial, an answer) in a thread: true when it ended within the tests'
// deadline.
bool ends_in_time(const std::function<void()> &wait) {
  std::atomic<bool> over{false};
  std::thread t([&] {
    wait();
    over = true;
  });
  const bool in_time = kyt::test::eventually([&] { return over.load(); });
  t.join();
  return in_time;
}

TEST_F(Modem, StopRequestsEndADial) {
  // The modem never answers the dial; the dial and answer deadlines lie beyond the tests' own,
  // so that only the stop can end them within it.
  modem_deadlines_t slow = kShort;
  slow.dial_ms = 2 * kyt::test::kDeadlineMs;
  slow.answer_ms = 2 * kyt::test::kDeadlineMs;
  modem_set_deadlines(&slow);
  const struct {
    const char *why;
    std::function<void(bool)> request;
  } rows[] = {
      {"the instance is told to terminate",
       [this](bool on) {
         if (on) {
           cc_setflags(cc, CC_FLAG_TERMINATE);
         } else {
           cc_clearflags(cc, CC_FLAG_TERMINATE);
         }
       }},
      {"the connector was removed",
       [this](bool on) {
         if (on) {
           connector_setflags(c, 1, CONNECTOR_FLAG2_REMOVED);
         } else {
           connector_clearflags(c, 1, CONNECTOR_FLAG2_REMOVED);
         }
       }},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    ModemPeer peer(pty.master, ModemPeer::hayes(""));
    std::thread stopper([&] {
      peer.wait_heard(3);
      r.request(true);
    });
    int rc = 1;
    EXPECT_TRUE(ends_in_time([&] { rc = modem_connect(cc, nullptr); })) << "ended by the request";
    EXPECT_NE(rc, 1);
    stopper.join();
    rc = 0;
    EXPECT_TRUE(ends_in_time([&] { rc = modem_answer(cc); }));
    EXPECT_EQ(rc, -1) << "answering stops on the same request";
    r.request(false);
    modem_disconnect(cc, 0);
  }
  // A woken handle ends the dial too (the connector's abort wakes it).
  ModemPeer peer(pty.master, ModemPeer::hayes(""));
  std::thread waker([&] {
    peer.wait_heard(3);
    fd_wakeup(cc->FD);
  });
  int rc = 1;
  EXPECT_TRUE(ends_in_time([&] { rc = modem_connect(cc, nullptr); }));
  EXPECT_NE(rc, 1);
  waker.join();
}

TEST_F(Modem, AnsweringAndHangingUp) {
  const struct {
    std::vector<std::string> sent;
    int rc;
    int message;
    const char *why;
  } rows[] = {
      {{"\r\nRING\r\n", "\r\nRING\r\n", "\r\nCONNECT 2400\r\n"}, 0, 1, "rings, then CONNECT"},
      {{"\r\nRING\r\n", "\r\nRING\r\n"}, -1, -1, "rings alone until the deadline"},
      {{"\r\nRING\r\n", "\r\nNO CARRIER\r\n"}, -1, 3, "the caller hung up"},
      {{}, -1, -1, "nothing at all"},
  };
  ModemPeer peer(pty.master, ModemPeer::hayes("", "\r\nOK\r\n"));
  ASSERT_EQ(modem_open(cc), 0);
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    for (const std::string &s : r.sent) peer.send(s);
    EXPECT_EQ(modem_answer(cc), r.rc);
    EXPECT_EQ(cc->FD->message, r.message);
  }
  // Hanging up and keeping the line: the modem's NO CARRIER is read, the line stays ours.
  peer.send("\r\nNO CARRIER\r\n");
  modem_disconnect(cc, 1);
  EXPECT_EQ(cc->FD->message, 3);
  EXPECT_TRUE(fb_isvalid(cc->FD));
  EXPECT_TRUE(exists(lockfile()));
  peer.send("\r\nRING\r\n\r\nCONNECT\r\n");
  EXPECT_EQ(modem_answer(cc), 0) << "the kept line takes the next call";
  modem_disconnect(cc, 0);
  EXPECT_FALSE(fb_isvalid(cc->FD));
  EXPECT_FALSE(exists(lockfile()));

  // A line that is not ours is left alone: another process's lock stays.
  kyt::test::write_file(lockfile(), pid_line(1));
  modem_disconnect(cc, 0);
  EXPECT_EQ(modem_answer(cc), -1);
  EXPECT_EQ(kyt::test::read_file(lockfile()), pid_line(1));
  unlink(lockfile().c_str());
}

TEST_F(Modem, AcceptAnswersTheCall) {
  connector_t *in = make("dialin", CONNECTOR_TYPE_INCOMING, PROTOCOL_UCP);
  reconfigure(in, [](connectorconf_t *cf) {
    cf->conntype = CONNECTOR_CONNTYPE_MODEM;
    cf->first_trn = 77;
  });
  connectorchild_t *i = instance(in, pty.slave_path);
  const auto check = [&] {
    mutex_lock(in->lock);
    int unlocked = 0;
    const int rc = connector_checknet(-1, i, &unlocked);
    if (!unlocked) mutex_unlock(in->lock);
    connector_conf_unpin();
    return rc;
  };
  // The line is not open: no call can be answered.
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(logged("modem answer failed"), 1u);

  ModemPeer peer(pty.master, ModemPeer::hayes());
  ASSERT_EQ(modem_open(i), 0);
  i->trn = 5;
  peer.send("\r\nRING\r\n\r\nCONNECT 9600\r\n");
  EXPECT_EQ(check(), 1);
  EXPECT_EQ(cc_getstate(i), OVKTHREADSTATE_BOUND);
  EXPECT_EQ(i->sessionid, 1) << "counted as busy";
  EXPECT_TRUE(fb_isvalid(i->FD)) << "the session runs on the line itself";
  EXPECT_EQ(logged("fd " + std::to_string(i->FD->fd) + " refused"), 0u);
  EXPECT_EQ(i->trn, 77) << "the session's numbering starts";
  {
    kyt::MutexLock guard(i->userlock);
    EXPECT_EQ(i->remoteip, nullptr) << "a line has no address";
  }
  cc_unregister_instance(i);

  peer.send("\r\nRING\r\n\r\nNO CARRIER\r\n");
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(logged("modem answer failed"), 2u);
}

// ---- Modem connectors with their instance threads: the session loops dial, answer and hang up,
// and the test line protocol runs over the call ----

class ModemSessions : public PtyLine {
 protected:
  void SetUp() override {
    PtyLine::SetUp();
    connector_set_timing(&kPatient);
    // Threads on a loaded machine: the results and the dial as patient as in production (a dial
    // given up while the modem connects would leave the call to the retry), and the modem's
    // answer to a hang-up comes when the test has seen the hang-up.
    modem_deadlines_t d = kShort;
    d.result_ms = 3000;
    d.dial_ms = 10000;
    d.answer_ms = 5000;
    d.hangup_ms = 2000;
    modem_set_deadlines(&d);
    connector_set_gentleclose_wait(500);
    persistfiles = 0;
  }
  void TearDown() override {
    PtyLine::TearDown();
    ovkthread_joinzombies();  // the ended instance and reader threads
    for (connector_t *c : drivers) kyt::test::linedriver_uninstall(c);
    connector_set_gentleclose_wait(0);
    persistfiles = 1;
  }

  // A modem connector of the test line protocol on the pty, with one instance; `change` completes
  // its configuration (a fresh one: everything in one go).
  template <class Change>
  connector_t *line_connector(const char *name, int type, Change change) {
    connector_t *c = make(name, type, PROTOCOL_UCP);
    reconfigure(c, [&](connectorconf_t *cf) {
      cf->conntype = CONNECTOR_CONNTYPE_MODEM;
      cf->modem = xstrdup(pty.slave_path.substr(5).c_str());  // under /dev
      cf->opsentexpires = 30;  // as the configuration pass sets it: answers may take a while
      change(cf);
    });
    connector_set_instances(c, 1);
    kyt::test::linedriver_install(c);
    drivers.push_back(c);
    return c;
  }
  // An outgoing one that dials 0301234567 and logs in; `idletimeout` 0: the default.
  connector_t *dialling(const char *name, int idletimeout = 0) {
    return line_connector(name, CONNECTOR_TYPE_OUTGOING, [&](connectorconf_t *cf) {
      cf->address = xstrdup("0301234567:0");
      cf->first_trn = 77;
      if (idletimeout > 0) cf->idletimeout = idletimeout;
      connector_option_add(cf->connector, DORV_KEY_USERNAME, "alice");
      connector_option_add(cf->connector, DORV_KEY_PASSWORD, "s3cret");
    });
  }

  static QE *entry(int id, const char *text) {
    QE *qe = qe_create();
    qe_set_id(qe, id, std::to_string(id).c_str());
    qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670000000");
    qe_option_add(qe, DORV_KEY_DESTADDR, "46701234567");
    qe_option_add(qe, DORV_KEY_MESSAGE, text);
    return qe;
  }

  template <class Pred>
  bool wait_for(Pred pred) {
    const bool held = kyt::test::eventually(pred);
    connector_conf_unpin();
    return held;
  }

  std::vector<connector_t *> drivers;
};

TEST_F(ModemSessions, DialsSendsAnEntryAndHangsUp) {
  LinePeer centre(LinePeer::Role::kCentre, LinePeer::kNoSocket);
  ModemPeer modem(pty.master, ModemPeer::hayes(), &centre);
  // Idle time counts in whole seconds: 1 could end the session before it sends on a loaded machine.
  connector_t *c = dialling("dialout", 3);
  connector_addqe(c, entry(1, "hello"));
  connector_start_threads();

  ASSERT_TRUE(modem.wait_heard(3));
  EXPECT_EQ(modem.heard(), (std::vector<std::string>{"AT", "AT&F&C1&D2Q0E0", "ATDT0301234567"}));
  const auto login = centre.wait_for(Kind::kLogin, -1);
  ASSERT_TRUE(login) << "the session logs in over the call";
  EXPECT_EQ(login->user, "alice");
  EXPECT_EQ(login->trn, 77) << "the session's numbering started with the call";
  const auto submit = centre.wait_for(Kind::kSubmit, -1);
  ASSERT_TRUE(submit);
  EXPECT_EQ(submit->text, "hello");
  EXPECT_TRUE(wait_for([&] { return events("dialout", " SEND OK") == 1; }));
  EXPECT_EQ(kyt::test::read_file(lockfile()), pid_line(getpid())) << "the line is ours meanwhile";

  // Idle: the session ends and the line is hung up, closed and unlocked.
  connectorchild_t *cc = connector_getchild(c, 0);
  ASSERT_TRUE(wait_for([&] { return logged("modem_disconnect: keepopen 0") >= 1; }));
  EXPECT_TRUE(wait_for([&] { return !exists(lockfile()) && !connector_isconnected(cc); }));
  modem.hang_up("");  // the remote end notices the carrier is gone

  // The next entry dials again, on a fresh session.
  connector_addqe(c, entry(2, "again"));
  EXPECT_TRUE(modem.wait_heard(6));
  EXPECT_TRUE(centre.wait_count(Kind::kSubmit, 2));
  int logins = 0;
  for (const kyt::test::LinePeerLine &l : centre.lines()) {
    if (l.parsed && l.line.kind == Kind::kLogin) {
      logins++;
      EXPECT_EQ(l.line.trn, 77) << "and starts again with the next";
    }
  }
  EXPECT_EQ(logins, 2);
  EXPECT_TRUE(wait_for([&] { return events("dialout", " SEND OK") == 2; }));
  EXPECT_EQ(centre.connections(), 2);
  const std::vector<kyt::test::LinePeerLine> lines = centre.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().connection, 1) << "the second entry went over the second call";
}

// Calls on one line, each ended another way; every one is answered (by the modem, at the first
// ring, as the default initialisation of an incoming line sets it) and served, and its end hangs
// up once and keeps the line (open, locked, initialised once) for the next.
TEST_F(ModemSessions, AnswersCallsAndServesTheirSessionsOnTheKeptLine) {
  LinePeer caller(LinePeer::Role::kClient, LinePeer::kNoSocket);
  ModemPeer modem(pty.master, ModemPeer::hayes(), &caller);
  connector_t *c = line_connector("dialin", CONNECTOR_TYPE_INCOMING,
                                  [](connectorconf_t *cf) { cf->idletimeout = 3; });
  connector_start_threads();
  ASSERT_TRUE(modem.wait_heard(2)) << "the instance opened and initialised its line";

  const struct {
    bool logout;
    const char *why;
  } calls[] = {
      {true, "the caller logs out: the session ends after the answer"},
      {false, "the caller falls silent: the session idles out while its reader runs"},
      {true, "the line still takes calls"},
  };
  size_t n = 0;
  for (const auto &k : calls) {
    SCOPED_TRACE(k.why);
    n++;
    ASSERT_TRUE(modem.call(2)) << "the modem answers as the default initialisation set it";
    const int login = caller.send_login("alice", "s3cret");
    const auto logged_in = caller.wait_answer(login);
    ASSERT_TRUE(logged_in) << "the call was answered and the session serves it";
    EXPECT_EQ(logged_in->status, 0);
    const int submit = caller.send_submit("46701234567", "4670000000", "call " + std::to_string(n));
    const auto accepted = caller.wait_answer(submit);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 0);
    if (k.logout) {
      EXPECT_TRUE(caller.wait_answer(caller.send_request(Kind::kLogout)));
    }
    // The hang-up: the modem answers it (the pty carries no DTR: the test sees it in the log).
    EXPECT_TRUE(wait_for([&] { return logged("modem_disconnect: keepopen 1") == n; }));
    modem.hang_up();
    EXPECT_TRUE(wait_for([&] {
      int inuse = -1;
      connector_instances_inuse(c, &inuse, nullptr);
      return inuse == 0;
    })) << "the instance is free for the next caller";
    EXPECT_TRUE(exists(lockfile()));
  }
  EXPECT_EQ(logged("modem_disconnect: keepopen 1"), n) << "each call hung up once";
  const std::vector<kyt::test::LineMessage> got = kyt::test::linedriver_received(c);
  ASSERT_EQ(got.size(), n);
  EXPECT_EQ(got.back().text, "call 3");
  EXPECT_EQ(modem.heard().size(), 2u) << "the line was opened once";
  EXPECT_EQ(logged("modem answer failed"), 0u) << "every NO CARRIER went to its hang-up";
}

TEST_F(ModemSessions, AStopRequestEndsADialWithinASecond) {
  modem_deadlines_t slow = kShort;
  slow.dial_ms = 2 * kyt::test::kDeadlineMs;  // beyond the tests' deadline: only the stop ends it
  slow.stop_ms = 1000;                        // as in production
  modem_set_deadlines(&slow);
  ModemPeer modem(pty.master, ModemPeer::hayes(""));  // the call never comes up
  connector_t *c = dialling("dialout");
  connector_addqe(c, entry(1, "hello"));
  connector_start_threads();
  ASSERT_TRUE(modem.wait_heard(3));
  connectorchild_t *cc = connector_getchild(c, 0);
  cc_signalone(cc);
  // The stop is seen at its next check, never at the dial's deadline. The modem had said nothing
  // after the dial command: the result stays 0, which is no connect.
  EXPECT_TRUE(wait_for([&] { return logged("modem_connect: return 0") == 1; }));
  // Its caller logs the result a moment after modem_connect's own line.
  EXPECT_TRUE(wait_for([&] { return logged("ct_make_connection: (dialout,0) modem 0") == 1; }));
  EXPECT_TRUE(wait_for([&] { return !exists(lockfile()); })) << "the line was let go";
}

}  // namespace
