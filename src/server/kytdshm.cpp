// The control segment: the server's status byte, the stop and refresh clients of a second kytd,
// and the signal set-up that lets SIGTERM (and Ctrl-C in the foreground) ask for a stop.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include "foundation/shm.h"
#include "foundation/xtime.h"
#include "server/kytd.h"

namespace {

// Byte 1 carries the result of the last refresh or reload, written before the status returns to
// running, so the refresh client can tell an applied configuration from a rejected one.
constexpr int kResultByte = 1;

std::atomic<int> client_rounds{60};
std::atomic<int> client_round_ms{1000};

unsigned char *attach_existing() {
  return static_cast<unsigned char *>(shm_create(shmkey, KYTD_SHM_SIZE, 0));
}

void say(const char *text) {
  fputs(text, stdout);
  fflush(stdout);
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
  kytd_status_set(p, KYTD_STATUS_STARTING);
  shmptr = p;
  return 0;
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
  bool gone = false;
  for (int i = 0; i < client_rounds; i++) {
    unsigned char *again = attach_existing();
    if (!again) {
      gone = true;
      break;
    }
    shm_detach(again);
    xpause(client_round_ms);
    say(".");
  }
  if (!gone) {
    // The last round's wait may have been the one the server needed.
    unsigned char *again = attach_existing();
    if (again) {
      shm_detach(again);
    } else {
      gone = true;
    }
  }
  if (gone) {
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
  bool answered = false;
  for (int i = 0; i < client_rounds; i++) {
    if (kytd_status_get(p) != request) {
      answered = true;
      break;
    }
    say(".");
    xpause(client_round_ms);
  }
  if (!answered) answered = kytd_status_get(p) != request;
  const int status = kytd_status_get(p);
  const int result = __atomic_load_n(&p[kResultByte], __ATOMIC_SEQ_CST);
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

void setup_signals(void) {
  sigset_t blocked;
  sigfillset(&blocked);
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
void kytd_refresh_answer(int request, int result) {
  if (!shmptr) return;
  const int byte = result < 0 ? 255 : (result > 255 ? 255 : result);
  __atomic_store_n(&shmptr[kResultByte], static_cast<unsigned char>(byte), __ATOMIC_SEQ_CST);
  kytd_status_swap(shmptr, request, KYTD_STATUS_RUNNING);
}
}
