// External HTTP services and the remote queue store; allocs_per_iter counts the allocations of the
// loop per iteration (allocs.h).
//
//  - EncodeStoreBody: the /qe/store body of a typical submission (submission.h) written into one
//    reused buffer, as qe_service_save writes it; bytes_per_second is body bytes.
//  - DecodeNextReply: a /qe/next reply holding such an entry decoded into a new entry, freed.
//  - Requests/<INSTANCES>: GET requests from 8 threads through one service against nginx on
//    loopback (a private configuration answering "{}"), with the service log written as kytd
//    writes it (every request and result line).
//  - RemoteStoreMessage: one message's three requests in a row (store, next, remove) against
//    nginx answering /qe/next with a stored entry; p50 and p99 of each request in microseconds.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "allocs.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/service.h"
#include "submission.h"

extern char **environ;

namespace {

// A typical submission with its id, as the store keeps it.
QE *entry() {
  QE *qe = qe_create_at(1709640000);
  kyt::bench::fill_submission(qe);
  qe_set_id(qe, 1000000000000042LL, "1000000000000042");
  return qe;
}

// The "qe" object of an entry's store body: what the store hands back.
std::string reply_of(QE *qe) {
  kyt::Vbuf body;
  qe_service_encode(body.get(), "out", qe);
  const std::string b = body.str();
  const size_t from = b.find("{ ", 1);
  return b.substr(from, b.rfind(", \"connector\"") - from);
}

void BM_EncodeStoreBody(benchmark::State &state) {
  dorv_init_options();
  QE *qe = entry();
  kyt::Vbuf body;
  qe_service_encode(body.get(), "out", qe);  // the buffer grows once
  int64_t bytes = 0;
  {
    kyt::bench::CountAllocations count(state);
    for (auto _ : state) {
      vbuf_init(body.get());
      qe_service_encode(body.get(), "out", qe);
      bytes += body.len();
      benchmark::DoNotOptimize(body.data());
    }
  }
  state.SetBytesProcessed(bytes);
  qe_free0(qe);
}
BENCHMARK(BM_EncodeStoreBody);

void BM_DecodeNextReply(benchmark::State &state) {
  dorv_init_options();
  QE *qe = entry();
  const std::string reply = reply_of(qe);
  qe_free0(qe);
  int64_t bytes = 0;
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    QE *back = qe_service_decode(reply.data(), static_cast<int>(reply.size()), "out");
    if (!back) {
      state.SkipWithError("the reply gave no entry");
      break;
    }
    qe_free0(back);
    bytes += static_cast<int64_t>(reply.size());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_DecodeNextReply);

// nginx with a private configuration on a free loopback port, and the services "one" and
// "eight" (INSTANCES 1 and 8) on it; started once for the program.
class Peer {
 public:
  Peer() {
    dir_ = std::filesystem::temp_directory_path() / ("service_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    port_ = free_port();
    dorv_init_options();
    QE *qe = entry();
    std::string reply = reply_of(qe);
    qe_free0(qe);
    std::string quoted;
    for (const char c : reply) quoted += c == '\'' ? std::string("\\'") : std::string(1, c);
    const std::string d = dir_.string();
    std::ofstream(dir_ / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d
        << "/nginx.pid;\nerror_log " << d << "/error.log;\nevents { worker_connections 1024; }\n"
        << "http {\n access_log off;\n client_body_temp_path " << d << "/body;\n proxy_temp_path "
        << d << "/proxy;\n fastcgi_temp_path " << d << "/fcgi;\n uwsgi_temp_path " << d
        << "/uwsgi;\n scgi_temp_path " << d << "/scgi;\n keepalive_requests 100000000;\n"
        << " server {\n  listen 127.0.0.1:" << port_ << ";\n  default_type application/json;\n"
        << "  location /qe/next { return 200 '" << quoted << "'; }\n"
        << "  location / { return 200 '{}'; }\n }\n}\n";
    const std::string conf = d + "/nginx.conf";
    const char *argv[] = {"nginx", "-p", d.c_str(), "-c", conf.c_str(), nullptr};
    if (posix_spawn(&pid_, "/usr/sbin/nginx", nullptr, nullptr, const_cast<char **>(argv),
                    environ) != 0) {
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 500 && !listening(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    setenv("KYTDIR", d.c_str(), 1);
    setenv("KYTLOGDIR", d.c_str(), 1);
    logserver_alloc();
    dynconf3_init();
    std::ofstream(dir_ / "server.cfg")
        << "SERVICE one <\nURL=http://127.0.0.1:" << port_ << "/\nINSTANCES=1\n>\n"
        << "SERVICE eight <\nURL=http://127.0.0.1:" << port_ << "/\nINSTANCES=8\n>\n";
    curl_global_init(CURL_GLOBAL_ALL);
    services_init();
    conf_ = dynconf3_new();
    services_create_all(conf_);
  }
  ~Peer() {
    services_stop_all();
    services_cleanup();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return pid_ > 0 && listening(); }

 private:
  static int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }
  bool listening() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return up;
  }

  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  dynconf3_t *conf_ = nullptr;
};

Peer &peer() {
  static Peer p;
  return p;
}

void BM_Requests(benchmark::State &state) {
  if (!peer().ok()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  service_t *s = service_find(state.range(0) == 1 ? "one" : "eight");
  for (auto _ : state) {
    if (service_perform(s, nullptr, "/ping", nullptr, nullptr, nullptr) != 0) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Requests)->Arg(1)->Arg(8)->Threads(8)->UseRealTime();

double percentile(std::vector<double> &v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_RemoteStoreMessage(benchmark::State &state) {
  if (!peer().ok()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  qe_db_use_service(service_find("eight"));
  QE *qe = entry();
  kyt::Vbuf body;
  std::vector<double> store, next, remove;
  using clock = std::chrono::steady_clock;
  auto micros = [](clock::time_point a, clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
  };
  for (auto _ : state) {
    const auto t0 = clock::now();
    if (qe_service_save(nullptr, qe, body.get()) != 0) {
      state.SkipWithError("store failed");
      break;
    }
    const auto t1 = clock::now();
    kyt::Vbuf reply;
    service_perform(service_find("eight"), nullptr, "/qe/next", nullptr,
                    "{ \"connector\": \"out\" }", reply.get());
    QE *back = qe_service_decode(reply.data(), reply.len(), "out");
    const auto t2 = clock::now();
    if (!back) {
      state.SkipWithError("next gave nothing");
      break;
    }
    qe_service_remove(back);
    qe_free2(back, 0);
    const auto t3 = clock::now();
    store.push_back(micros(t0, t1));
    next.push_back(micros(t1, t2));
    remove.push_back(micros(t2, t3));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["store_p50_us"] = percentile(store, 0.5);
  state.counters["store_p99_us"] = percentile(store, 0.99);
  state.counters["next_p50_us"] = percentile(next, 0.5);
  state.counters["next_p99_us"] = percentile(next, 0.99);
  state.counters["remove_p50_us"] = percentile(remove, 0.5);
  state.counters["remove_p99_us"] = percentile(remove, 0.99);
  qe_free0(qe);
}
BENCHMARK(BM_RemoteStoreMessage)->UseRealTime();

}  // namespace
