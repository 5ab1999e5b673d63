// kytd's entry: the command line, the control clients, the detaching fork with its start pipe,
// and the steps before the start sequence proper (run).
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <mysql.h>
#include <nng/nng.h>
#include <openssl/opensslv.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connector/connectortype.h"
#include "foundation/cmdline.h"
#include "foundation/dirs.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/memtrim.h"
#include "foundation/proctitle.h"
#include "foundation/settings.h"
#include "foundation/threadtype.h"
#include "foundation/version.h"
#include "foundation/xtime.h"
#include "message/db.h"
#include "message/db_mysql.h"
#include "message/dorv.h"
#include "policy/service.h"
#include "server/drivers.h"
#include "server/hooks.h"
#include "server/kytd.h"
#include "server/kytdpriv.h"

namespace {

// Options taking one or two dashes; `two_only` ones only two, `one_only` ones only one.
struct Option {
  const char *name;
  int dashes;  // 0: one or two, 1: one only, 2: two only
};

bool is_option(const char *arg, const char *name, int dashes) {
  if (arg[0] != '-') return false;
  if (arg[1] == '-') {
    return dashes != 1 && strcmp(arg + 2, name) == 0;
  }
  return dashes != 2 && strcmp(arg + 1, name) == 0;
}

// The options that choose a run mode (one or two dashes), with what they set besides.
struct ModeOption {
  const char *name;
  int mode;
  int keeptty;
  int logstdout;
};
constexpr ModeOption kModeOptions[] = {
    {"refresh", KYTD_MODE_REFRESH, 0, 0},
    {"reload", KYTD_MODE_RELOAD, 0, 0},
    {"stop", KYTD_MODE_STOP, 0, 0},
    {"upgradedb", KYTD_MODE_UPGRADEDB, 1, 0},
    {"upgradesql", KYTD_MODE_UPGRADESQL, 1, 0},
    {"verify", KYTD_MODE_VERIFY, 0, 1},
    {"importxml", KYTD_MODE_IMPORTXML, 0, 1},
    {"exportxml", KYTD_MODE_EXPORTXML, 0, 1},
    {"initdbconfig", KYTD_MODE_INITDBCONFIG, 0, 0},
};

const ModeOption *mode_option(const char *arg) {
  for (const ModeOption &m : kModeOptions) {
    if (is_option(arg, m.name, 0)) return &m;
  }
  return nullptr;
}

// The clients and maintenance modes run in the foreground: Ctrl-C and a plain kill end them.
void unblock_terminal_signals() {
  sigset_t keys;
  sigemptyset(&keys);
  sigaddset(&keys, SIGINT);
  sigaddset(&keys, SIGTERM);
  sigaddset(&keys, SIGHUP);
  pthread_sigmask(SIG_UNBLOCK, &keys, nullptr);
}

// A decimal 1 .. 2^63-1, nothing else.
bool parse_seqno(const char *text, int64_t *value) {
  if (!text || !*text) return false;
  int64_t v = 0;
  for (const char *p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    const int digit = *p - '0';
    if (v > (INT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (v < 1) return false;
  *value = v;
  return true;
}

struct CountThread {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_t thread{};
};

void *kyt_counter_worker(void *arg) {
  auto *t = static_cast<CountThread *>(arg);
  pthread_mutex_lock(&t->lock);
  pthread_mutex_unlock(&t->lock);
  return nullptr;
}

void countthread_free(std::vector<std::unique_ptr<CountThread>> &threads) {
  for (auto &t : threads) pthread_mutex_unlock(&t->lock);
  for (auto &t : threads) pthread_join(t->thread, nullptr);
  threads.clear();
}

// Reaps every child (plug-in servers, helpers) the server left.
void reap_children() {
  for (;;) {
    const pid_t pid = waitpid(-1, nullptr, 0);
    if (pid > 0) continue;
    if (pid < 0 && errno == EINTR) continue;
    break;
  }
}

// The ways out before run: what main set up so far goes, so a client or a refused start ends as
// cleanly as a server.
int finish_early(dynconf3_t *conf, int rc) {
  if (conf) dynconf3_discard(conf);
  mysql_library_end();
  cleanup2();
  return rc;
}

}  // namespace

extern "C" {

void print_program_help(void) {
  version_info();
  fputs("Syntax:\nkytd [options]\n\n", stdout);
  fputs("Options:\n", stdout);
  fputs("--help         Display this help information\n", stdout);
  fputs("--refresh      Refresh running server\n", stdout);
  fputs("--reload       Refresh running server, keeping all connectors open\n", stdout);
  fputs("--stop         Stop running server\n", stdout);
  fputs("--version      Display version information\n", stdout);
  fputs("--debug        Set debug level to DEBUG\n", stdout);
  fputs("--fg           Run in foreground\n", stdout);
  fputs("--upgradedb    Upgrade the database schema\n", stdout);
  fputs("--upgradesql   Print the SQL commands to upgrade the database schema\n", stdout);
  fputs("--nostdout     Don't send log output to stdout\n", stdout);
  fputs("--threadcount  Count the number of threads that can be created\n", stdout);
  fputs("--exportxml    Export the databases to the file 'kyt.xml'\n", stdout);
  fputs("--importxml    Import the messages from the file 'kyt.xml'.\n", stdout);
  fputs("--initdbconfig Copy settings from server.cfg to the database.\n", stdout);
  fflush(stdout);
}

void print_program_info(void) {
  version_info();
  printf("SSL support enabled, using OpenSSL version %s.\n", OPENSSL_FULL_VERSION_STR);
  fflush(stdout);
}

void kyt_countthreads(void) {
  std::vector<std::unique_ptr<CountThread>> threads;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 0x80000);
  for (;;) {
    auto t = std::make_unique<CountThread>();
    pthread_mutex_lock(&t->lock);
    if (pthread_create(&t->thread, &attr, kyt_counter_worker, t.get()) != 0) {
      pthread_mutex_unlock(&t->lock);
      break;
    }
    threads.push_back(std::move(t));
  }
  pthread_attr_destroy(&attr);
  fprintf(stderr, "%s: Successfully created %d threads.\n", "kyt_countthreads",
          static_cast<int>(threads.size()));
  countthread_free(threads);
}

int get_options(int argc, char **argv) {
  int i = 1;
  for (; i < argc; i++) {
    const char *a = argv[i];
    if (a[0] != '-') break;
    if (is_option(a, "debug", 0) || is_option(a, "debug2", 0)) {
      log_setlevels_fromcmd(XLOG_DEBUG2);
      loglevelfromcmd = 1;
      logstdout = 1;
    } else if (is_option(a, "nostdout", 0)) {
      logstdout = 0;
    } else if (is_option(a, "fg", 0)) {
      keeptty = 1;
    } else if (is_option(a, "version", 2) || is_option(a, "v", 1)) {
      kytdrunmode = KYTD_MODE_VERSION;
    } else if (is_option(a, "help", 0) || is_option(a, "h", 1)) {
      print_program_help();
      exit(0);
    } else if (const ModeOption *m = mode_option(a)) {
      kytdrunmode = m->mode;
      keeptty |= m->keeptty;
      logstdout |= m->logstdout;
    } else if (is_option(a, "threadcount", 0)) {
      kyt_countthreads();
      exit(0);
    } else if (is_option(a, "testing", 0)) {
      for_testing = 1;
    } else if (is_option(a, "yes", 2)) {
      yes_entered = 1;
    } else if (is_option(a, "seqno", 0)) {
      if (i + 1 >= argc) {
        fputs("Missing value for --seqno\n", stderr);
        exit(1);
      }
      int64_t value = 0;
      if (!parse_seqno(argv[i + 1], &value)) {
        fputs("Invalid value for --seqno\n", stderr);
        exit(1);
      }
      seqno_start = value;
      i++;
      printf("Seqno will restart at %ld\n", static_cast<long>(seqno_start));
      fflush(stdout);
    } else {
      fail_invalidoption("kytd", a);
      fflush(stdout);
      exit(1);
    }
  }
  return i;
}

void disconnect_tty(void) {
  fflush(stdout);
  fflush(stderr);
  int fds[2];
  // Close-on-exec: plug-in servers and external programs must not hold the write end, or the
  // parent would never see the end of a crashed start.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    pipefd[0] = pipefd[1] = -1;
    return;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    puts("Could not disconnect from tty, terminating.");
    exit(1);
  }
  if (pid > 0) {
    // The parent only reports: the process state belongs to the child, so no exit handlers run.
    close(fds[1]);
    char first = 0;
    ssize_t n;
    do {
      n = read(fds[0], &first, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1 && first == '0') {
      // A good start: the server's summary follows, ending with "kytd started". Read to that
      // line rather than to the end of the pipe, which a process the server started may hold.
      std::string summary;
      char part[512];
      while (summary.find("kytd started\n") == std::string::npos) {
        const ssize_t got = read(fds[0], part, sizeof part);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        summary.append(part, static_cast<size_t>(got));
      }
      fwrite(summary.data(), 1, summary.size(), stdout);
      fflush(stdout);
      _exit(0);
    }
    if (n != 1) {
      // The child ended without a word: a crash during start-up must not look like success.
      int status = 0;
      pid_t w;
      do {
        w = waitpid(pid, &status, 0);
      } while (w < 0 && errno == EINTR);
      char why[64];
      int code = 1;
      if (w == pid && WIFEXITED(status)) {
        code = WEXITSTATUS(status) ? WEXITSTATUS(status) : 1;
        snprintf(why, sizeof why, "exit code %d", WEXITSTATUS(status));
      } else if (w == pid && WIFSIGNALED(status)) {
        snprintf(why, sizeof why, "signal %d", WTERMSIG(status));
      } else {
        snprintf(why, sizeof why, "unknown status");
      }
      printf("Server ended during start-up (%s), see the log.\n", why);
      fflush(stdout);
      _exit(code);
    }
    char msg[257];
    ssize_t m;
    do {
      m = read(fds[0], msg, 256);
    } while (m < 0 && errno == EINTR);
    if (m > 0) {
      fwrite(msg, 1, static_cast<size_t>(m), stdout);
      fflush(stdout);
    }
    fflush(stdout);
    _exit(first >= '0' && first <= '9' ? first - '0' : 1);
  }
  close(fds[0]);
  pipefd[0] = -1;
  pipefd[1] = fds[1];
  kytd_shm_adopt();
  const int in = open("/dev/null", O_RDONLY);
  if (in < 0 || dup2(in, 0) < 0) exit(1);
  if (in > 0) close(in);
  if (loglevelfromcmd) return;
  const int out = open("/dev/null", O_WRONLY, 0666);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
    if (out > 2) close(out);
  }
  setsid();
}

}  // extern "C"

int main(int argc, char **argv, char **envp) {
  // Before any library can start a thread: every thread inherits this mask, and the server
  // unblocks only what it handles.
  signal(SIGPIPE, SIG_IGN);
  sigset_t all;
  kytd_blockable_signals(&all);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);
  // Before any thread as well: the environment is not to be changed once threads read it.
  xtime_init_zone();
  memtrim_setup();

