#include "foundation/serial.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/log.h"
#include "foundation/xtime.h"

namespace {

struct Speed {
  int baud;
  speed_t code;
};

constexpr Speed kSpeeds[] = {
    {110, B110},         {300, B300},         {600, B600},         {1200, B1200},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
    {38400, B38400},     {57600, B57600},     {115200, B115200},   {230400, B230400},
    {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
    {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

std::atomic<int> d_pause_ms{2000};
std::atomic<int> p_pause_ms{1000};
std::atomic<int> dtr_pause_ms{1000};

constexpr const char *kLockDir = "/var/lock";
constexpr const char *kDevPrefix = "/dev/";
std::mutex paths_mutex;
std::string lock_dir = kLockDir;
std::string dev_prefix = kDevPrefix;

// The lock file of a tty: "LCK.." and the device path without the device prefix. A device in a
// subdirectory ("pts/3") has its slashes turned into "_" ("LCK..pts_3"): the lock stays one file
// in the lock directory, where a slash would name a directory that does not exist (or one outside
// it). Empty when the device does not exist or lies outside the prefix.
std::string lock_path(const char *tty) {
  struct stat st;
  if (!tty || stat(tty, &st) < 0) return {};
  std::lock_guard<std::mutex> guard(paths_mutex);
  const std::string_view path(tty);
  if (path.size() <= dev_prefix.size() || path.substr(0, dev_prefix.size()) != dev_prefix) {
    return {};
  }
  std::string name(path.substr(dev_prefix.size()));
  std::replace(name.begin(), name.end(), '/', '_');
  return lock_dir + "/LCK.." + name;
}

// Removes a stale lock file that `fp` has open, unless the name meanwhile belongs to another
// file. Removers serialise on the stale file itself, so a lock that another process has just
// created in its place is never the one removed.
void remove_stale(FILE *fp, const std::string &path) {
  const int fd = fileno(fp);
  if (flock(fd, LOCK_EX) < 0) return;
  struct stat open_file, named;
  if (fstat(fd, &open_file) == 0 && lstat(path.c_str(), &named) == 0 &&
      open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino) {
    unlink(path.c_str());
  }
}

}  // namespace

extern "C" {

int get_speed(int baud) {
  for (const Speed &s : kSpeeds) {
    if (s.baud == baud) return static_cast<int>(s.code);
  }
  return -1;
}

int set_termio(int fd, const FaxData *FD) {
  if (!FD) return -1;
  const int code = get_speed(FD->baud);
  if (code < 0) return -1;
  struct termios t;
  if (tcgetattr(fd, &t) < 0) return -1;
  t.c_cflag = CREAD | HUPCL | CLOCAL | (FD->databits == 7 ? CS7 : CS8);
  t.c_iflag = IGNBRK | IGNPAR;
  switch (FD->parity) {
    case 'E':
    case 'e':
      t.c_cflag |= PARENB;
      t.c_iflag |= ISTRIP;
      break;
    case 'O':
    case 'o':
      t.c_cflag |= PARENB | PARODD;
      t.c_iflag |= ISTRIP;
      break;
    default:
      break;
  }
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, static_cast<speed_t>(code));
  cfsetospeed(&t, static_cast<speed_t>(code));
  return tcsetattr(fd, TCSANOW, &t) < 0 ? -1 : 0;
}

int set_flow(int fd, int mode) {
  struct termios t;
  if (tcgetattr(fd, &t) < 0) return -1;
  switch (mode) {
    case 0:
      t.c_iflag &= ~(IXON | IXOFF);
      break;
    case 1:
      t.c_iflag = (t.c_iflag | IXON) & ~IXOFF;
      break;
    case 2:
      t.c_iflag = (t.c_iflag | IXOFF) & ~IXON;
      break;
    case 3:
      t.c_iflag |= IXON | IXOFF;
      break;
    case 5:
      t.c_cflag &= ~CLOCAL;
      break;
    case 6:
      t.c_cflag |= CLOCAL;
      break;
    default:
      break;
  }
  return tcsetattr(fd, TCSANOW, &t) < 0 ? -1 : 0;
}

void toggle_dtr(int fd) {
  int dtr = TIOCM_DTR;
  // A line without modem-control lines (a pty answers ENOTTY) has no DTR to drop.
  if (ioctl(fd, TIOCMBIC, &dtr) < 0) return;
  xpause(dtr_pause_ms.load());
  ioctl(fd, TIOCMBIS, &dtr);
}

int send_line(FaxData *fb, const char *message) {
  if (!message) message = "";
  xlog(XLOG_DEBUG, "send_line: <%s>\n", message);
  const auto put = [fb](int c) {
    if (c & 0x80) return;
    const char byte = static_cast<char>(c);
    xbwrite(fb, &byte, 1);
  };
  for (const char *p = message; *p; p++) {
    if (*p != '\\') {
      put(static_cast<unsigned char>(*p));
      continue;
    }
    if (p[1] == '\0') {
      put('\\');
      break;
    }
    switch (*++p) {
      case 'd':
        xpause(d_pause_ms.load());
        break;
      case 'p':
        xpause(p_pause_ms.load());
        break;
      case 'c':
        break;
      case 'n':
        put('\n');
        break;
      case 'r':
        put('\r');
        break;
      case '0':
        if (std::isdigit(static_cast<unsigned char>(p[1])) &&
            std::isdigit(static_cast<unsigned char>(p[2]))) {
          put((p[1] - '0') * 10 + (p[2] - '0'));
          p += 2;
          break;
        }
        put('\\');
        break;
      default:
        put('\\');
        break;
    }
  }
  put('\r');
  return 0;
}

void serial_set_pauses(int d_ms, int p_ms, int dtr_ms) {
  d_pause_ms = d_ms;
  p_pause_ms = p_ms;
  dtr_pause_ms = dtr_ms;
}

int is_locked(const char *tty) {
  const std::string path = lock_path(tty);
  if (path.empty()) return -1;
  FILE *fp = std::fopen(path.c_str(), "re");
  if (!fp) return 0;
  int pid = -1;
  fget_int(fp, &pid);
  int locked = 1;
  if (pid == 0 || (pid > 0 && kill(pid, 0) < 0 && errno != EPERM)) {
    remove_stale(fp, path);  // its process is gone
    locked = 0;
  }
  std::fclose(fp);
  return locked;
}

int create_lock(const char *tty) {
  if (is_locked(tty) != 0) return -1;
  const std::string path = lock_path(tty);
  if (path.empty()) return -1;
  // Exclusive creation: of two processes that both found the line free, only one gets the file.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  fchmod(fd, 0644);  // readable by every program that checks the lock, whatever the umask
  char line[16];
  std::snprintf(line, sizeof line, "%10ld\n", static_cast<long>(getpid()));
  const ssize_t w = write(fd, line, 11);
  close(fd);
  if (w != 11) {
    unlink(path.c_str());  // a half-written pid would read as a lock held forever
    return -1;
  }
  return 0;
}

void remove_lock(const char *tty) {
  const std::string path = lock_path(tty);
  if (!path.empty()) unlink(path.c_str());
}

void serial_set_lockdir(const char *dir) {
  std::lock_guard<std::mutex> guard(paths_mutex);
  lock_dir = dir ? dir : kLockDir;
}

void serial_set_devprefix(const char *prefix) {
  std::lock_guard<std::mutex> guard(paths_mutex);
  dev_prefix = prefix ? prefix : kDevPrefix;
}

int fskip_space(FILE *fp) {
  for (;;) {
    int c = std::getc(fp);
    if (c == EOF) return -1;
    if (std::isspace(c)) continue;
    if (c == '#') {
      do {
        c = std::getc(fp);
      } while (c != EOF && c != '#');
      if (c == EOF) return -1;
      continue;
    }
    std::ungetc(c, fp);
    return c;
  }
}

int fget_int(FILE *fp, int *val) {
  if (fskip_space(fp) == -1) return -1;
  long value = 0;
  bool digits = false;
  int c;
  while ((c = std::getc(fp)) != EOF && std::isdigit(c)) {
    digits = true;
    value = std::min<long>(value * 10 + (c - '0'), INT_MAX);
  }
  if (c == EOF) return -1;
  std::ungetc(c, fp);
  if (digits && val) *val = static_cast<int>(value);
  return c;
}

}  // extern "C"
