#include "foundation/io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ssl.h"
#include "foundation/tcp.h"
#include "foundation/vbuf.h"
#include "foundation/xtime.h"
#include "support/logfixture.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/timing.h"
#include "support/tlscert.h"

namespace {

using kyt::test::BackgroundProcess;
using kyt::test::connect_pair;
using kyt::test::ConnectedPair;
using kyt::test::receive;
using kyt::test::send_all;
using kyt::test::Transport;

deadline_t in_tenths(int tenths) {
  deadline_t d;
  deadline_init(tenths, &d);
  return d;
}

// The deadline of an operation that must complete (or fail at once): the tests' one generous
// deadline, which only a fault runs out. Short deadlines above are for waits meant to run out.
deadline_t patient() { return in_tenths(kyt::test::kDeadlineMs / 100); }

int held(const FaxData *fb) { return fb->n - fb->rinx; }

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// A handle carrying one connection; its session reference is dropped at the end.
struct Handle {
  FaxData *fb = fd_create();
  explicit Handle(int fd) { fd_fb_create(fb, fd); }
  ~Handle() {
    fd_release_ptr(&fb_session);
    fd_free(fb);
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;

 private:
  FaxData *fb_session = fb;
};

class IoTest : public ::testing::TestWithParam<Transport> {
 protected:
  ConnectedPair c = connect_pair(GetParam());
  void SetUp() override { ASSERT_GE(c.ours, 0); }
};

INSTANTIATE_TEST_SUITE_P(Transports, IoTest,
                         ::testing::Values(Transport::kSocketPair, Transport::kTcp),
                         [](const auto &info) {
                           return info.param == Transport::kSocketPair ? "SocketPair" : "Tcp";
                         });

TEST_P(IoTest, XbreadtCountsClosedAndTimedOut) {
  Handle h(c.ours);
  char buf[16];
  deadline_t d = patient();
  send_all(c.peer, "12345");
  ASSERT_EQ(xbreadt(h.fb, buf, 1, &d), 1);
  ASSERT_EQ(held(h.fb), 4);  // read ahead
  send_all(c.peer, "678");
  c.hang_up();
  ASSERT_EQ(xbreadt(h.fb, buf, 10, &d), 7);
  EXPECT_EQ(std::string(buf, 7), "2345678");
  EXPECT_EQ(xbreadt(h.fb, buf, 10, &d), -2);

  ConnectedPair c2 = connect_pair(GetParam());
  Handle h2(c2.ours);
  d = in_tenths(2);
  EXPECT_EQ(xbreadt(h2.fb, buf, 10, &d), -1);  // nothing before the deadline
  send_all(c2.peer, "abcde");
  d = in_tenths(2);
  EXPECT_EQ(xbreadt(h2.fb, buf, 10, &d), 5);  // the deadline passed with 5 bytes read
  EXPECT_EQ(std::string(buf, 5), "abcde");

  EXPECT_EQ(xbreadt(nullptr, buf, 1, &d), -2);
  FaxData *empty = fd_create();
  EXPECT_EQ(xbreadt(empty, buf, 1, &d), -2);
  fd_free(empty);
}

TEST_P(IoTest, XbreadtLargeAndExactReads) {
  Handle h(c.ours);
  deadline_t d = patient();
  send_all(c.peer, "abcdefghij");
  char small[8];
  ASSERT_EQ(xbreadt(h.fb, small, -4, &d), 4);
  EXPECT_EQ(std::string(small, 4), "abcd");
  EXPECT_EQ(held(h.fb), 0);
  char rest[8];
  EXPECT_EQ(recv(c.ours, rest, sizeof rest, MSG_PEEK | MSG_DONTWAIT), 6);  // left in the socket

  const std::string big = pattern(10000);
  std::thread peer([&] { send_all(c.peer, big); });
  std::string got(6 + big.size(), '\0');
  EXPECT_EQ(xbreadt(h.fb, got.data(), static_cast<int>(got.size()), &d),
            static_cast<int>(got.size()));
  peer.join();
  EXPECT_EQ(got, "efghij" + big);
}

TEST_P(IoTest, LineReaders) {
  Handle h(c.ours);
  deadline_t d = patient();
  const std::string longline = pattern(3000);
  const std::string exact = pattern(1024);
  send_all(c.peer, std::string("abcdef\nxy\r\nz") + '\0' + "after\n" + longline + "\r\n" + exact +
                       "\nend\n" + longline + "\n0123456789ABCDEFGHIJ\r\n");
  char buf[16];
  std::memset(buf, 'X', sizeof buf);
  EXPECT_EQ(nread_linet(h.fb, buf, 4, &d), 4);  // a longer line is cut, and terminated
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(nread_linet(h.fb, buf, 8, &d), 2);
  EXPECT_STREQ(buf, "ef");
  EXPECT_EQ(nread_linet(h.fb, buf, 8, &d), 2);  // CR dropped
  EXPECT_STREQ(buf, "xy");
  EXPECT_EQ(nread_linet(h.fb, buf, 8, &d), 1);  // a NUL ends the line
  EXPECT_STREQ(buf, "z");
  EXPECT_EQ(nread_line(h.fb, buf, 8), 5);
  EXPECT_STREQ(buf, "after");

  kyt::Vbuf line;
  EXPECT_EQ(vbuf_readline(line.get(), h.fb, &d), 3000);
  EXPECT_EQ(line.str(), longline);
  EXPECT_EQ(fd_read_vbuf(h.fb, line.get(), &d), 1024);  // a line of exactly one piece
  EXPECT_EQ(line.str(), exact);
  EXPECT_EQ(vbuf_readline(line.get(), h.fb, &d), 3);
  EXPECT_EQ(vbuf_readline(nullptr, h.fb, &d), 0);
  kyt::Vbuf limited;
  vbuf_setmaxlen(limited.get(), 2000);
  EXPECT_EQ(vbuf_readline(limited.get(), h.fb, &d), -1);  // a line its limit cuts is no line
  EXPECT_EQ(vbuf_readline(line.get(), h.fb, &d), 3000 - 2 * 1024);  // the rest stayed unread

  char small[8];
  EXPECT_EQ(get_line(h.fb, small, sizeof small), 22);  // every byte consumed, 7 kept
  EXPECT_STREQ(small, "0123456");

  send_all(c.peer, "no end");
  c.hang_up();
  EXPECT_EQ(get_line(h.fb, small, sizeof small), -1);
  EXPECT_EQ(fd_read_line(h.fb, buf, 8, &d), -2);
}

TEST_P(IoTest, ReadUntilStopByteOrLength) {
  Handle h(c.ours);
  struct Case {
    const char *name;
    std::string wire;
    int stopchar;
    int maxlen;
    int result;
    std::string content;
    char next;      // the first byte left unread
    int limit = 0;  // the buffer's own limit (vbuf_setmaxlen): a frame it cuts is no frame
  };
  const std::string run = std::string(5000, 'x');
  const Case cases[] = {
      {"no stop byte within the limit", "0123456789AB\x03", 3, 10, -1, "0123456789", 'B'},
      {"exactly the limit", "0123456789\x03Z", 3, 10, 10, "0123456789", 'Z'},
      {"stop byte, no limit",
       "ab\x03"
       "c",
       3, -1, 2, "ab", 'c'},
      {"length zero reads nothing", "Q", -1, 0, 0, "", 'Q'},
      {"length beyond the buffer", run + "Z", -1, 5000, 5000, run, 'Z'},
      {"stop byte, frame cut by the buffer's limit", "0123456789\x03Z", 3, -1, -1, "01234567", 'Z',
       8},
      {"stop byte within the limit, frame cut by the buffer's limit", "0123456789\x03Z", 3, 100, -1,
       "01234567", 'Z', 8},
      {"length cut by the buffer's limit", "0123456789Z", -1, 10, -1, "01234567", 'Z', 8},
      {"frame that just fits the buffer's limit", "01234567\x03Z", 3, 100, 8, "01234567", 'Z', 8},
      {"length that just fits the buffer's limit", "01234567Z", -1, 8, 8, "01234567", 'Z', 8},
  };
  kyt::Vbuf out;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    vbuf_setmaxlen(out.get(), k.limit);
    send_all(c.peer, k.wire);
    deadline_t d = patient();
    EXPECT_EQ(fd_read_until(h.fb, out.get(), k.stopchar, k.maxlen, &d), k.result);
    EXPECT_EQ(out.str(), k.content);
    char next = 0;
    EXPECT_EQ(xbreadt(h.fb, &next, 1, &d), 1);
    EXPECT_EQ(next, k.next);
    // Drop what a case left, so the next one starts on its own bytes.
    d = in_tenths(1);
    while (xbreadt(h.fb, &next, 1, &d) > 0) {
    }
  }

