// The control segment: the server's status byte, the stop and refresh clients of a second kytd,
// and the signal set-up that lets SIGTERM (and Ctrl-C in the foreground) ask for a stop.
#include <signal.h>
#include <stdio.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "foundation/shm.h"
#include "foundation/xtime.h"
#include "server/kytd.h"

namespace {

// Byte 1 carries the result of the last refresh or reload, written before the status returns to
// running, so the refresh client can tell an applied configuration from a rejected one; from
// kWhyAt on, the refused line's file, row, key and reason (NUL-terminated), for the operator who
// asked. Bytes 4 to 7 hold the server's process id: a stop is done when that process has ended,
// not when the segment has gone (the server still shuts its libraries down after that).
constexpr int kResultByte = 1;
constexpr int kPidAt = 4;
constexpr int kWhyAt = 8;

std::atomic<int> client_rounds{60};
// The server's own segment: set at start-up and after the detaching fork, before threads.
int segment_id = -1;
pid_t segment_owner = 0;
std::atomic<int> client_round_ms{1000};

unsigned char *attach_existing() {
  return static_cast<unsigned char *>(shm_create(shmkey, KYTD_SHM_SIZE, 0));
}

void say(const char *text) {
  fputs(text, stdout);
  fflush(stdout);
}

void put_pid(unsigned char *segment, pid_t pid) {
  const int32_t v = static_cast<int32_t>(pid);
  memcpy(segment + kPidAt, &v, sizeof v);
}

pid_t get_pid(const unsigned char *segment) {
  int32_t v = 0;
  memcpy(&v, segment + kPidAt, sizeof v);
  return static_cast<pid_t>(v);
}

// Whether the process has ended: gone, or a zombie its parent has yet to reap.
bool process_ended(pid_t pid) {
  if (pid <= 0) return true;
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE *f = fopen(path, "re");
  if (!f) return true;
  char state = 0;
  // "pid (comm) state ...": comm may hold blanks and parentheses, so read after the last ')'.
  char line[512];
  const size_t n = fread(line, 1, sizeof line - 1, f);
  fclose(f);
  line[n] = '\0';
  const char *close = strrchr(line, ')');
  if (close && close[1] == ' ') state = close[2];
  return state == 'Z' || state == 'X';
}

// Waits a round, looking `steps` times within it, for `done`.
template <class Done>
bool wait_round(Done done) {
  const int step_ms = client_round_ms < 50 ? client_round_ms.load() : 50;
  for (int waited = 0; waited < client_round_ms; waited += step_ms) {
    if (done()) return true;
    xpause(step_ms);
  }
  return done();
}

}  // namespace

