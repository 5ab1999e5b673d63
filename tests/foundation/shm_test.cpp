#include "foundation/shm.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/logfixture.h"

namespace {

using kyt::test::captured_texts;
using kyt::test::LogFixture;

// A private IPC namespace keeps the tests away from any segment of a real server; where that is
// not allowed, a key of our own in the shared namespace.
bool private_ipc() {
  static const bool ok = unshare(CLONE_NEWIPC) == 0;
  return ok;
}

int test_key() { return private_ipc() ? 0x1234 : 0x4B590000 | (getpid() & 0xFFFF); }

TEST(ControlSegment, CreateRefuseAttachAndDestroy) {
  LogFixture log;
  const int key = test_key();
  char *server = static_cast<char *>(shm_create(key, 1000, 1));
  ASSERT_NE(server, nullptr);
  const int id = shmget(key, 0, 0);
  ASSERT_GE(id, 0);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
  EXPECT_EQ(ds.shm_segsz, 1000u);
  EXPECT_EQ(ds.shm_perm.uid, getuid());
  server[0] = 1;

  // A second server while the first is attached.
  log_capture();
  EXPECT_EQ(shm_create(key, 1000, 1), nullptr);
  EXPECT_EQ(captured_texts(), std::vector<std::string>{"shm_create: shm already in use\n"});

  // A controlling process attaches to the running server's segment without the flag.
  shm_detach(server);
  char *control = static_cast<char *>(shm_create(key, 1000, 0));
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control[0], 1);
  EXPECT_EQ(shm_detach(control), 0);

  // Nobody attached: a server may start again, and removes the segment at its end.
  ASSERT_NE(shm_create(key, 1000, 1), nullptr);
  EXPECT_EQ(shm_destroy(), 0);
  EXPECT_EQ(shmget(key, 0, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(shm_destroy(), 0);

  // No server: silent without the flag.
  log_capture();
  EXPECT_EQ(shm_create(key, 1000, 0), nullptr);
  EXPECT_TRUE(captured_texts().empty());
}

TEST(ControlSegment, KeyZeroMeansTheDefaultKey) {
  if (!private_ipc()) GTEST_SKIP() << "no private IPC namespace: the default key is shared";
  LogFixture log;
  ASSERT_NE(shm_create(0, 1000, 1), nullptr);
  EXPECT_GE(shmget(static_cast<key_t>(SHM_DEFAULT_KEY), 0, 0), 0);
  EXPECT_EQ(shm_destroy(), 0);
  EXPECT_EQ(shmget(static_cast<key_t>(SHM_DEFAULT_KEY), 0, 0), -1);
}

// Runs `body` in a child process; its exit status (-1 when it did not exit normally).
template <typename F>
int in_child(F body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A controlling process (kytd --stop) that attaches and then runs the common clean-up at its exit,
// and a process forked from the server, leave the running server's segment alone.
TEST(ControlSegment, AControllingProcessNeverRemovesTheServersSegment) {
  LogFixture log;
  const int key = test_key();
  char *server = static_cast<char *>(shm_create(key, 1000, 1));
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(in_child([key] {
              void *control = shm_create(key, 1000, 0);
              if (!control) return 1;
              shm_detach(control);
              shm_destroy();
              return 0;
            }),
            0);
  EXPECT_GE(shmget(key, 0, 0), 0) << "the server's segment is still there";
  EXPECT_EQ(shm_destroy(), 0);
  EXPECT_EQ(shmget(key, 0, 0), -1);
}

// Servers started at the same moment: at most one of them gets the segment, every time.
TEST(ControlSegment, OfServersStartingTogetherAtMostOneRuns) {
  LogFixture log;
  const int key = test_key();
  constexpr int kRounds = 5, kServers = 4;
  int rounds_with_two = 0;
  for (int round = 0; round < kRounds; round++) {
    int go[2], results[2], release[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t pids[kServers];
    for (pid_t &pid : pids) {
      pid = fork();
      if (pid == 0) {
        char c;
        close(go[1]);
        close(release[1]);
        if (read(go[0], &c, 1) != 0) _exit(2);  // all start when the pipe closes
        c = shm_create(key, 1000, 1) ? '1' : '0';
        if (write(results[1], &c, 1) != 1) _exit(2);
        if (read(release[0], &c, 1) != 0) _exit(2);  // stay attached until all have tried
        _exit(0);
      }
      ASSERT_GT(pid, 0);
    }
    close(go[0]);
    close(release[0]);
    close(results[1]);
    close(go[1]);
    int won = 0;
    for (int i = 0; i < kServers; i++) {
      char c = 0;
      ASSERT_EQ(read(results[0], &c, 1), 1);
      won += c == '1';
    }
    close(release[1]);
    close(results[0]);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    rounds_with_two += won > 1;
    const int id = shmget(key, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  }
  EXPECT_EQ(rounds_with_two, 0);
}

}  // namespace
