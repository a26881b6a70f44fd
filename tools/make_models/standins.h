// The stand-in model tool's pieces: TorchScript modules made with libtorch
// alone, saved, scrambled by identifier and written as <identifier>.bin.
#pragma once

#include <string>

namespace torch::jit {
struct Module;
}  // namespace torch::jit

namespace korvane::standins {

// Saves `module` as <folder>/<identifier>.bin, scrambled by the identifier
// unless `scrambled` is false. Throws std::runtime_error when it cannot write.
void saveModel(const torch::jit::Module& module, const std::string& folder,
               const std::string& identifier, bool scrambled = true);

// A module of class `className` with the attribute `training` registered, so
// that eval() works on it; methods are added with define().
torch::jit::Module newModule(const std::string& className);

// The test fixtures (fixture_ids.h).
void makeFixtures(const std::string& folder);

}  // namespace korvane::standins

// The effect's depth model stand-ins, written beside the plug-in.
void makeDepthStandins(const std::string& folder);
// The benchmarks' network of realistic cost, written unscrambled as
// <folder>/bench_network.bin; not one of the effect's models.
void makeBenchNetwork(const std::string& folder);