extern "C" {

unsigned char *shmptr = nullptr;

int kytd_status_get(const unsigned char *segment) {
  if (!segment) return 0;
  return __atomic_load_n(segment, __ATOMIC_SEQ_CST);
}

void kytd_status_set(unsigned char *segment, int status) {
  if (!segment) return;
  __atomic_store_n(segment, static_cast<unsigned char>(status), __ATOMIC_SEQ_CST);
}

int kytd_status_swap(unsigned char *segment, int from, int to) {
  if (!segment) return 0;
  unsigned char expected = static_cast<unsigned char>(from);
  return __atomic_compare_exchange_n(segment, &expected, static_cast<unsigned char>(to), false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
             ? 1
             : 0;
}

int kytd_shm_obtain(void) {
  auto *p = static_cast<unsigned char *>(shm_create(shmkey, KYTD_SHM_SIZE, 1));
  if (!p) return -1;
  // A segment left by a killed server still holds its last status: a stale stop or refresh
  // request must not act on the new server.
  __atomic_store_n(&p[kResultByte], static_cast<unsigned char>(0), __ATOMIC_SEQ_CST);
  p[kWhyAt] = 0;
  put_pid(p, getpid());
  kytd_status_set(p, KYTD_STATUS_STARTING);
  shmptr = p;
  segment_id = shmget(shmkey == 0 ? static_cast<key_t>(KYTD_SHM_DEFAULT_KEY) : shmkey, 0, 0);
  segment_owner = getpid();
  return 0;
}

void kytd_shm_adopt(void) {
  if (segment_owner == 0) return;
  segment_owner = getpid();
  if (shmptr) put_pid(shmptr, segment_owner);
}

void kytd_shm_remove(void) {
  shm_destroy();
  // The segment is obtained before the detaching fork, so the detached server is not the process
  // that made it: it removes its own segment here.
  if (segment_owner == getpid() && segment_id >= 0) {
    struct shmid_ds ds;
    if (shmctl(segment_id, IPC_STAT, &ds) == 0) {
      if (shmptr) shm_detach(shmptr);
      shmctl(segment_id, IPC_RMID, nullptr);
    }
  }
  segment_id = -1;
  segment_owner = 0;
  shmptr = nullptr;
}

void kytd_set_client_rounds(int rounds, int round_ms) {
  client_rounds = rounds > 0 ? rounds : 60;
  client_round_ms = round_ms > 0 ? round_ms : 1000;
}

int kytd_signal_stop(void) {
  say("About to stop kytd server...");
  unsigned char *p = attach_existing();
  if (!p) {
    say(" failed!\nIs server really running?\n");
    return 0;
  }
  const pid_t server = get_pid(p);
  for (;;) {
    const int status = kytd_status_get(p);
    if (status == KYTD_STATUS_STOP) {
      say(" failed!\nServer is already being stopped!\n");
      shm_detach(p);
      return 0;
    }
    if (status == KYTD_STATUS_REFRESH || status == KYTD_STATUS_RELOAD) {
      say(" failed!\nServer is being refreshed!\n");
      shm_detach(p);
      return 0;
    }
    if (kytd_status_swap(p, status, KYTD_STATUS_STOP)) break;
  }
  shm_detach(p);
  // Gone once its segment is removed and its process has ended.
  const auto gone = [server] {
    unsigned char *again = attach_existing();
    if (again) {
      shm_detach(again);
      return false;
    }
    return process_ended(server);
  };
  bool stopped = false;
  for (int i = 0; i < client_rounds && !stopped; i++) {
    stopped = wait_round(gone);
    if (!stopped) say(".");
  }
  if (stopped) {
    say(" ok!\nServer stopped.\n");
    return 0;
  }
  say(" failed!\nServer could not be stopped.\n");
  return 1;
}

int kytd_signal_refresh(int closeall) {
  say("Sending refresh signal to server...");
  unsigned char *p = attach_existing();
  if (!p) {
    say(" failed!\nIs server really running?\n");
    return -1;
  }
  const int request = closeall ? KYTD_STATUS_REFRESH : KYTD_STATUS_RELOAD;
  for (;;) {
    const int status = kytd_status_get(p);
    if (status == KYTD_STATUS_STOP) {
      say(" failed!\nServer is being stopped!\n");
      shm_detach(p);
      return -1;
    }
    if (kytd_status_swap(p, status, request)) break;
  }
  say(" ok!\nWaiting for refresh to complete...");
  // The answer is looked for many times a round: the client returns as soon as the server has
  // answered, a dot a round while it works.
  const auto done = [p, request] { return kytd_status_get(p) != request; };
  bool answered = false;
  for (int i = 0; i < client_rounds && !answered; i++) {
    answered = wait_round(done);
    if (!answered) say(".");
  }
  const int status = kytd_status_get(p);
  const int result = static_cast<signed char>(__atomic_load_n(&p[kResultByte], __ATOMIC_SEQ_CST));
  char why[KYTD_SHM_SIZE - kWhyAt];
  memcpy(why, p + kWhyAt, sizeof why);
  why[sizeof why - 1] = '\0';
  shm_detach(p);
  if (!answered) {
    say(" failed!\nServer could not be refreshed.\n");
    return -1;
  }
  if (status == KYTD_STATUS_STOP) {
    say(" failed!\nServer is being stopped!\n");
    return -1;
  }
  if (result != 0) {
    printf(" failed!\nServer could not apply the new configuration (result %d), see the log.\n",
           result);
    if (why[0]) printf("%s\n", why);
    fflush(stdout);
    return -1;
  }
  say(" ok!\nServer refreshed.\n");
  return 0;
}

// Only the status byte is touched: async-signal-safe.
void caught_signal(int signo) {
  if (signo == SIGTERM || signo == SIGINT) kytd_status_set(shmptr, KYTD_STATUS_STOP);
}

void kytd_blockable_signals(sigset_t *set) {
  sigfillset(set);
  // A fault raised by the faulting instruction itself cannot wait: blocked, it kills the process
  // at once and nothing (a sanitizer, a crash handler) can report where it happened.
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(set, s);
}

void setup_signals(void) {
  sigset_t blocked;
  kytd_blockable_signals(&blocked);
  sigdelset(&blocked, SIGTERM);
  if (keeptty) sigdelset(&blocked, SIGINT);
  struct sigaction sa = {};
  sa.sa_handler = caught_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGTERM, &sa, nullptr);
  if (keeptty) sigaction(SIGINT, &sa, nullptr);
  sigprocmask(SIG_SETMASK, &blocked, nullptr);
  pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
}

// Called by the refresh after a request from the segment: the result first, then the status
// (only when it still holds the request: a stop asked meanwhile stays).
void kytd_refresh_answer(int request, int result, const char *why) {
  if (!shmptr) return;
  const size_t n = why ? std::min(strlen(why), static_cast<size_t>(KYTD_SHM_SIZE - kWhyAt - 1)) : 0;
  if (n > 0) memcpy(shmptr + kWhyAt, why, n);
  shmptr[kWhyAt + n] = 0;
  // Held as a signed byte: the connector module's -1 reads back as -1.
  const int byte = result < -128 ? -128 : (result > 127 ? 127 : result);
  __atomic_store_n(&shmptr[kResultByte], static_cast<unsigned char>(static_cast<signed char>(byte)),
                   __ATOMIC_SEQ_CST);
  kytd_status_swap(shmptr, request, KYTD_STATUS_RUNNING);
}
}
