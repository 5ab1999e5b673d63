/*
 * Runs a private MariaDB server for tests and gives them connections and databases on it. Starting
 * builds a data directory under /tmp, spawns the daemon, polls its socket until it answers and
 * then creates the test account over that socket. A restart reuses the directory, port and socket
 * chosen then, so it needs an earlier start. Test processes find a running server through a state
 * file of key=value lines, read once per process. Fallible steps of the server return an empty
 * string on success and the reason otherwise, while a client keeps its last error.
 */
#include "support/mariadb.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#ifndef KYT_MARIADB_STATE
#define KYT_MARIADB_STATE ""
#endif

namespace kyt::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 60s;  // a loaded machine may take long over InnoDB's start

// Looks in fixed directories because the sbin ones are often not on an ordinary user's PATH. The
// bare name is returned when nothing matches; execv does not search PATH, so a missing program
// normally ends as exit status 127.
std::string program(const char *name) {
  for (const char *dir : {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
    const std::string path = std::string(dir) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

// Starts a program with standard output and error going to `log`, no other descriptors, an empty
// signal mask and default dispositions. The child's pid, or -1.
int spawn(const std::vector<std::string> &argv, const std::string &log) {
  // The argument array is built before fork: in a threaded process the child may inherit a locked
  // allocator, so it must not allocate. The pointers borrow from `argv`, which outlives their use.
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // A blocked or ignored signal stays so across execv. With SIGTERM blocked, end_process could not
  // shut the server down in order.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  const int in = open("/dev/null", O_RDONLY);
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (in < 0 || out < 0) _exit(127);
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  // Inherited sockets and pipes would otherwise stay open as long as the server runs, and a reader
  // waiting for end of file on one would hang.
  for (int fd = 3; fd < 1024; fd++) close(fd);
  execv(args[0], args.data());
  _exit(127);
}

// The last lines of a log, for the reason a start failed.
std::string tail(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string out;
  // With 11 lines this starts at index 3 and gives the last eight; with eight or fewer it starts
  // at 0. An unreadable log gives an empty string.
  for (size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); i++) {
    out += "\n  " + lines[i];
  }
  return out;
}

// Binding to port 0 makes the kernel choose, and getsockname tells which port it took. The socket
// is closed so that the server can bind the port itself; 0 means failure.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

std::string random_password() {
  // Letters and digits only, so the password fits unescaped into the quoted SQL literal in start()
  // and on one line of the state file.
  static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 20; i++) out += alphabet[rd() % (sizeof alphabet - 1)];
  return out;
}

// Signal 0 only probes. EPERM means that the process exists but belongs to another user.
bool alive(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Waits for a process to end: reaps it when it is our child, else polls.
bool wait_gone(int pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status;
    // waitpid gives 0 while our child runs and its pid once reaped. For a process that is not our
    // child it gives -1, and alive() decides.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && !alive(pid))) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void end_process(int pid) {
  // kill() takes 0 and negative numbers as process groups, or as every process for -1, so they
  // must not get through.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!wait_gone(pid, 30s)) {
    kill(pid, SIGKILL);
    wait_gone(pid, 5s);
  }
}

}  // namespace

