// A real kytd process on a private copy of the sample installation directory (etc/): its
// connectors listen and connect on free loopback ports, given through KYT_ overrides, and its
// control segment lives in an IPC namespace of its own (or, where namespaces cannot be had, under
// a key of its own), so that test programs may run side by side (ctest -j).
//
//   kyt::test::Kytd kytd;                        // the directory, ports and namespace
//   ASSERT_TRUE(kytd.start()) << kytd.log();     // "kytd --fg", waits for "kytd started"
//   ... talk to kytd.port("smpp-in") ...
//   EXPECT_EQ(kytd.stop(), 0);                   // "kytd --stop", then the server's exit status
//
// Every kytd or helper program the fixture runs (run, run_program) joins the same namespace and
// installation directory. The server is killed (SIGKILL) when it has not ended by the deadline of
// stop or when the object goes.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"
#include "support/timing.h"

namespace kyt::test {

struct KytdOptions {
  // Appended to the sample server.cfg (general options, further sections).
  std::string extra_config;
  // Further environment of every program run (KYT_ overrides among them); the fixture's own
  // KYTDIR and address overrides come first and may be replaced here.
  std::map<std::string, std::string> env;
  // The server's arguments; "--fg" keeps it a child of the test, which can then wait for it.
  std::vector<std::string> args = {"--fg"};
  // How long start waits for "kytd started" and stop for the server's end.
  int start_ms = kDeadlineMs;
  int stop_ms = kDeadlineMs;
};

class Kytd {
 public:
  explicit Kytd(KytdOptions options = {});
  ~Kytd();
  Kytd(const Kytd &) = delete;
  Kytd &operator=(const Kytd &) = delete;

  // The installation directory (a copy of etc/), and a file in it.
  const std::string &dir() const { return dir_.path(); }
  std::string file(const std::string &name) const { return dir_.file(name); }
  // The loopback port given to the sample's connector ("smpp-in", "smsc-out"), 0 for others.
  int port(const std::string &connector) const;
  // The SHMKEY the server uses: 0 (the default key) inside the private namespace.
  int shmkey() const { return shmkey_; }
  // True when the segment lives in a namespace of its own.
  bool private_ipc() const { return ns_fd_ >= 0; }
  // The environment every program gets (KYT_ overrides, KYTDIR).
  const std::map<std::string, std::string> &env() const { return env_; }
  void set_env(const std::string &name, const std::string &value) { env_[name] = value; }
  void unset_env(const std::string &name) { env_.erase(name); }

  // Starts the server with the options' arguments (or `args`) and waits for "kytd started" in its
  // log; false when it ended or did not get there in time (it is then killed).
  bool start();
  bool start(const std::vector<std::string> &args);
  // Starts the server and returns at once (tests of start-up itself).
  bool spawn(const std::vector<std::string> &args);
  // "kytd --stop", then waits for the server's end: its exit status (128 + signal when killed,
  // -1 when it had to be killed past the deadline or none runs).
  int stop();
  // The server's exit status once it ended within `ms`, else -1 (still running).
  int wait_exit(int ms);
  // SIGKILL to the server, reaped.
  void kill_now();
  // The control segment as `ipcs -m` and `ipcs -m -p` show it: the key, size and permissions
  // (shown as by ipcs), and the process that created it; all empty (creator 0) without a segment.
  struct Segment {
    std::string key, bytes, perms;
    pid_t creator = 0;
    int attached = -1;
  };
  Segment segment() const;
  // The process of kytd running in this installation directory (a detached server: the segment
  // is made before the detaching fork, so its creator is the parent that already ended); 0 when
  // none runs.
  pid_t daemon_pid() const;
  // Stops a detached server: "kytd --stop", then SIGKILL past the
  // deadline. True when none is left.
  bool stop_detached();
  // The server's process id (0 when none runs); its output so far.
  pid_t pid() const { return pid_; }
  std::string output() const;

  // kytd with `args` in the installation directory and namespace, waited for up to `ms`.
  ProcessResult run(const std::vector<std::string> &args, int ms = kDeadlineMs) const;
  // Any program (ipcs, xmllint) the same way.
  ProcessResult run_program(const std::vector<std::string> &argv, int ms = kDeadlineMs) const;

  // The general log so far; polls it for `text` for up to `ms`.
  std::string log() const;
  bool wait_log(const std::string &text, int ms = kDeadlineMs) const;

  // The program started by the fixture.
  static std::string kytd_path();

 private:
  // Output and error to the files (error "": with the output).
  pid_t spawn_process(const std::vector<std::string> &argv, const std::string &output,
                      const std::string &error) const;

  KytdOptions options_;
  TempDir dir_;
  std::map<std::string, int> ports_;
  std::map<std::string, std::string> env_;
  int ns_fd_ = -1;
  int shmkey_ = 0;
  pid_t pid_ = 0;
  int status_ = -1;
};

}  // namespace kyt::test