  // Without a deadline only buffered bytes count.
  deadline_t d = patient();
  send_all(c.peer,
           "Xab\x03"
           "cd");
  char x;
  ASSERT_EQ(xbreadt(h.fb, &x, 1, &d), 1);
  ASSERT_EQ(held(h.fb), 5);
  EXPECT_EQ(fd_read_until(h.fb, out.get(), 3, -1, nullptr), 2);
  EXPECT_EQ(out.str(), "ab");
  EXPECT_EQ(fd_read_until(h.fb, out.get(), 3, -1, nullptr), -1);
  EXPECT_EQ(fd_read_until(h.fb, out.get(), -1, 5, nullptr), -1);

  send_all(c.peer,
           "junk\x02"
           "frame\x03"
           "tail");
  EXPECT_EQ(fd_skip_until(h.fb, 2, &d), 0);
  EXPECT_EQ(fd_read_until(h.fb, out.get(), 3, 100, &d), 5);
  EXPECT_EQ(out.str(), "frame");
  c.hang_up();
  EXPECT_EQ(fd_read_until(h.fb, out.get(), 3, 100, &d), -2);
}

TEST_P(IoTest, AbortWhileAReaderWaits) {
  FaxData *FD = fd_create();
  fd_fb_create(FD, c.ours);
  std::atomic<bool> holding{false};
  int result = 0;
  char line[32];
  std::thread reader([&] {
    FaxData *fb = fd_fb_get(FD);
    holding = true;
    deadline_t d = patient();
    result = nread_linet(fb, line, 31, &d);
    fd_fb_release(fb);
  });
  EXPECT_TRUE(kyt::test::eventually([&] { return holding.load(); }));
  fd_abort(FD);
  EXPECT_EQ(fd_fb_get(FD), nullptr);
  deadline_t d = in_tenths(1);
  EXPECT_EQ(fd_read_line(FD, line, 31, &d), -2);
  EXPECT_EQ(fd_write(FD, "x", 1), -2);
  fd_fb_release(FD);                      // the session's reference
  EXPECT_NE(fcntl(c.ours, F_GETFD), -1);  // the reader's keeps the descriptor open
  send_all(c.peer, "late\n");
  reader.join();
  EXPECT_EQ(result, 4);
  EXPECT_STREQ(line, "late");
  EXPECT_EQ(FD->fd, -1);  // the last release closed it
  EXPECT_EQ(fcntl(c.ours, F_GETFD), -1);

  FaxData *closer = fd_fb_get_for_close(FD);
  EXPECT_EQ(closer, FD);
  fd_release_ptr(&closer);
  EXPECT_EQ(closer, nullptr);
  fd_free(FD);
}

// References taken and dropped by many threads at once: while the owner holds its own the
// connection stays open whatever they do; once the owner has let go, the last of theirs closes it.
TEST_P(IoTest, ReferencesFromManyThreadsCloseWithTheLast) {
  FaxData *FD = fd_create();
  fd_fb_create(FD, c.ours);
  constexpr int kThreads = 4;
  std::atomic<int> refused{0}, closed_under{0}, holding{0};
  std::atomic<bool> owner_gone{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        FaxData *fb = fd_fb_get(FD);
        if (!fb) {
          refused++;
          continue;
        }
        if (fcntl(c.ours, F_GETFD) == -1) closed_under++;
        fd_fb_release(fb);
      }
      // Then each keeps one until the owner has let go of its own.
      FaxData *kept = fd_fb_get(FD);
      holding++;
      while (!owner_gone) std::this_thread::yield();
      if (fcntl(c.ours, F_GETFD) == -1) closed_under++;
      fd_fb_release(kept);
    });
  }
  EXPECT_TRUE(kyt::test::eventually([&] { return holding.load() == kThreads; }));
  fd_fb_release(FD);  // the owner's
  EXPECT_NE(fcntl(c.ours, F_GETFD), -1) << "the threads' references keep it open";
  owner_gone = true;
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(closed_under, 0);
  EXPECT_EQ(FD->fd, -1) << "the last reference closed it";
  EXPECT_EQ(fcntl(c.ours, F_GETFD), -1);
  EXPECT_EQ(fd_fb_get(FD), FD) << "a closed connection gives a reference, as before";
  fd_fb_release(FD);
  fd_free(FD);
}

