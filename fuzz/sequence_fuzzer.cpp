// libFuzzer target: saved sequence data through Sequence Resetup. Each input is
// the flat data a saved project hands back; the simulated host runs Resetup on
// it through EffectMain and Setdown after it. The effect must answer without a
// host error, keep exactly the four bytes of its data (the saved ones, or the
// default 42 when fewer were saved), and leave no handle open and no rule of
// the host's broken; a violation aborts, so libFuzzer reports it with the input.
//
// Run by scripts/fuzz.sh over seeds written by make_seeds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "hostsim/hostsim.h"

namespace {

std::unique_ptr<hostsim::Host> gHost;

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "sequence fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gHost = std::make_unique<hostsim::Host>(KORVANE_MODULE_PATH, hostsim::Mode::afterEffects);
  if (gHost->globalSetup().code != PF_Err_NONE || gHost->paramsSetup().code != PF_Err_NONE) {
    finding("the effect did not set up");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gHost->setFlatSequenceData(std::vector<uint8_t>(data, data + size));
  if (gHost->sequenceResetup().code != PF_Err_NONE) finding("Sequence Resetup failed");

  if (gHost->sequenceData()) {
    int32_t expected = 42;
    if (size >= sizeof expected) std::memcpy(&expected, data, sizeof expected);
    const std::vector<uint8_t> kept = gHost->sequenceDataBytes();
    if (kept.size() != sizeof expected) finding("the unflat data is not four bytes");
    if (std::memcmp(kept.data(), &expected, sizeof expected) != 0) {
      finding("the unflat data holds another value than the saved one");
    }
  } else if (size > 0) {
    finding("saved data gave no unflat data");
  }

  if (gHost->sequenceSetdown().code != PF_Err_NONE) finding("Sequence Setdown failed");
  gHost->setFlatSequenceData({});  // the host drops the project's copy
  // At most the project's copy stays open (the host keeps no handle for no bytes).
  const hostsim::Ledger ledger = gHost->ledger();
  if (ledger.openHandles > 1 || !ledger.clean(ledger.openHandles)) {
    std::fprintf(stderr, "%s\n", ledger.describe().c_str());
    finding("the effect left something open");
  }
  return 0;
}