  init_set_proc_title(argv, envp);
  kyt_envp = environ;  // the copies: the originals became the title area

  list_register_defaults();
  kytd_register_hooks();
  kytd_register_drivers();
  srand(static_cast<unsigned>(time(nullptr)));
  logserver_alloc();
  kytd_set_kytdir(kytdir_init());

  const int first_word = get_options(argc, argv);
  if (first_word < argc) {
    fail_invalidoption("kytd", argv[first_word]);
    fputs("Server not started.\n", stdout);
    fflush(stdout);
    return finish_early(nullptr, 1);
  }
  log_setstdout(logstdout);

  dorv_init_options();
  if (kytdrunmode == KYTD_MODE_VERSION) {
    print_program_info();
    return finish_early(nullptr, 0);
  }

  db_mysql_register();
  dynconf3_init();
  dynconf3_t *conf = dynconf3_new();
  if (!conf) return finish_early(nullptr, 3);

  persistfiles = dynconf3_get_long_value(conf, CONF_PERSISTFILES, 1) > 0 ? 1 : 0;
  persistdlrs = dynconf3_get_long_value(conf, CONF_PERSISTDLRS, persistfiles) > 0 ? 1 : 0;
  foundation_settings_t settings;
  foundation_settings_load(&settings, conf);
  if (!loglevelfromcmd) log_setlevels_from(&settings, 0, 1);
  set_time_offset_from(&settings);
  foundation_settings_free(&settings);
  mysql_library_init(0, nullptr, nullptr);
  spooldir = spooldir_init(conf);
  if (!spooldir) {
    fputs("Invalid spool directory: (missing, bad permissions, etc)\n", stdout);
    fflush(stdout);
    return finish_early(conf, 1);
  }
  shmkey = static_cast<int>(dynconf3_get_long_value(conf, CONF_SHMKEY, 0));