// A wake-up ends a read and a write that would otherwise wait 30 seconds, not only new
// references; the handle's next connection is not affected.
TEST_P(IoTest, WakeupEndsBlockedReadAndWrite) {
  FaxData *FD = fd_create();
  fd_fb_create(FD, c.ours);
  int read_result = 0;
  int write_result = 0;
  const std::string big(8 << 20, 'w');
  std::atomic<pid_t> reading{0}, writing{0};
  std::thread reader([&] {
    FaxData *fb = fd_fb_get(FD);
    char x[4];
    deadline_t d = patient();
    reading = kyt::test::thread_id();
    read_result = xbreadt(fb, x, sizeof x, &d);
    fd_fb_release(fb);
  });
  std::thread writer([&] {
    FaxData *fb = fd_fb_get(FD);
    deadline_t d = patient();
    writing = kyt::test::thread_id();
    write_result = xbwritet(fb, big.data(), static_cast<int>(big.size()), &d);
    fd_fb_release(fb);
  });
  // Both wait: the reader for a byte, the writer for room.
  EXPECT_TRUE(kyt::test::eventually([&] {
    return reading && writing && kyt::test::thread_sleeps(reading) &&
           kyt::test::thread_sleeps(writing);
  }));
  errno = EINTR;
  fd_wakeup(FD);
  EXPECT_EQ(errno, EINTR);
  reader.join();
  writer.join();
  EXPECT_EQ(read_result, -2);
  EXPECT_LT(write_result, static_cast<int>(big.size()));
  EXPECT_EQ(fd_fb_get(FD), nullptr);
  fd_fb_release(FD);

  ConnectedPair next = connect_pair(GetParam());
  fd_fb_create(FD, next.ours);
  send_all(next.peer, "next\n");
  char buf[16];
  EXPECT_EQ(nread_line(FD, buf, 15), 4);
  fd_fb_release(FD);
  fd_free(FD);
}

TEST_P(IoTest, ReaderAndWriterShareTheHandle) {
  FaxData *FD = fd_create();
  fd_fb_create(FD, c.ours);
  constexpr int kLines = 300;
  std::thread echo([&] {
    char buf[4096];
    ssize_t r;
    while ((r = recv(c.peer, buf, sizeof buf, 0)) > 0) send_all(c.peer, std::string(buf, r));
  });
  // Each thread works through a reference of its own, taken before the session lets go.
  std::thread writer([&, fb = fd_fb_get(FD)] {
    for (int i = 0; i < kLines; i++) {
      const std::string line = "line " + std::to_string(i) + "\n";
      EXPECT_EQ(fd_write(fb, line.data(), -1), 0);
    }
    fd_fb_release(fb);
  });
  int matched = 0;
  std::thread reader([&, fb = fd_fb_get(FD)] {
    char buf[32];
    for (int i = 0; i < kLines; i++) {
      deadline_t d = patient();
      if (fd_read_line(fb, buf, 31, &d) < 0) break;
      matched += ("line " + std::to_string(i)) == buf;
    }
    fd_fb_release(fb);
  });
  fd_fb_release(FD);  // the session lets go while both still work
  writer.join();
  reader.join();
  EXPECT_EQ(matched, kLines);
  EXPECT_EQ(FD->fd, -1);
  shutdown(c.peer, SHUT_RDWR);
  echo.join();
  fd_free(FD);
}

