// libFuzzer target: a model file from its scrambled bytes to the model object.
// Each input is written as a model file and loaded through the path a render
// takes: read whole, unscrambled, the archive check, libtorch's parse and the
// evaluation-mode switch. A refused file must end in an exception the
// dispatcher maps; anything else (a crash, a sanitizer report) is a finding.
//
// Run by scripts/fuzz.sh; seeds are the stand-in models, scrambled for
// kFuzzIdentifier by make_seeds.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "fuzz_identifier.h"
#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/models/model.h"

namespace {

std::string gFolder;
std::string gPath;  // the one model file every input is written to

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/korvane-model-fuzz-XXXXXX";
  if (!mkdtemp(folder)) std::abort();
  gFolder = folder;
  gPath = gFolder + "/" + korvane::fuzz::kFuzzIdentifier + ".bin";
  // Thousands of refused files a second: the error lines would only slow the run.
  ombrix::consoleLogger->set_level(spdlog::level::off);
  std::atexit([] {
    std::remove(gPath.c_str());
    rmdir(gFolder.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string identifier = korvane::fuzz::kFuzzIdentifier;
  std::FILE* file = std::fopen(gPath.c_str(), "wb");
  if (!file) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  auto definition = std::make_shared<ombrix::OmbrixModel::ModelDefinitionFromFile>(
      std::wstring(gFolder.begin(), gFolder.end()), identifier + ".bin", "fuzzed",
      /*scrambled=*/true, /*hasHalf=*/true, identifier, int16_t{1}, true, false, true, false,
      false);
  ombrix::OmbrixModel model(definition);
  try {
    model.load();
  } catch (const std::exception&) {  // a refused file, "Model file is invalid" among them
  }
  model.unload();
  return 0;
}
