// The CTest fixture kyt_mariadb: `start <state file>` starts the MariaDB server of a test run and
// writes its address to the state file; `stop <state file>` ends it and removes its data.
//
// When the server cannot start, the state file says why, so that the database tests fail under
// CI=true and skip elsewhere; under CI=true the start itself fails as well.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "support/mariadb.h"

namespace {

// A server left behind by an interrupted run.
void stop_previous(const std::string &path) {
  auto state = kyt::test::mariadb_read_state(path);
  if (state.count("pid")) {
    kyt::test::MariaDbServer::stop_detached(std::atoi(state["pid"].c_str()), state["dir"]);
  }
  std::remove(path.c_str());
}

bool write_state(const std::string &path, const std::string &text) {
  const std::string tmp = path + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 || (std::strcmp(argv[1], "start") != 0 && std::strcmp(argv[1], "stop") != 0)) {
    std::fprintf(stderr, "usage: %s start|stop <state file>\n", argv[0]);
    return 2;
  }
  const std::string path = argv[2];
  stop_previous(path);
  if (std::strcmp(argv[1], "stop") == 0) return 0;

  kyt::test::MariaDbServer server;
  const std::string why = server.start();
  if (!why.empty()) {
    std::string line = why;
    for (char &c : line) {
      if (c == '\n') c = ' ';
    }
    write_state(path, "unavailable=" + line + "\n");
    std::fprintf(stderr, "MariaDB server not available: %s\n", why.c_str());
    return kyt::test::mariadb_running_in_ci() ? 1 : 0;
  }
  const auto &a = server.address();
  if (!write_state(path, "port=" + std::to_string(a.port) + "\nsocket=" + a.socket +
                             "\nuser=" + a.user + "\npassword=" + a.password + "\npid=" +
                             std::to_string(server.pid()) + "\ndir=" + server.dir() + "\n")) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  server.detach();
  std::printf("MariaDB server %d on 127.0.0.1:%d, socket %s\n", server.pid(), a.port,
              a.socket.c_str());
  return 0;
}