TEST_P(IoTest, ReusedHandleStartsClean) {
  FaxData *FD = fd_create();
  fd_fb_create(FD, c.ours);
  send_all(c.peer, "old-1\nold-2\n");
  char buf[16];
  ASSERT_EQ(nread_line(FD, buf, 15), 5);
  ASSERT_GT(held(FD), 0);
  fd_fb_release(FD);
  ConnectedPair next = connect_pair(GetParam());
  fd_fb_create(FD, next.ours);
  send_all(next.peer, "new\n");
  EXPECT_EQ(nread_line(FD, buf, 15), 3);
  EXPECT_STREQ(buf, "new");
  fd_fb_release(FD);
  fd_free(FD);
}

TEST_P(IoTest, HandleWithoutReferenceCounting) {
  FaxData *fb = fd_create();
  EXPECT_EQ(fb_isvalid(nullptr), 0);
  EXPECT_EQ(fb_isvalid(fb), 0);
  EXPECT_EQ(fb->fd, -1);
  fd_fb_create(fb, c.ours);
  EXPECT_EQ(fb_isvalid(fb), 1);
  xbclose(fb);
  EXPECT_EQ(fb->fd, -1);
  EXPECT_EQ(fcntl(c.ours, F_GETFD), -1);
  EXPECT_EQ(fb_isvalid(fb), 0);
  xbclose(fb);  // nothing left to close
  xbclose(nullptr);
  fb_destroy(fb);
}

TEST_P(IoTest, ClosedConnectionProbe) {
  Handle h(c.ours);
  EXPECT_EQ(fb_is_closed(h.fb, 1), 0);
  send_all(c.peer, "x");
  EXPECT_EQ(fb_is_closed(h.fb, 1), 0);
  char x;
  deadline_t d = patient();
  EXPECT_EQ(xbreadt(h.fb, &x, 1, &d), 1);  // the probed byte is not lost
  EXPECT_EQ(x, 'x');
  c.hang_up();
  // Without the peek only our side's tear-down counts: the peer's close is the next read's.
  EXPECT_EQ(fb_is_closed(h.fb, 0), 0);
  EXPECT_EQ(fb_is_closed(h.fb, 1), 1);
  EXPECT_EQ(fb_is_closed(nullptr, 1), 0);
  deadline_t again = patient();
  EXPECT_EQ(xbreadt(h.fb, &x, 1, &again), -2);
}

// A reader that never reads must still see the connection its own side ended.
TEST_P(IoTest, WokenConnectionProbesClosed) {
  Handle h(c.ours);
  EXPECT_EQ(fb_is_closed(h.fb, 1), 0);
  fd_wakeup(h.fb);
  EXPECT_EQ(fb_is_closed(h.fb, 1), 1);
  EXPECT_EQ(fb_is_closed(h.fb, 0), 1);
}

TEST_P(IoTest, WritesCompleteToASlowReader) {
  signal(SIGPIPE, SIG_DFL);  // a write must never raise it
  Handle h(c.ours);
  deadline_t d = in_tenths(1);
  char x;
  ASSERT_EQ(xbreadt(h.fb, &x, 1, &d), -1);  // reading made the descriptor non-blocking
  ASSERT_TRUE(fcntl(c.ours, F_GETFL) & O_NONBLOCK);
  const std::string mib = pattern(1 << 20);
  std::string got;
  std::thread peer([&] { got = receive(c.peer, mib.size(), true); });
  kyt::Vbuf buffer;
  vbuf_append2(buffer.get(), mib.data(), static_cast<int>(mib.size()));
  EXPECT_EQ(fd_write_vbuf(h.fb, buffer.get()), 0);
  peer.join();
  EXPECT_TRUE(got == mib);

  // A peer that reads nothing: the write gives up at the deadline with what went.
  const std::string lots = pattern(16 << 20);
  d = in_tenths(3);
  const int w = xbwritet(h.fb, lots.data(), static_cast<int>(lots.size()), &d);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GT(w, 0);
  EXPECT_LT(w, static_cast<int>(lots.size()));

  c.hang_up();
  EXPECT_EQ(fd_write(h.fb, lots.data(), static_cast<int>(lots.size())), -1);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
  EXPECT_EQ(fd_write(h.fb, "", -1), 0);
  EXPECT_EQ(fd_write(nullptr, "abc", -1), -2);
}