std::map<std::string, std::string> mariadb_read_state(const std::string &path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // Splits at the first '=', so a value may hold more: "socket=/tmp/a=b" gives "/tmp/a=b". Lines
    // without one are skipped and a repeated key keeps its last value.
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

MariaDbServer::~MariaDbServer() {
  // A detached server outlives this object, directory included; stop_detached ends it later.
  // Otherwise the server must be gone before its files are removed.
  if (detached_) return;
  stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string MariaDbServer::start() {
  char tmpl[] = "/tmp/kytdb.XXXXXX";  // short: the socket's path must fit in 107 bytes
  if (!mkdtemp(tmpl)) return std::string("mkdtemp: ") + std::strerror(errno);
  dir_ = tmpl;
  // Socket authentication matches the system user's name with the database user's. That works for
  // root only; anyone else needs "normal" to log in as the database's root with an empty password.
  const bool root = geteuid() == 0;
  const std::string install_log = dir_ + "/install.log";
  const int pid =
      spawn({program("mariadb-install-db"), "--no-defaults", "--datadir=" + dir_ + "/data",
             "--user=" + std::string(root             ? "root"
                                     : getenv("USER") ? getenv("USER")
                                                      : "root"),
             std::string("--auth-root-authentication-method=") + (root ? "socket" : "normal"),
             "--skip-test-db", "--innodb-log-file-size=16M"},
            install_log);
  if (pid < 0) return "fork failed";
  int status = 0;
  waitpid(pid, &status, 0);
  // A program that could not be executed also ends here, with status 127.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "mariadb-install-db failed (is mariadb-server installed?):" + tail(install_log);
  }
  address_.port = free_port();
  address_.socket = dir_ + "/sock";
  address_.user = "kyt";
  address_.password = random_password();
  if (std::string why = launch(); !why.empty()) return why;
  // The test user, over TCP and the socket; root is reached over the socket only.
  MariaDbAddress root_address = address_;
  root_address.user = "root";
  root_address.password = "";
  MariaDbClient admin(root_address, "", true);
  for (const char *host : {"127.0.0.1", "localhost"}) {
    const std::string user = "'kyt'@'" + std::string(host) + "'";
    if (!admin.exec("CREATE USER " + user + " IDENTIFIED BY '" + address_.password + "'") ||
        !admin.exec("GRANT ALL PRIVILEGES ON *.* TO " + user + " WITH GRANT OPTION")) {
      return "creating the test user failed: " + admin.error();
    }
  }
  return "";
}

std::string MariaDbServer::launch() {
  const std::string log = dir_ + "/err.log";
  // --no-defaults must be the first option; it keeps the machine's own configuration files out.
  pid_ = spawn({program("mariadbd"), "--no-defaults", "--datadir=" + dir_ + "/data",
                "--user=" + std::string(geteuid() == 0   ? "root"
                                        : getenv("USER") ? getenv("USER")
                                                         : "root"),
                "--bind-address=127.0.0.1", "--port=" + std::to_string(address_.port),
                "--socket=" + address_.socket, "--pid-file=" + dir_ + "/pid", "--log-error=" + log,
                "--skip-name-resolve", "--skip-log-bin", "--innodb-buffer-pool-size=32M",
                "--innodb-log-file-size=16M", "--innodb-flush-log-at-trx-commit=2",
                "--character-set-server=utf8mb4", "--collation-server=utf8mb4_general_ci",
                "--max-connections=400"},
               dir_ + "/stdout.log");
  if (pid_ < 0) return "fork failed";
  const auto end = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < end) {
    int status;
    // Checked in each round, so a server that dies is reported at once with its logs. It has been
    // reaped here, so pid_ is cleared lest stop() signal a reused number.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return "mariadbd ended at start:" + tail(log) + tail(dir_ + "/stdout.log");
    }
    MYSQL *c = mysql_init(nullptr);
    unsigned timeout = 2;
    mysql_optionsv(c, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // Access denied still means the server answers.
    const bool up =
        mysql_real_connect(c, nullptr, "root", nullptr, nullptr, 0, address_.socket.c_str(), 0) ||
        mysql_errno(c) == 1045 || mysql_errno(c) == 1698;
    mysql_close(c);
    if (up) return "";
    std::this_thread::sleep_for(100ms);
  }
  // pid_ stays set, so stop() or the destructor still ends the slow server.
  return "mariadbd did not answer within a minute:" + tail(log);
}

void MariaDbServer::stop() {
  if (pid_ > 0) end_process(pid_);
  pid_ = -1;
}

std::string MariaDbServer::restart() {
  if (pid_ > 0) return "";
  return launch();
}

