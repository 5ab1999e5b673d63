// Runs a fuzz target outside libFuzzer: every file of the directories or files given, then a
// fixed sequence of pseudo-random inputs. A sanitizer report or a crash fails the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

void run_file(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(data.data(), data.size());
}

}  // namespace

int main(int argc, char **argv) {
  int files = 0;
  for (int i = 1; i < argc; i++) {
    const std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      for (const auto &entry : std::filesystem::recursive_directory_iterator(arg)) {
        if (entry.is_regular_file()) {
          run_file(entry.path());
          files++;
        }
      }
    } else if (std::filesystem::exists(arg)) {
      run_file(arg);
      files++;
    }
  }
  std::mt19937 rng(20261214);
  for (int round = 0; round < 20000; round++) {
    std::vector<uint8_t> data(rng() % 256);
    for (uint8_t &b : data) b = static_cast<uint8_t>(rng());
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
  std::printf("replayed %d corpus files and 20000 generated inputs\n", files);
  return 0;
}