// A descriptor that cannot be shut down (a serial line, here a pipe) is woken through the event
// descriptor its wait polls beside it.
TEST(Io, WakeupEndsAWaitOnAPipe) {
  FaxData *FD = fd_create();
  for (int round = 0; round < 2; round++) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    fd_fb_create(FD, p[0]);
    if (round == 0) {
      int result = 0;
      std::atomic<pid_t> reading{0};
      std::thread reader([&] {
        char x;
        deadline_t d = patient();
        reading = kyt::test::thread_id();
        result = xbreadt(FD, &x, 1, &d);
      });
      EXPECT_TRUE(
          kyt::test::eventually([&] { return reading && kyt::test::thread_sleeps(reading); }));
      fd_wakeup(FD);
      reader.join();
      EXPECT_EQ(result, -2);
    } else {  // the wake-up of the previous connection is spent
      ASSERT_EQ(write(p[1], "z", 1), 1);
      char x = 0;
      deadline_t d = patient();
      EXPECT_EQ(xbreadt(FD, &x, 1, &d), 1);
      EXPECT_EQ(x, 'z');
    }
    fd_fb_release(FD);
    close(p[1]);
  }
  fd_free(FD);
}

TEST(Io, PollResults) {
  ConnectedPair c = connect_pair(Transport::kSocketPair);
  EXPECT_EQ(io_poll(c.ours, 0, 0, 1000), 0);
  EXPECT_EQ(io_poll(c.ours, 1, 0, 0), 1);
  send_all(c.peer, "z");
  EXPECT_EQ(io_poll(c.ours, 0, 1, 0), 1);
  c.hang_up();
  EXPECT_EQ(io_poll(c.ours, 0, 1, 0), 1);  // hung up, but the byte is still there to read
  EXPECT_EQ(io_poll(c.ours, 1, 1, 0), -2);
  close(c.ours);
  errno = 0;
  EXPECT_EQ(io_poll(c.ours, 0, 1, 0), -2);
  EXPECT_EQ(errno, EBADF);

  ConnectedPair c2 = connect_pair(Transport::kSocketPair);
  Handle h(c2.ours);
  EXPECT_EQ(iopoll(nullptr, nullptr), -2);
  EXPECT_EQ(iopoll(h.fb, nullptr), 0);
  deadline_t d = in_tenths(1);
  errno = 0;
  EXPECT_EQ(iopoll(h.fb, &d), -1);
  EXPECT_EQ(errno, EINTR);
  send_all(c2.peer, "y");
  d = patient();
  EXPECT_EQ(iopoll(h.fb, &d), 0);
}

TEST(Io, PlainDescriptorHelpers) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string mib = pattern(1 << 20);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t r;
    while (got.size() < mib.size()) {
      r = read(p[0], buf, sizeof buf);
      if (r > 0) got.append(buf, static_cast<size_t>(r));
      if (r == 0) break;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  EXPECT_EQ(nwrite(p[1], mib.data(), static_cast<int>(mib.size())), static_cast<int>(mib.size()));
  reader.join();
  EXPECT_TRUE(got == mib);
  close(p[0]);
  close(p[1]);

  ConnectedPair c = connect_pair(Transport::kSocketPair);
  send_all(c.peer, "0123456789");
  char buf[16];
  EXPECT_EQ(nread(c.ours, buf, 6), 6);
  EXPECT_EQ(std::string(buf, 6), "012345");
  c.hang_up();
  EXPECT_EQ(nread(c.ours, buf, 10), 4);  // the peer closed after 4 more
  EXPECT_EQ(std::string(buf, 4), "6789");
  close(c.ours);
}

// A TLS server on the peer end: one record larger than the handle's buffer, then it echoes the
// byte count it received as a line.
void tls_peer(SSL_CTX *ctx, int fd, int expect) {
  SSL *ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    const std::string record = pattern(10000);
    SSL_write(ssl, record.data(), static_cast<int>(record.size()));
    int total = 0;
    char buf[16384];
    while (total < expect) {
      const int r = SSL_read(ssl, buf, sizeof buf);
      if (r <= 0) break;
      total += r;
    }
    const std::string answer = std::to_string(total) + "\n";
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
}

TEST(Io, TlsSessionThroughTheHandle) {
  kyt::test::TempDir dir;
  const std::string pem = dir.file("server.pem");
  ASSERT_TRUE(kyt::test::make_self_signed_pem(pem));
  SSL_CTX *server = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server, pem.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server, pem.c_str(), SSL_FILETYPE_PEM), 1);
  SSL_CTX *client = SSL_CTX_new(TLS_client_method());

  ConnectedPair c = connect_pair(Transport::kTcp);
  const std::string upload = pattern(256 << 10);
  std::thread peer(tls_peer, server, c.peer, static_cast<int>(upload.size()));
  SSL *ssl = SSL_new(client);
  SSL_set_fd(ssl, c.ours);
  ASSERT_EQ(SSL_connect(ssl), 1);
  Handle h(c.ours);
  h.fb->ssl = ssl;  // the handle owns the session from here on
  h.fb->flags |= FAXDATA_TLS;

  // The record arrives whole; most of it waits inside the session after the first read, not in
  // the socket, and must still count as readable.
  std::string got(10000, '\0');
  deadline_t d = patient();
  EXPECT_EQ(xbreadt(h.fb, got.data(), 10000, &d), 10000);
  EXPECT_EQ(got, pattern(10000));
  EXPECT_EQ(xbwrite(h.fb, upload.data(), static_cast<int>(upload.size())),
            static_cast<int>(upload.size()));
  char line[16];
  EXPECT_EQ(nread_linet(h.fb, line, 15, &d), 6);
  EXPECT_STREQ(line, "262144");
  EXPECT_EQ(fb_is_closed(h.fb, 1), 0);  // not probed under TLS
  peer.join();
  SSL_CTX_free(client);
  SSL_CTX_free(server);
}

