// Reading protocol frames and lines through the I/O handle's read-ahead buffer: a batch of 64
// frames (or lines) of about 100 bytes is written on the peer end of a socket pair, then read back
// one by one. Items per second count frames read, the peer's write of each batch included;
// allocs_per_iter counts what one batch allocates.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "allocs.h"
#include "foundation/io.h"
#include "foundation/vbuf.h"

namespace {

constexpr int kBatch = 64;

struct Pair {
  int ours = -1;
  int peer = -1;
  FaxData *fb = fd_create();
  Pair() {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    ours = sv[0];
    peer = sv[1];
    fd_fb_create(fb, ours);
  }
  ~Pair() {
    fd_fb_release(fb);
    fd_free(fb);
    close(peer);
  }
};

std::string batch(char end) {
  std::string one = "0123456789abcdefghijklmnopqrstuvwxyz" + std::string(63, 'x');
  one.push_back(end);
  std::string all;
  for (int i = 0; i < kBatch; i++) all += one;
  return all;
}

void BM_ReadUntilFrames(benchmark::State &state) {
  Pair p;
  const std::string frames = batch('\x03');
  kyt::Vbuf out;
  vbuf_ensure(out.get(), 256);
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    if (write(p.peer, frames.data(), frames.size()) != static_cast<ssize_t>(frames.size())) break;
    deadline_t d;
    deadline_init(10, &d);
    for (int i = 0; i < kBatch; i++)
      benchmark::DoNotOptimize(fd_read_until(p.fb, out.get(), 3, 512, &d));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ReadUntilFrames);

void BM_ReadLines(benchmark::State &state) {
  Pair p;
  const std::string lines = batch('\n');
  char line[512];
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    if (write(p.peer, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) break;
    deadline_t d;
    deadline_init(10, &d);
    for (int i = 0; i < kBatch; i++) benchmark::DoNotOptimize(nread_linet(p.fb, line, 511, &d));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ReadLines);

}  // namespace