void MariaDbServer::stop_detached(int pid, const std::string &dir) {
  // Only a server of ours: its command line names the directory.
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  // The arguments in cmdline are separated by NUL bytes, which std::string holds and searches
  // through. A process that is gone reads as empty and matches nothing.
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  if (pid > 0 && !dir.empty() && args.find(dir) != std::string::npos) end_process(pid);
  // A prefix test: only directories named as start() names them are deleted.
  if (dir.rfind("/tmp/kytdb.", 0) == 0) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

bool mariadb_running_in_ci() {
  const char *ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}

const MariaDbAddress *mariadb(std::string *why) {
  static std::once_flag once;
  static MariaDbAddress address;
  static std::string reason;
  // The outcome, good or bad, is kept for the life of the process, so a fixture started after the
  // first call is not noticed. Concurrent first callers wait for the one reading.
  std::call_once(once, [] {
    const std::string path = KYT_MARIADB_STATE;
    auto state = mariadb_read_state(path);
    if (state.empty()) {
      reason = "no MariaDB fixture state in `" + path +
               "': run the test through ctest, or start the fixture (tests/support/mariadb.h)";
    } else if (state.count("unavailable")) {
      reason = "the MariaDB server could not start: " + state["unavailable"];
    } else {
      address.port = std::atoi(state["port"].c_str());
      address.socket = state["socket"];
      address.user = state["user"];
      address.password = state["password"];
    }
  });
  if (!reason.empty()) {
    if (why) *why = reason;
    return nullptr;
  }
  return &address;
}

MariaDbClient::MariaDbClient(const MariaDbAddress &address, const std::string &database,
                             bool socket) {
  // A failed connect leaves conn_ null and the reason in error_; exec and query then fail without
  // replacing it.
  conn_ = mysql_init(nullptr);
  unsigned timeout = 5;
  mysql_optionsv(conn_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(conn_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(conn_, socket ? nullptr : address.host.c_str(), address.user.c_str(),
                          address.password.empty() ? nullptr : address.password.c_str(),
                          database.empty() ? nullptr : database.c_str(),
                          socket ? 0 : static_cast<unsigned>(address.port),
                          socket ? address.socket.c_str() : nullptr, 0)) {
    // The message belongs to the handle, so it is copied before the close frees it.
    error_ = mysql_error(conn_);
    mysql_close(conn_);
    conn_ = nullptr;
  }
}

MariaDbClient::~MariaDbClient() {
  if (conn_) mysql_close(conn_);
}

bool MariaDbClient::exec(const std::string &sql) {
  if (!conn_) return false;
  if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
    error_ = mysql_error(conn_);
    return false;
  }
  // A result left unread would make the next statement on this connection fail as out of sync.
  if (MYSQL_RES *rs = mysql_store_result(conn_)) mysql_free_result(rs);
  return true;
}

std::vector<std::vector<std::string>> MariaDbClient::query(const std::string &sql) {
  std::vector<std::vector<std::string>> rows;
  if (!conn_ || mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
    if (conn_) error_ = mysql_error(conn_);
    return rows;
  }
  MYSQL_RES *rs = mysql_store_result(conn_);
  // Statements without a result set, such as UPDATE, end here with no rows.
  if (!rs) return rows;
  const unsigned n = mysql_num_fields(rs);
  while (MYSQL_ROW row = mysql_fetch_row(rs)) {
    // The lengths hold for the current row only; they keep values with embedded NUL bytes whole.
    // An SQL NULL becomes the text "NULL".
    unsigned long *lens = mysql_fetch_lengths(rs);
    std::vector<std::string> r;
    for (unsigned i = 0; i < n; i++) r.push_back(row[i] ? std::string(row[i], lens[i]) : "NULL");
    rows.push_back(std::move(r));
  }
  mysql_free_result(rs);
  return rows;
}

std::string MariaDbClient::value(const std::string &sql) {
  auto rows = query(sql);
  // An empty string can mean no rows, an empty value or a failed query.
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

namespace {

std::string create_database(const MariaDbAddress &address) {
  static std::atomic<int> counter{0};
  // The pid separates test processes sharing the server and the counter the databases within one:
  // kyt_4242_0, then kyt_4242_1.
  const std::string name =
      "kyt_" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1));
  MariaDbClient admin(address);
  admin.exec("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4");
  return name;
}

}  // namespace

// client_ names the database when it connects, so name_, whose initialiser creates it, has to come
// first.
TestDatabase::TestDatabase(const MariaDbAddress &address)
    : address_(address), name_(create_database(address)), client_(address, name_) {}

TestDatabase::~TestDatabase() {
  // Dropped over a connection of its own; client_ closes only after this body. IF EXISTS allows
  // for a test that dropped the database itself.
  MariaDbClient admin(address_);
  admin.exec("DROP DATABASE IF EXISTS `" + name_ + "`");
}

}  // namespace kyt::test
