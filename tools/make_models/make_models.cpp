// make_models --fixtures <folder> --standins <folder> --bench <folder>
// Writes the test fixture models, the effect's stand-in models and the
// benchmarks' network of realistic cost. Any option may be left out, but not
// all; folders are created when missing.
#include <torch/script.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "standins.h"
#include "ombrix-ai/models/scramble.h"

namespace korvane::standins {

// The module is serialized into memory first, so the bytes can be scrambled in place before any
// reach the disk. The identifier gives both the scramble value and the file name, which keeps the
// two paired.
void saveModel(const torch::jit::Module& module, const std::string& folder,
               const std::string& identifier, bool scrambled) {
  std::ostringstream archive;
  module.save(archive);
  std::string bytes = archive.str();
  if (scrambled)
    ombrix::scrambleBlob(bytes.data(), static_cast<int64_t>(bytes.size()),
                         ombrix::deriveScrambleValue(identifier), 0);
  const std::string path = folder + "/" + identifier + ".bin";
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in an error state in which write() does nothing, so this one
  // test catches both. The folder must already exist, since ofstream does not create it.
  if (!file) throw std::runtime_error("cannot write " + path);
}

torch::jit::Module newModule(const std::string& className) {
  torch::jit::Module module("__torch__." + className);
  module.register_attribute("training", c10::BoolType::get(), true);
  return module;
}

}  // namespace korvane::standins

int main(int argc, char** argv) {
  std::string fixtures;
  std::string standins;
  std::string bench;
  // Options come in pairs with their values: a lone "--bench" gives argc 2, and 1 % 2 is not 0, so
  // parsing is skipped. No arguments at all pass here and are caught by the empty-folder test
  // below.
  bool known = (argc - 1) % 2 == 0;
  // A repeated option overwrites the earlier folder.
  for (int i = 1; known && i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--fixtures") {
      fixtures = argv[i + 1];
    } else if (option == "--standins") {
      standins = argv[i + 1];
    } else if (option == "--bench") {
      bench = argv[i + 1];
    } else {
      known = false;
    }
  }
  if (!known || (fixtures.empty() && standins.empty() && bench.empty())) {
    std::fprintf(stderr,
                 "usage: make_models --fixtures <folder> --standins <folder> --bench <folder>\n");
    return 2;
  }
  // An exception skips the remaining sets, but files already written stay. Exit code 1 means such
  // a failure, 2 wrong usage.
  try {
    if (!fixtures.empty()) {
      std::filesystem::create_directories(fixtures);
      korvane::standins::makeFixtures(fixtures);
    }
    if (!standins.empty()) {
      std::filesystem::create_directories(standins);
      makeDepthStandins(standins);
    }
    if (!bench.empty()) {
      std::filesystem::create_directories(bench);
      makeBenchNetwork(bench);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make_models: %s\n", error.what());
    return 1;
  }
  return 0;
}