// A peer written in Python: Debian's interpreter, whose ssl module is a TLS end independent of
// ours. A script that listens prints "port <n>" first.
class PythonPeer {
 public:
  PythonPeer(const char *script, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {kyt::test::kDebianPython, "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    proc_ = std::make_unique<BackgroundProcess>(argv, dir_.file("peer.out"));
  }
  // The port the script printed; 0 when it printed none within 2 seconds.
  int port() const {
    if (!proc_->wait_for_output("\n")) return 0;
    const std::string out = proc_->output();
    return out.rfind("port ", 0) == 0 ? std::atoi(out.c_str() + 5) : 0;
  }
  std::string output() const { return proc_->output(); }

 private:
  kyt::test::TempDir dir_;
  std::unique_ptr<BackgroundProcess> proc_;
};

// A TLS server on a port it prints first: "echo" sends every byte back, "deaf" completes the
// handshake and then reads nothing.
constexpr const char *kTlsPeer = R"(
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1])
l = socket.create_server(('127.0.0.1', 0))
print('port', l.getsockname()[1], flush=True)
s = ctx.wrap_socket(l.accept()[0], server_side=True)
if sys.argv[2] == 'echo':
    try:
        while d := s.recv(65536):
            s.sendall(d)
    except OSError:
        pass
else:
    sys.stdin.read()
)";

// The other end of a STARTTLS dialogue that puts a line in clear right behind the command or the
// answer that starts TLS, as a man in the middle would. As "client" it connects to the port given
// and starts TLS checking the server against the CA given; as "server" it listens and starts TLS
// with the certificate and key given.
constexpr const char *kStartTlsPeer = R"(
import socket, ssl, sys
role, pem = sys.argv[1], sys.argv[2]
def line(c):
    b = b''
    while not b.endswith(b'\n'):
        b += c.recv(1)
if role == 'client':
    c = socket.create_connection(('127.0.0.1', int(sys.argv[3])))
    c.sendall(b'STARTTLS\r\nRCPT TO:<injected@example.test>\r\n')
    line(c)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(pem)
    s = ctx.wrap_socket(c, server_hostname='localhost')
    s.sendall(b'QUIT\r\n')
else:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pem)
    l = socket.create_server(('127.0.0.1', 0))
    print('port', l.getsockname()[1], flush=True)
    c = l.accept()[0]
    line(c)
    c.sendall(b'220 Ready to start TLS\r\n250 injected\r\n')
    s = ctx.wrap_socket(c, server_side=True)
    s.sendall(b'250 over TLS\r\n')
sys.stdin.read()
)";

// How long the reader and the writer share a TLS handle.
constexpr int kSharedTlsMs = 1500;

// A reader thread and a writer thread on one TLS session: neither may see the other's state in
// the library, so no "would block" of one turns into a closed connection for the other.
TEST(Io, TlsReaderAndWriterAtOnce) {
  const kyt::test::TestPki &p = kyt::test::shared_test_pki();
  PythonPeer peer(kTlsPeer, {p.server, "echo"});
  ASSERT_GT(peer.port(), 0) << peer.output();
  sslinfo_t *ctx = ssl_init(nullptr, nullptr, p.ca.c_str(), 0, 0);
  ASSERT_NE(ctx, nullptr);
  FaxData *FD = fd_create();
  ASSERT_EQ(fd_fb_create(FD, kyt::test::connect_loopback(peer.port())), 0);
  ASSERT_EQ(fd_ssl_new(FD, ctx, 1, "localhost", nullptr, nullptr, nullptr), 1);
  std::atomic<bool> writing{true};
  std::atomic<int> written{0};
  int write_failure = 0;
  std::thread writer([&, fb = fd_fb_get(FD)] {
    const auto start = kyt::test::Clock::now();
    int n = 0;
    while (kyt::test::elapsed_ms(start) < kSharedTlsMs) {
      // Small writes: many library calls, so that the two threads meet in the library often.
      std::string batch;
      for (int i = 0; i < 8; i++) batch += "line " + std::to_string(n++) + "\n";
      const int size = static_cast<int>(batch.size());
      if (xbwrite(fb, batch.data(), size) != size) {
        write_failure = errno;
        break;
      }
      written = n;
    }
    writing = false;
    fd_fb_release(fb);
  });
  int matched = 0;
  int read_result = 0;
  std::thread reader([&, fb = fd_fb_get(FD)] {
    kyt::Vbuf line;
    while (writing || matched < written) {
      deadline_t d = patient();
      read_result = fd_read_until(fb, line.get(), '\n', 32, &d);
      if (read_result < 0 || line.str() != "line " + std::to_string(matched)) break;
      matched++;
    }
    fd_fb_release(fb);
  });
  writer.join();
  reader.join();
  EXPECT_EQ(write_failure, 0);
  EXPECT_GE(read_result, 0);
  EXPECT_EQ(matched, written.load());
  EXPECT_GT(matched, 0);
  fd_fb_release(FD);
  fd_free(FD);
  sslinfo_free(ctx);
}

