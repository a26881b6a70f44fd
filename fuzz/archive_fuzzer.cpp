// libFuzzer target: a model file from its plain archive to the model object.
// Each input is the zip archive itself; the harness scrambles it for
// kFuzzIdentifier and loads it through the path of model_file_load.h. Mutating
// the plain archive keeps a changed or inserted byte where it was put (in the
// scrambled bytes one inserted byte shifts every later word), and zip.dict
// gives libFuzzer the archive's signatures and libtorch's record names.
//
// Run by scripts/fuzz.sh with -dict=fuzz/zip.dict; seeds are the stand-in
// models unscrambled, written by make_seeds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "model_file_load.h"
#include "ombrix-ai/models/scramble.h"

namespace {

uint64_t gScrambleValue = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvane::fuzz::prepareModelFile();
  gScrambleValue = ombrix::deriveScrambleValue(korvane::fuzz::kFuzzIdentifier);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> scrambled(data, data + size);
  ombrix::scrambleBlob(scrambled.data(), static_cast<int64_t>(size), gScrambleValue, 0);
  korvane::fuzz::loadAsModelFile(scrambled.data(), size);
  return 0;
}
