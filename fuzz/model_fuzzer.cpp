// libFuzzer target: a model file from its scrambled bytes to the model object,
// through the load path of model_file_load.h. It mutates the bytes as they lie
// on disk, so it also tries files whose length is no whole number of words and
// damage the unscrambling spreads over later bytes; archive_fuzzer mutates the
// archive under the scramble.
//
// Run by scripts/fuzz.sh; seeds are the stand-in models, scrambled for
// kFuzzIdentifier by make_seeds.
#include <cstddef>
#include <cstdint>

#include "model_file_load.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvane::fuzz::prepareModelFile();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvane::fuzz::loadAsModelFile(data, size);
  return 0;
}
