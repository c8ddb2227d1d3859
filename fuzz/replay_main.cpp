// Runs a fuzz target over every file of its corpus folders, so the corpus replays as an
// ordinary test wherever libFuzzer is not available. Names each file before it runs, so the
// input that breaks a property is the last name printed; then "N passed, 0 failed".
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

int main(int argc, char **argv) {
  std::size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(argv[i]))
      if (entry.is_regular_file()) files.push_back(entry.path());
    for (const auto &path : files) {
      std::printf("%s\n", path.string().c_str());
      std::fflush(stdout);
      std::ifstream in(path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
      ++count;
    }
  }
  if (count == 0) {
    std::puts("0 passed, 1 failed: empty corpus");
    return 1;
  }
  std::printf("%zu passed, 0 failed\n", count);
  return 0;
}
