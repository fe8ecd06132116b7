// Runs a fuzz target once on every file of its seed corpus, and on the empty
// input, without libFuzzer: the test build's way to keep each target
// compiling and passing its seeds. A failing property aborts, as under
// libFuzzer; a corpus that is missing or empty fails too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> seeds;
  for (const auto& entry : fs::directory_iterator(argv[1], ec)) {
    if (entry.is_regular_file()) seeds.push_back(entry.path());
  }
  if (ec || seeds.empty()) {
    std::fprintf(stderr, "%s: no seeds (%s)\n", argv[1], ec ? ec.message().c_str() : "empty");
    return 1;
  }
  std::sort(seeds.begin(), seeds.end());
  static const uint8_t kNothing = 0;
  LLVMFuzzerTestOneInput(&kNothing, 0);
  for (const fs::path& seed : seeds) {
    std::ifstream in(seed, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "%s: cannot be read\n", seed.c_str());
      return 1;
    }
    std::fprintf(stderr, "%s\n", seed.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::fprintf(stderr, "%zu seeds passed\n", seeds.size());
  return 0;
}
