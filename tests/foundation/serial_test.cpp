/*
 * Checks the serial line code: speeds and line settings, sending and reading modem lines, and the
 * lock files that keep two processes off one device. The line tests run on a pseudo-terminal,
 * where stty reports the settings independently and the master side shows what was sent. The lock
 * tests work in a temporary directory with an ordinary file as the device, and use real child
 * processes for finished owners and for races. Pauses, lock directory and device prefix are
 * process-wide settings that the tests change as they need.
 */
#include "foundation/serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/timing.h"

namespace {

using kyt::test::Pty;

// The line's settings as an independent tool reports them.
std::string stty(const std::string &path) {
  return kyt::test::run_process({"stty", "-F", path, "-a"}).out;
}

// Splits the report into whole words, because a search in the text would find "parodd" inside
// "-parodd". The ";" that ends some entries is removed.
std::set<std::string> stty_words(const std::string &report) {
  std::set<std::string> words;
  std::istringstream in(report);
  std::string w;
  while (in >> w) {
    if (!w.empty() && w.back() == ';') w.pop_back();
    words.insert(w);
  }
  return words;
}

// A handle writing to the pty's slave side (on a descriptor of its own).
struct Line {
  FaxData *fb = fd_create();
  // The handle gets a duplicate, so the descriptor that belongs to the Pty is not the one it
  // releases.
  explicit Line(int fd) { fd_fb_create(fb, dup(fd)); }
  ~Line() {
    fd_fb_release(fb);
    fd_free(fb);
  }
  // A copy would release and free the same handle a second time.
  Line(const Line &) = delete;
  Line &operator=(const Line &) = delete;
};

// What the peer has received so far on the master side.
std::string drain(int master) {
  std::string got;
  char buf[256];
  pollfd p = {master, POLLIN, 0};
  // The end of the data is taken to be 50 ms of silence, so each call waits at least that long
  // unless reading fails, and returns an empty string if nothing was sent.
  while (poll(&p, 1, 50) > 0) {
    const ssize_t r = read(master, buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

TEST(Serial, SpeedTable) {
  EXPECT_EQ(get_speed(110), static_cast<int>(B110));
  EXPECT_EQ(get_speed(9600), static_cast<int>(B9600));
  EXPECT_EQ(get_speed(576000), static_cast<int>(B576000));
  EXPECT_EQ(get_speed(4000000), static_cast<int>(B4000000));
  // A speed must match an entry exactly; nothing is rounded to a neighbour, so 9601 fails although
  // 9600 is known.
  for (const int unknown : {0, 75, 9601, 14400, 4000001, -9600}) EXPECT_EQ(get_speed(unknown), -1);
}

TEST(Serial, TermioAndFlowOnAPty) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  FaxData *FD = fd_create();
  // A pty always reports 8 data bits without parity; odd parity and the stripping of the eighth
  // bit that both parities switch on show through.
  struct Case {
    int baud;
    int databits;
    int parity;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {9600,
       8,
       'N',
       {"-parodd", "-istrip", "ignbrk", "ignpar", "cread", "hupcl", "clocal", "-opost", "-icanon",
        "-echo", "-isig", "-icrnl", "-ixon"}},
      {115200, 7, 'e', {"-parodd", "istrip", "ignbrk", "ignpar"}},
      {4000000, 8, 'O', {"parodd", "istrip"}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.baud);
    FD->baud = k.baud;
    FD->databits = k.databits;
    FD->parity = k.parity;
    ASSERT_EQ(set_termio(pty.slave, FD), 0);
    const std::string report = stty(pty.slave_path);
    EXPECT_NE(report.find("speed " + std::to_string(k.baud) + " baud;"), std::string::npos);
    // With these values a read blocks until at least one byte has arrived, with no time limit.
    EXPECT_NE(report.find("min = 1; time = 0;"), std::string::npos);
    const std::set<std::string> words = stty_words(report);
    for (const std::string &w : k.words) EXPECT_TRUE(words.count(w)) << w << "\n" << report;
  }
  const std::string before = stty(pty.slave_path);
  FD->baud = 12345;
  EXPECT_EQ(set_termio(pty.slave, FD), -1);
  EXPECT_EQ(stty(pty.slave_path), before);  // an unknown speed leaves the line alone
  EXPECT_EQ(set_termio(-1, FD), -1);
  fd_free(FD);

  struct Flow {
    int mode;
    std::vector<std::string> words;
  };
  // The order matters, since each mode starts from what the one before left. Modes 0 to 3 choose
  // XON/XOFF for each direction, and each differs from its predecessor; mode 5 clears the clocal
  // that set_termio switched on, and mode 6 sets it again.
  const Flow flows[] = {
      {3, {"ixon", "ixoff"}},  {0, {"-ixon", "-ixoff"}}, {1, {"ixon", "-ixoff"}},
      {2, {"-ixon", "ixoff"}}, {5, {"-clocal"}},         {6, {"clocal"}},
  };
  for (const Flow &f : flows) {
    SCOPED_TRACE(f.mode);
    ASSERT_EQ(set_flow(pty.slave, f.mode), 0);
    const std::set<std::string> words = stty_words(stty(pty.slave_path));
    for (const std::string &w : f.words) EXPECT_TRUE(words.count(w)) << w;
  }
  // Mode 4 succeeds but must leave all settings as they are.
  const std::string settled = stty(pty.slave_path);
  EXPECT_EQ(set_flow(pty.slave, 4), 0);
  EXPECT_EQ(stty(pty.slave_path), settled);
  EXPECT_EQ(set_flow(-1, 3), -1);
}

TEST(Serial, SendLineEscapes) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  FaxData *settings = fd_create();
  settings->baud = 9600;
  ASSERT_EQ(set_termio(pty.slave, settings), 0);  // raw: bytes pass unchanged
  fd_free(settings);
  Line line(pty.slave);
  serial_set_pauses(200, 100, 50);
  struct Case {
    const char *text;
    std::string sent;
  };
  // A carriage return is added to every line, even an empty one. "\0" with two more digits is a
  // decimal code: "\013" gives 13, the carriage return; with fewer digits the backslash stays and
  // the 0 goes. Bytes above 127 are left out. The literal with the accented letter is split
  // because the compiler would otherwise read the B as another hexadecimal digit.
  const Case cases[] = {
      {"AT", "AT\r"},
      {"a\\nb\\rc", "a\nb\rc\r"},
      {"x\\cy", "xy\r"},
      {"\\\\", "\\\r"},
      {"\\q!", "\\!\r"},
      {"\\013\\0x\\07", "\r\\x\\7\r"},
      {"end\\", "end\\\r"},
      {"A\xC3\xA9"
       "B",
       "AB\r"},
      {"", "\r"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(send_line(line.fb, k.text), 0);
    EXPECT_EQ(drain(pty.master), k.sent);
  }
  // Sleeping gives up the processor voluntarily, so this count shows the pauses without measuring
  // time. It is read after the last drain, whose polling also sleeps.
  const long slept = kyt::test::voluntary_switches();
  EXPECT_EQ(send_line(line.fb, "AT\\d\\p\\013"), 0);
  EXPECT_GT(kyt::test::voluntary_switches(), slept) << "the escapes pause";
  EXPECT_EQ(drain(pty.master), "AT\r\r");
}

TEST(Serial, ModemDialogueWithAScriptedPeer) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  // The peer answers each command line as a modem does, and reports what it heard.
  const std::string script =
      "import os, sys\n"
      "fd = int(sys.argv[1])\n"
      "answers = {b'AT': b'\\r\\nOK\\r\\n', b'ATDT5551234': b'\\r\\nCONNECT 9600\\r\\n'}\n"
      "heard, line = [], b''\n"
      "while len(heard) < 2:\n"
      "    c = os.read(fd, 1)\n"
      "    if not c:\n"
      "        break\n"
      "    if c == b'\\r':\n"
      "        heard.append(line.decode())\n"
      "        os.write(fd, answers.get(line, b'\\r\\nERROR\\r\\n'))\n"
      "        line = b''\n"
      "    else:\n"
      "        line += c\n"
      "print(' '.join(heard))\n";
  kyt::test::ProcessResult peer;
  // The peer runs in its own thread because run_process returns only when the script has ended,
  // after two command lines. Until the join the checks are EXPECT, not ASSERT: leaving the
  // function early would destroy a running thread object and end the whole program.
  std::thread t([&] {
    peer = kyt::test::run_process(
        {kyt::test::kDebianPython, "-c", script, std::to_string(pty.master)});
  });
  FaxData *FD = fd_create();
  FD->baud = 9600;
  FD->databits = 8;
  FD->parity = 'N';
  EXPECT_EQ(set_termio(pty.slave, FD), 0);
  EXPECT_EQ(set_flow(pty.slave, 3), 0);
  fd_fb_create(FD, dup(pty.slave));
  char buf[64];
  EXPECT_EQ(send_line(FD, "AT"), 0);
  // The returned count includes the line end, which the buffer does not keep: 2 for the bare CR
  // LF, 4 for "OK", 14 for the 12 characters of "CONNECT 9600".
  EXPECT_EQ(get_line(FD, buf, sizeof buf), 2);  // the empty line before the result
  EXPECT_EQ(get_line(FD, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "OK");
  EXPECT_EQ(send_line(FD, "ATDT5551234"), 0);
  EXPECT_EQ(get_line(FD, buf, sizeof buf), 2);
  EXPECT_EQ(get_line(FD, buf, sizeof buf), 14);
  EXPECT_STREQ(buf, "CONNECT 9600");
  // The thread writes peer, so it may be read only after the join.
  t.join();
  EXPECT_EQ(peer.status, 0) << peer.err;
  EXPECT_EQ(peer.out, "AT ATDT5551234\n");

  // A pty has no modem-control lines: toggling DTR changes nothing and waits for nothing.
  serial_set_pauses(2000, 1000, 5000);
  const long slept = kyt::test::voluntary_switches();
  toggle_dtr(pty.slave);
  EXPECT_EQ(kyt::test::voluntary_switches(), slept) << "no pause";
  EXPECT_EQ(set_flow(pty.slave, 0), 0);
  fd_fb_release(FD);
  fd_free(FD);
}

// Gives each test its own device and lock directories, so the system's real locks are not touched.
// The directory member must stay first, as the paths after it are built from it.
class LockFiles : public ::testing::Test {
 protected:
  kyt::test::TempDir dir;
  std::string tty = dir.file("dev/ttyS0");
  std::string lockfile = dir.file("lock/LCK..ttyS0");

  void SetUp() override {
    ASSERT_EQ(mkdir(dir.file("dev").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("lock").c_str(), 0755), 0);
    kyt::test::write_file(tty, "");
    serial_set_lockdir(dir.file("lock").c_str());
    serial_set_devprefix(dir.file("dev/").c_str());
  }
  void TearDown() override {
    serial_set_lockdir(nullptr);
    serial_set_devprefix(nullptr);
  }
  bool exists(const std::string &path) {
    struct stat st;
    // lstat looks at the name itself, so a link whose target is missing still counts as existing.
    return lstat(path.c_str(), &st) == 0;
  }
};

// The pid is right-aligned in ten columns, so 123 has seven blanks before it; with the line end
// that makes 11 bytes.
std::string pid_line(long pid) {
  char line[16];
  std::snprintf(line, sizeof line, "%10ld\n", pid);
  return line;
}

TEST_F(LockFiles, ExistingLocks) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // Until it is waited for, a finished child still occupies its pid and would count as alive.
  waitpid(child, nullptr, 0);  // its pid now names no process
  struct Case {
    const char *name;
    std::string content;
    int locked;
  };
  // A lock is stale only if it holds a complete line whose pid is 0 or names no process. Content
  // that cannot be read that way counts as locked, since a wrong guess would put two programs on
  // one line.
  const Case cases[] = {
      {"finished process", pid_line(child), 0},
      {"pid 0", pid_line(0), 0},
      {"live foreign process", pid_line(1), 1},
      {"this process", pid_line(getpid()), 1},
      {"comment before the pid", "# held by uucp #  1\n", 1},
      {"no pid", "garbage\n", 1},
      {"pid without a line end", "123", 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    kyt::test::write_file(lockfile, k.content);
    EXPECT_EQ(is_locked(tty.c_str()), k.locked);
    EXPECT_EQ(exists(lockfile), k.locked == 1);  // stale locks are removed
    EXPECT_EQ(create_lock(tty.c_str()), k.locked ? -1 : 0);
    // Removal does not depend on the owner: the file goes even where another pid holds it and
    // create_lock has just failed.
    remove_lock(tty.c_str());
    EXPECT_FALSE(exists(lockfile));
  }
  // The third result, -1, means that the question cannot be answered for this path, as opposed to
  // 0 for free and 1 for locked.
  EXPECT_EQ(is_locked(dir.file("dev/ttyS9").c_str()), -1);  // no such device
  EXPECT_EQ(create_lock(dir.file("dev/ttyS9").c_str()), -1);
  EXPECT_EQ(is_locked(dir.file("ttyS0").c_str()), -1);  // outside the device directory
  EXPECT_EQ(is_locked(nullptr), -1);
}

TEST_F(LockFiles, DeviceInASubdirectory) {
  // A pseudo-terminal lives at pts/N: its lock is one file beside the others, never a path into
  // a directory of the lock directory (or, through "..", outside it).
  ASSERT_EQ(mkdir(dir.file("dev/pts").c_str(), 0755), 0);
  // Below the device directory each "/" becomes "_", so pts/3 is locked by LCK..pts_3.
  const std::string pts = dir.file("dev/pts/3");
  kyt::test::write_file(pts, "");
  EXPECT_EQ(create_lock(pts.c_str()), 0);
  EXPECT_EQ(kyt::test::read_file(dir.file("lock/LCK..pts_3")), pid_line(getpid()));
  EXPECT_EQ(is_locked(pts.c_str()), 1);
  EXPECT_EQ(is_locked(tty.c_str()), 0) << "the flat name is a lock of its own";
  remove_lock(pts.c_str());
  EXPECT_FALSE(exists(dir.file("lock/LCK..pts_3")));

  const std::string outside = dir.file("dev/../dev/ttyS0");
  EXPECT_EQ(create_lock(outside.c_str()), 0);
  // The four dots are the two of the "LCK.." prefix followed by the ".." of the path.
  EXPECT_TRUE(exists(dir.file("lock/LCK...._dev_ttyS0")));
  remove_lock(outside.c_str());
}

// Starts `racers` processes that try to lock the tty at the same moment and stay alive (so their
// locks stay valid) until all have tried; returns how many succeeded.
int race_for_lock(const std::string &tty, int racers) {
  // Closing the write end of gate starts the racers, results carries one letter from each, and
  // closing release lets them exit.
  int gate[2], results[2], release[2];
  if (pipe(gate) < 0 || pipe(results) < 0 || pipe(release) < 0) return -1;
  std::vector<pid_t> pids;
  for (int i = 0; i < racers; i++) {
    const pid_t pid = fork();
    if (pid == 0) {
      // A child must drop its own copies of the write ends, or its reads below would never see the
      // end of the pipe.
      close(gate[1]);
      close(release[1]);
      char c;
      // Nothing is ever written here; the read returns 0 once the last write end is closed, which
      // needs every child to exist and to have closed its copy.
      while (read(gate[0], &c, 1) > 0) {
      }
      c = create_lock(tty.c_str()) == 0 ? 'W' : 'L';
      if (write(results[1], &c, 1) != 1) _exit(1);
      // A winner that exited now would leave a stale lock, which a slower racer could rightly
      // take, making two winners.
      while (read(release[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);  // all start together
  int winners = 0;
  for (int i = 0; i < racers; i++) {
    char c = 0;
    if (read(results[0], &c, 1) == 1 && c == 'W') winners++;
  }
  // Only after all the results are in may the children go.
  close(release[1]);
  for (const pid_t pid : pids) waitpid(pid, nullptr, 0);
  close(release[0]);
  close(results[0]);
  close(results[1]);
  return winners;
}

TEST_F(LockFiles, CreateWritesThePidExclusively) {
  // This mask would cut the mode 0644 down to 0600, so the check below shows that the lock is
  // readable by others whatever the umask.
  const mode_t old = umask(077);
  EXPECT_EQ(create_lock(tty.c_str()), 0);
  umask(old);
  EXPECT_EQ(kyt::test::read_file(lockfile), pid_line(getpid()));
  struct stat st;
  ASSERT_EQ(stat(lockfile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(is_locked(tty.c_str()), 1);
  EXPECT_EQ(create_lock(tty.c_str()), -1);
  remove_lock(tty.c_str());

  // A link planted at the lock file's name is never followed.
  const std::string victim = dir.file("victim");
  // The target does not exist, so a create that followed the link would make it appear.
  ASSERT_EQ(symlink(victim.c_str(), lockfile.c_str()), 0);
  EXPECT_EQ(create_lock(tty.c_str()), -1);
  EXPECT_FALSE(exists(victim));
  unlink(lockfile.c_str());

  // Processes racing for a free line, or for one whose lock is stale: exactly one wins.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  for (const bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "stale lock" : "no lock");
    // The winner of the previous round has exited but its lock file is still there, so it is
    // cleared to give the round its intended start.
    remove_lock(tty.c_str());
    if (stale) kyt::test::write_file(lockfile, pid_line(gone));
    // With a stale lock several racers may judge it dead at once; if one of them then deleted the
    // new lock of another, two would win.
    EXPECT_EQ(race_for_lock(tty, 32), 1);
  }
}

}  // namespace