  if (kytdrunmode != KYTD_MODE_SERVER) unblock_terminal_signals();
  switch (kytdrunmode) {
    case KYTD_MODE_STOP: {
      return finish_early(conf, kytd_signal_stop());
    }
    case KYTD_MODE_REFRESH:
    case KYTD_MODE_RELOAD: {
      const int rc = kytd_signal_refresh(kytdrunmode == KYTD_MODE_REFRESH);
      return finish_early(conf, rc == 0 ? 0 : 1);
    }
    case KYTD_MODE_SERVER:
      if (kytd_shm_obtain() != 0) {
        printf("Server could not be started. Is it already running?\n");
        printf("Permission denied to shared memory segment with key=0x%08x.\n",
               static_cast<unsigned>(shmkey));
        printf("Display existing segments with \"ipcs -m\".\n");
        fflush(stdout);
        return finish_early(conf, 1);
      }
      break;
    default:
      keeptty = 1;
      break;
  }

  connector_init();
  ovkthread_init();
  if (!keeptty) disconnect_tty();

  curl_global_init(CURL_GLOBAL_ALL);
  services_init();

  const int rc = run(conf);

  cleanup();
  kytd_after_run();
  services_cleanup();
  curl_global_cleanup();
  reap_children();
  mysql_library_end();
  nng_fini();
  cleanup2();
  exit(rc);
}
