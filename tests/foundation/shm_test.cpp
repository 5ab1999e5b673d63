#include "foundation/shm.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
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

}  // namespace