// Bytes that came in clear before TLS started are never handed out as if TLS had carried them.
TEST(Io, StartTlsDropsWhatCameInClear) {
  const kyt::test::TestPki &p = kyt::test::shared_test_pki();
  kyt::test::LogFixture log;
  xtime_set_clocks(nullptr, nullptr);  // the reads below wait on real deadlines
  sslinfo_t *server = ssl_init(p.server.c_str(), nullptr, nullptr, 0, 0);
  sslinfo_t *client = ssl_init(nullptr, nullptr, p.ca.c_str(), 0, 0);
  ASSERT_TRUE(server && client);
  for (const bool outgoing : {false, true}) {
    SCOPED_TRACE(outgoing ? "we are the client" : "we are the server");
    kyt::test::LoopbackListener l;
    PythonPeer peer(kStartTlsPeer,
                    outgoing ? std::vector<std::string>{"server", p.server}
                             : std::vector<std::string>{"client", p.ca, std::to_string(l.port())});
    const int fd = outgoing ? kyt::test::connect_loopback(peer.port()) : l.accept_one();
    ASSERT_GE(fd, 0) << peer.output();
    FaxData *FD = fd_create();
    ASSERT_EQ(fd_fb_create(FD, fd), 0);
    char line[64];
    deadline_t d = patient();
    if (outgoing) {
      ASSERT_EQ(fd_write(FD, "STARTTLS\r\n", -1), 0);
      ASSERT_EQ(fd_read_line(FD, line, 63, &d), 22);
    } else {
      ASSERT_EQ(fd_read_line(FD, line, 63, &d), 8);
      ASSERT_EQ(fd_write(FD, "220 Ready to start TLS\r\n", -1), 0);
    }
    ASSERT_GT(held(FD), 0);  // the injected line came with the last one in clear
    log_capture();
    ASSERT_EQ(fd_ssl_new(FD, outgoing ? client : server, outgoing ? 1 : 0, "localhost", nullptr,
                         nullptr, nullptr),
              1);
    const std::vector<std::string> errors = kyt::test::captured_texts();
    d = patient();
    EXPECT_GT(fd_read_line(FD, line, 63, &d), 0);
    EXPECT_STREQ(line, outgoing ? "250 over TLS" : "QUIT");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("protocol error"), std::string::npos) << errors[0];
    fd_fb_release(FD);
    fd_free(FD);
  }
  sslinfo_free(server);
  sslinfo_free(client);
}

// Ways a write meets a peer that is gone. Each returns whether the write failed as it should.
bool tls_write_to_a_closed_peer() {
  kyt::test::TempDir dir;
  const std::string pem = dir.file("server.pem");
  if (!kyt::test::make_self_signed_pem(pem)) return false;
  ConnectedPair c = connect_pair(Transport::kSocketPair);
  SSL_CTX *server = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(server, pem.c_str());
  SSL_CTX_use_PrivateKey_file(server, pem.c_str(), SSL_FILETYPE_PEM);
  std::thread peer([&] {
    SSL *ssl = SSL_new(server);
    SSL_set_fd(ssl, c.peer);
    SSL_accept(ssl);
    SSL_free(ssl);
    c.hang_up();
  });
  sslinfo_t *client = ssl_init(nullptr, nullptr, nullptr, 0, 1);
  Handle h(c.ours);
  const int started = fd_ssl_new(h.fb, client, 1, "localhost", nullptr, nullptr, nullptr);
  peer.join();
  // SIGPIPE at its default for the writes, whatever an earlier test of this process set.
  signal(SIGPIPE, SIG_DFL);
  const std::string block(1 << 16, 'x');
  bool failed = false;
  for (int i = 0; started && i < 4 && !failed; i++) {
    failed = xbwrite(h.fb, block.data(), static_cast<int>(block.size())) < 0;
  }
  const int err = errno;
  sslinfo_free(client);
  SSL_CTX_free(server);
  return failed && (err == EPIPE || err == ECONNRESET);
}

bool pipe_write_through_a_handle() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) < 0) return false;
  close(p[0]);
  Handle h(p[1]);
  return fd_write(h.fb, "x", 1) == -1 && errno == EPIPE;
}

bool nwrite_to_a_shut_socket() {
  ConnectedPair c = connect_pair(Transport::kSocketPair);
  shutdown(c.ours, SHUT_WR);  // as a forced close of the connection does
  const bool failed = nwrite(c.ours, "x", 1) == -1 && errno == EPIPE;
  close(c.ours);
  return failed;
}

