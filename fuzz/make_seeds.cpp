// Writes the fuzz targets' seed corpora at build time:
//   make_seeds <model corpus> <archive corpus> <sequence corpus> <model file>...
// Each model file (scrambled for the identifier that is its name) is written
// into the archive corpus unscrambled, as the plain zip archive_fuzzer mutates,
// and into the model corpus scrambled for the fuzzers' identifier instead; the
// sequence corpus gets the flat data a project saves (42) and a few odd sizes.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_identifier.h"
#include "ombrix-ai/models/scramble.h"

namespace {

std::vector<char> readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool writeFile(const std::filesystem::path& path, const std::vector<char>& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: make_seeds <model corpus> <archive corpus> <sequence corpus> <model file>...\n");
    return 2;
  }
  const std::filesystem::path models = argv[1];
  const std::filesystem::path archives = argv[2];
  const std::filesystem::path sequences = argv[3];
  for (const auto& folder : {models, archives, sequences}) std::filesystem::create_directories(folder);

  const uint64_t fuzzValue = ombrix::deriveScrambleValue(korvane::fuzz::kFuzzIdentifier);
  for (int i = 4; i < argc; ++i) {
    const std::filesystem::path source = argv[i];
    std::vector<char> bytes = readFile(source);
    const auto size = static_cast<int64_t>(bytes.size());
    ombrix::scrambleBlob(bytes.data(), size, ombrix::deriveScrambleValue(source.stem().string()), 1);
    if (!writeFile(archives / source.filename(), bytes)) return 1;
    ombrix::scrambleBlob(bytes.data(), size, fuzzValue, 0);
    if (!writeFile(models / source.filename(), bytes)) return 1;
  }

  const std::vector<std::pair<const char*, std::vector<char>>> flatData = {
      {"saved-42", {42, 0, 0, 0}},
      {"empty", {}},
      {"short", {42, 0, 0}},
      {"long", {7, 0, 0, 0, 1, 2, 3, 4}},
  };
  for (const auto& [name, bytes] : flatData) {
    if (!writeFile(sequences / name, bytes)) return 1;
  }
  return 0;
}
