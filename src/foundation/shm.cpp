#include "foundation/shm.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/log.h"

namespace {

// Written at start-up and shutdown only, before and after the threads.
int segment_id = -1;
void *attached = nullptr;
pid_t creator = 0;  // the server process that made the segment its own

}  // namespace

extern "C" {

void *shm_create(int key, size_t size, int create) {
  const key_t k = key == 0 ? static_cast<key_t>(SHM_DEFAULT_KEY) : static_cast<key_t>(key);
  int id = shmget(k, size, 0600 | (create ? IPC_CREAT : 0));
  if (id < 0) {
    if (errno != ENOENT) {
      xlog(XLOG_ERROR, "shm_create: shmget failed, errno=%d\n", errno);
    } else if (create) {
      xlog(XLOG_ERROR, "shm_create: no segment\n");
    }
    return nullptr;
  }
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) != 0) {
    xlog(XLOG_ERROR, "shm_create: shmctl (IPC_STAT) failed, errno=%d\n", errno);
    return nullptr;
  }
  if (create && ds.shm_nattch > 0) {
    xlog(XLOG_ERROR, "%s: shm already in use\n", __func__);
    return nullptr;
  }
  void *p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void *>(-1)) {
    xlog(XLOG_ERROR, "shm_create: shmat failed, key=%x errno=%d\n", static_cast<unsigned>(k),
         errno);
    return nullptr;
  }
  // Counted again once attached: two servers starting together could both have seen nobody
  // above, but after attaching, each sees the other.
  if (create && (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_nattch != 1)) {
    shmdt(p);
    xlog(XLOG_ERROR, "%s: shm already in use\n", __func__);
    return nullptr;
  }
  ds.shm_perm.uid = getuid();
  ds.shm_perm.gid = getgid();
  if (shmctl(id, IPC_SET, &ds) != 0) {
    xlog(XLOG_ERROR, "shm_create: shmctl (IPC_SET) failed, errno=%d\n", errno);
  }
  // Only the server that made the segment its own removes it: a controlling process that
  // attached, or a process forked from the server, must never take it away.
  if (create) {
    segment_id = id;
    attached = p;
    creator = getpid();
  }
  return p;
}

int shm_detach(void *address) {
  if (shmdt(address) != 0) xlog(XLOG_DEBUG, "%s: failed\n", __func__);
  if (address == attached) attached = nullptr;
  return 0;
}

int shm_destroy(void) {
  if (segment_id < 0 || creator != getpid()) return 0;
  if (attached) shmdt(attached);
  attached = nullptr;
  int r = shmctl(segment_id, IPC_RMID, nullptr);
  segment_id = -1;
  return r;
}

}  // extern "C"