// No write of the library raises SIGPIPE, whatever the program does with the signal.
TEST(Io, WritesNeverRaiseSigpipe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the children start threads of their own
  const struct {
    const char *what;
    bool (*write)();
  } cases[] = {
      {"TLS session", tls_write_to_a_closed_peer},
      {"pipe through a handle", pipe_write_through_a_handle},
      {"nwrite to a socket shut for writing", nwrite_to_a_shut_socket},
  };
  for (const auto &c : cases) {
    EXPECT_EXIT(
        {
          signal(SIGPIPE, SIG_DFL);
          std::_Exit(c.write() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.what;
  }
}

// A write never blocks past its deadline, even on a descriptor left in blocking mode (a fresh
// connect, the socket after a client handshake, a pipe) to a peer that reads nothing.
TEST(Io, WriteDeadlineHoldsOnBlockingDescriptors) {
  signal(SIGPIPE, SIG_IGN);  // as the programs do: a rescue below may break a pipe
  const kyt::test::TestPki &p = kyt::test::shared_test_pki();
  kyt::test::LoopbackListener never_accepts;
  PythonPeer deaf(kTlsPeer, {p.server, "deaf"});
  ASSERT_GT(deaf.port(), 0) << deaf.output();
  sslinfo_t *ctx = ssl_init(nullptr, nullptr, p.ca.c_str(), 0, 0);
  int pipefd[2];
  ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
  const std::string lots = pattern(16 << 20);
  const kyt::Vbuf port = [&] {
    kyt::Vbuf text;
    vbuf_appendint(text.get(), never_accepts.port());
    return text;
  }();
  struct Case {
    const char *what;
    int fd;
    bool tls;
  } cases[] = {
      {"socket", tcp_make_connection("127.0.0.1", port.get()), false},
      {"TLS session", kyt::test::connect_loopback(deaf.port()), true},
      {"pipe", pipefd[1], false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GE(c.fd, 0);
    FaxData *FD = fd_create();
    ASSERT_EQ(fd_fb_create(FD, c.fd), 0);
    if (c.tls) {
      ASSERT_EQ(fd_ssl_new(FD, ctx, 1, "localhost", nullptr, nullptr, nullptr), 1);
    }
    ASSERT_FALSE(fcntl(c.fd, F_GETFL) & O_NONBLOCK);
    std::atomic<bool> done{false};
    int written = 0;
    int err = 0;
    std::thread writer([&] {
      deadline_t d = in_tenths(10);
      written = xbwritet(FD, lots.data(), static_cast<int>(lots.size()), &d);
      err = errno;
      done = true;
    });
    // A write that ignored its deadline would block for good: the tests' deadline tells.
    const bool in_time = kyt::test::eventually([&] { return done.load(); });
    if (!in_time && c.fd == pipefd[1]) {  // let the blocked write go, or the test would hang
      close(pipefd[0]);
      pipefd[0] = -1;
    } else if (!in_time) {
      shutdown(c.fd, SHUT_RDWR);
    }
    writer.join();
    EXPECT_TRUE(in_time);
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_GT(written, 0);
    EXPECT_LT(written, static_cast<int>(lots.size()));
    fd_fb_release(FD);
    fd_free(FD);
  }
  if (pipefd[0] >= 0) close(pipefd[0]);
  sslinfo_free(ctx);
}

// A handle takes a new connection only once the old one is over: a reader's reference on the old
// one would otherwise close the new one, and the old descriptor would be lost.
TEST(Io, NewConnectionRefusedWhileTheOldIsReferenced) {
  ConnectedPair old_c = connect_pair(Transport::kSocketPair);
  ConnectedPair new_c = connect_pair(Transport::kSocketPair);
  FaxData *FD = fd_create();
  ASSERT_EQ(fd_fb_create(FD, old_c.ours), 0);
  FaxData *reader = fd_fb_get(FD);  // a reader still busy on the old connection
  fd_fb_release(FD);                // the session lets go
  errno = 0;
  EXPECT_EQ(fd_fb_create(FD, new_c.ours), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(FD->fd, old_c.ours);
  fd_fb_release(reader);  // the last reference closes the old connection, not the new one
  EXPECT_EQ(fcntl(old_c.ours, F_GETFD), -1);
  ASSERT_NE(fcntl(new_c.ours, F_GETFD), -1);
  ASSERT_EQ(fd_fb_create(FD, new_c.ours), 0);
  send_all(new_c.peer, "new\n");
  char line[8];
  EXPECT_EQ(nread_line(FD, line, 7), 3);
  EXPECT_STREQ(line, "new");
  // A connection closed without reference counting makes room for the next one at once.
  xbclose(FD);
  ConnectedPair next = connect_pair(Transport::kSocketPair);
  EXPECT_EQ(fd_fb_create(FD, next.ours), 0);
  fd_fb_release(FD);
  EXPECT_EQ(fcntl(next.ours, F_GETFD), -1);
  fd_free(FD);
}

// A descriptor that fails under the handle (closed elsewhere) ends the whole connection, its TLS
// session included: the number may go to another connection at once, and nothing may reach it.
TEST(Io, FailedDescriptorEndsTheTlsSession) {
  ConnectedPair a = connect_pair(Transport::kSocketPair);
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  SSL *ssl = SSL_new(ctx);
  SSL_set_fd(ssl, a.ours);
  SSL_set_connect_state(ssl);  // a write would start with the client's greeting
  Handle h(a.ours);
  h.fb->ssl = ssl;
  h.fb->flags |= FAXDATA_TLS;
  const int number = a.ours;
  close(number);
  char x;
  deadline_t d = patient();
  EXPECT_EQ(xbreadt(h.fb, &x, 1, &d), -2);
  EXPECT_EQ(h.fb->fd, -1);
  EXPECT_EQ(h.fb->ssl, nullptr);
  ConnectedPair b = connect_pair(Transport::kSocketPair);
  ASSERT_EQ(dup2(b.ours, number), number);  // the number goes to another connection
  ASSERT_EQ(fcntl(number, F_SETFL, O_NONBLOCK), 0);
  d = patient();
  EXPECT_EQ(xbwritet(h.fb, "x", 1, &d), -1);
  char buf[8];
  EXPECT_EQ(recv(b.peer, buf, sizeof buf, MSG_DONTWAIT), -1);  // nothing reached it
  close(number);
  close(b.ours);
  SSL_CTX_free(ctx);
}

}  // namespace
