// The MariaDB server of the database tests.
//
// One server serves a whole ctest run: the CTest fixture `kyt_mariadb` (kyt_mariadb_fixture start
// and stop, tests/support/CMakeLists.txt) installs a private data directory under /tmp, starts
// mariadbd on a free loopback port and writes the address to a state file. A test reads it with
// KYT_REQUIRE_MARIADB(), which fails the test under CI=true when the server could not start and
// skips it elsewhere, and takes a database of its own (TestDatabase). Tests that stop or restart
// a server start a private one (MariaDbServer), about three seconds.
//
// Test executables that use the fixture are listed under DATABASE in their kyt_test_dir call.
// Running such a program by hand needs a started fixture:
//   build/test-asan/tests/support/kyt_mariadb_fixture start build/test-asan/mariadb.state
#pragma once

#include <mysql.h>

#include <map>
#include <string>
#include <vector>

namespace kyt::test {

struct MariaDbAddress {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string socket;  // the server's local socket
  std::string user;    // may do everything, over TCP and the socket
  std::string password;
};

// A server process with its own data directory. Not copyable; the destructor stops it and
// removes the directory unless it was detached.
class MariaDbServer {
 public:
  MariaDbServer() = default;
  ~MariaDbServer();
  MariaDbServer(const MariaDbServer &) = delete;
  MariaDbServer &operator=(const MariaDbServer &) = delete;

  // Installs a data directory, starts the server on a free port and creates the user. "" on
  // success, else why not.
  std::string start();
  // Stops the server (orderly shutdown, then SIGKILL after 30 seconds); the directory stays.
  void stop();
  // Starts it again after stop(), on the same port with the same data.
  std::string restart();
  // Leaves the server running when this object goes (the fixture program hands it on).
  void detach() { detached_ = true; }

  const MariaDbAddress &address() const { return address_; }
  int pid() const { return pid_; }
  const std::string &dir() const { return dir_; }

  // Ends a server that a state file names and removes its directory.
  static void stop_detached(int pid, const std::string &dir);

 private:
  std::string launch();

  MariaDbAddress address_;
  std::string dir_;
  int pid_ = -1;
  bool detached_ = false;
};

// A state file of the fixture: "key=value" lines (port, socket, user, password, pid, dir), or one
// "unavailable=<why>" when the server could not start.
std::map<std::string, std::string> mariadb_read_state(const std::string &path);

// The fixture's server, or NULL with the reason in *why.
const MariaDbAddress *mariadb(std::string *why);

bool mariadb_running_in_ci();

// Gives `address` (a const MariaDbAddress *) the fixture's server, or fails the test under
// CI=true and skips it elsewhere.
#define KYT_REQUIRE_MARIADB(address)                                \
  do {                                                              \
    std::string kyt_db_why;                                         \
    address = kyt::test::mariadb(&kyt_db_why);                      \
    if (!address) {                                                 \
      if (kyt::test::mariadb_running_in_ci()) FAIL() << kyt_db_why; \
      GTEST_SKIP() << kyt_db_why;                                   \
    }                                                               \
  } while (0)

// A connection of the test's own, through Connector/C directly (independent of the code under
// test). Failures are reported through error().
class MariaDbClient {
 public:
  // `database` may be empty. Over TCP, or over the socket with `socket` true.
  explicit MariaDbClient(const MariaDbAddress &address, const std::string &database = "",
                         bool socket = false);
  ~MariaDbClient();
  MariaDbClient(const MariaDbClient &) = delete;
  MariaDbClient &operator=(const MariaDbClient &) = delete;

  bool ok() const { return conn_ != nullptr; }
  // Runs a statement; false on failure (error() says why).
  bool exec(const std::string &sql);
  // Runs a query and returns its rows as texts ("NULL" for SQL NULL); empty on failure.
  std::vector<std::vector<std::string>> query(const std::string &sql);
  // The first value of the first row, or "" when none.
  std::string value(const std::string &sql);
  std::string error() const { return error_; }
  MYSQL *handle() { return conn_; }

 private:
  MYSQL *conn_ = nullptr;
  std::string error_;
};

// A database of its own for one test (utf8mb4), dropped when the object goes.
class TestDatabase {
 public:
  explicit TestDatabase(const MariaDbAddress &address);
  ~TestDatabase();
  TestDatabase(const TestDatabase &) = delete;
  TestDatabase &operator=(const TestDatabase &) = delete;

  const std::string &name() const { return name_; }
  // A client connected to this database.
  MariaDbClient &client() { return client_; }

 private:
  const MariaDbAddress &address_;
  std::string name_;
  MariaDbClient client_;
};

}  // namespace kyt::test
