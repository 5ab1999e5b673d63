/*
 * Starts programs with fork and execvp, their standard streams joined to pipes or a file.
 * run_process feeds one input, gathers both outputs until the streams close and then reaps the
 * child; BackgroundProcess leaves it running beside the caller. Both build the argument vector
 * before the fork and go through exec_child after it. start_test_child uses a BackgroundProcess to
 * run the current test again, its role passed in an environment variable, and run_test_child waits
 * for that run and collects its report. In BackgroundProcess a status_ of 0 or more means the
 * child was reaped, after which pid_ must not be signalled.
 */
#include "support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/tempdir.h"

namespace kyt::test {

namespace {

// A write to a child's input that meets a child gone quietly fails with EPIPE: the signal it raises
// is held back in this thread and taken, so the test process's SIGPIPE disposition stays what it
// was (tests check that the library itself never raises it).
ssize_t write_without_sigpipe(int fd, const char *data, size_t n) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t w = write(fd, data, n);
  const int saved = errno;
  if (w < 0 && saved == EPIPE) {
    // The zero timeout takes a pending SIGPIPE without waiting for one. This must come before the
    // old mask returns, or the signal would be delivered at that moment.
    const struct timespec now = {0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The calls above may change errno, and the callers decide by it whether to try again.
  errno = saved;
  return w;
}

// The argument vector of execvp, made before the fork: the child of a process with threads may
// not allocate (another thread may have held the allocator's lock at the fork, for ever).
std::vector<char *> exec_args(const std::vector<std::string> &argv) {
  // The pointers lead into the strings of argv, which must therefore outlive the vector.
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

// In the forked child: the given descriptors as standard input, output and error, the signal
// state a freshly started program expects, then the program. Allocates nothing.
[[noreturn]] void exec_child(std::vector<char *> &args, int in, int out, int err) {
  // The copies made by dup2 lack close-on-exec, so 0, 1 and 2 stay open in the program while the
  // pipe ends they came from close.
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  // Blocked and ignored signals both survive an exec, so they are reset here.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  execvp(args[0], args.data());
  // Reached only when execvp failed. _exit skips the exit handlers and the stdio buffers copied
  // from the parent; the caller sees status 127.
  _exit(127);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string> &argv, const std::string &input) {
  ProcessResult result;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return result;
  std::vector<char *> args = exec_args(argv);
  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) exec_child(args, in[0], out[1], err[1]);
  // The child's ends must close here: while the parent held a write end of the outputs, its reads
  // would never meet the end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    // poll skips a negative descriptor, so -1 marks a stream that is finished, here and in the
    // loop below.
    in[1] = -1;
  }
  struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  int open_reads = 2;
  while (open_reads > 0 || fds[2].fd >= 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      // A closed pipe may report POLLHUP without POLLIN; the read then returns 0 and ends the
      // stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_reads--;
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w =
          write_without_sigpipe(fds[2].fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A child that stopped reading is no error: the rest of the input counts as written, so the
      // pipe closes and only the outputs are still followed.
      if (w < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
      if (written == input.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string tiny_tmpfs(const std::string &dir, const std::string &size) {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // A new mount namespace keeps the propagation of the old one. Without making every mount
  // private, the tmpfs could spread back to the namespace the process came from.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("make / private: ") + std::strerror(errno);
  }
  const std::string options = "size=" + size + ",mode=0700";
  if (mount("kyt-tiny", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return std::string("mount tmpfs: ") + std::strerror(errno);
  }
  return "";
}

}  // namespace kyt::test

namespace kyt::test {

BackgroundProcess::BackgroundProcess(const std::vector<std::string> &argv,
                                     const std::string &output_path)
    : output_path_(output_path) {
  int in[2];
  if (pipe2(in, O_CLOEXEC)) return;
  // Truncating keeps text of an earlier run from satisfying wait_for_output. Output and error
  // share this one open file and its offset, so neither overwrites the other.
  const int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  std::vector<char *> args = exec_args(argv);
  const pid_t pid = fork();
  if (pid == 0) exec_child(args, in[0], out, out);
  close(in[0]);
  close(out);
  if (pid < 0) {
    close(in[1]);
    return;
  }
  pid_ = pid;
  input_ = in[1];
}

BackgroundProcess::~BackgroundProcess() {
  // The end of input comes first, so a program that reads until then can finish by itself. One
  // already reaped is not signalled, as its number may belong to another process by now.
  close_input();
  if (pid_ <= 0 || status_ >= 0) return;
  kill(pid_, SIGTERM);
  if (wait_exit(1000) < 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

void BackgroundProcess::own(std::unique_ptr<TempDir> dir) { owned_ = std::move(dir); }

std::string BackgroundProcess::output() const { return read_file(output_path_); }

bool BackgroundProcess::wait_for_output(const std::string &text) const {
  return eventually([&] { return output().find(text) != std::string::npos; });
}

void BackgroundProcess::write_input(const std::string &text) {
  if (input_ < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = write_without_sigpipe(input_, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    // The program no longer reads; the rest of the text is dropped without a report.
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

void BackgroundProcess::close_input() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

void BackgroundProcess::kill_now() {
  if (pid_ <= 0 || status_ >= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // A program that ended by itself just before the signal keeps its own exit status; one killed
  // here gives 128 + 9 = 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int BackgroundProcess::wait_exit(int ms) {
  if (pid_ <= 0) return -1;
  if (status_ >= 0) return status_;
  // Looks every 5 ms and at least once, even with ms = 0. With ms = 12 it looks at 0, 5, 10 and 15
  // and then gives up. The status is kept, since a child can be reaped only once.
  for (int waited = 0;; waited += 5) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (waited >= ms) return -1;
    usleep(5000);
  }
}

}  // namespace kyt::test

namespace kyt::test {

namespace {
constexpr char kChildRole[] = "KYT_TEST_CHILD";
}  // namespace

std::unique_ptr<BackgroundProcess> start_test_child(const std::string &role,
                                                    const std::string &output_path) {
  // This is NULL outside a running test, so the call belongs in a test's body or fixture.
  const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  // The child's fixture makes its own directories, which a kill would leave behind.
  auto scratch = std::make_unique<TempDir>();
  std::unique_ptr<BackgroundProcess> child;
  {
    // The child copies the environment at the fork inside the constructor, so the role can be
    // removed right after it. Left set, it would make this process look like a child too.
    const TmpdirIn in(scratch->path());
    setenv(kChildRole, role.c_str(), 1);
    child = std::make_unique<BackgroundProcess>(std::vector<std::string>{"/proc/self/exe", filter},
                                                output_path);
    unsetenv(kChildRole);
  }
  child->own(std::move(scratch));
  return child;
}

const char *test_child_role() { return getenv(kChildRole); }

TestChildReport run_test_child(const std::string &role, int ms) {
  TempDir work;
  TestChildReport out;
  // Declared after `work`, the child is destroyed first: one that outlasted `ms` is ended before
  // the directory with its report and output goes.
  auto child = start_test_child(role + " " + work.file("report"), work.file("output"));
  if (!child->started()) return out;
  out.status = child->wait_exit(ms);
  out.report = read_file(work.file("report"));
  out.output = child->output();
  return out;
}

}  // namespace kyt::test
