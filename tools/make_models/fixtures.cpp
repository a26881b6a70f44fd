// Small TorchScript modules the model service tests load from files: good ones
// of every return kind and bad ones for each failure the service must survive.
#include <torch/script.h>

#include <string>

#include "fixture_ids.h"
#include "standins.h"

namespace korvane::standins {

namespace {

// Compiles the source into a new module on every call, so each fixture can define its own forward.
// It suits only modules without parameters or attributes, since it offers no step between creating
// the module and define().
void saveDefined(const std::string& folder, const char* identifier, const std::string& className,
                 const std::string& source, bool scrambled = true) {
  torch::jit::Module module = newModule(className);
  module.define(source);
  saveModel(module, folder, identifier, scrambled);
}

}  // namespace

void makeFixtures(const std::string& folder) {
  using namespace korvane::fixtures;
  const std::string identity = "def forward(self, x):\n  return x\n";
  saveDefined(folder, kIdentity, "Identity", identity);
  // Shares its source with kIdentity and differs in the last argument, so the pair covers both
  // ways of storing a file.
  saveDefined(folder, kPlainIdentity, "PlainIdentity", identity, false);
  saveDefined(folder, kSum, "Sum", "def forward(self, x, y):\n  return x + y\n");
  saveDefined(folder, kTuple, "Tuple", "def forward(self, x):\n  return (x, x + 1, x * 2)\n");
  saveDefined(folder, kList, "List", "def forward(self, x):\n  return [x, x * 3]\n");
  saveDefined(folder, kAddInt, "AddInt", "def forward(self, x, n: int):\n  return x + n\n");
  saveDefined(folder, kShapeEcho, "ShapeEcho",
              "def forward(self, x):\n  return (x, x.size())\n");
  saveDefined(folder, kRandom, "Random",
              "def forward(self, x):\n  return x + torch.rand_like(x)\n");
  saveDefined(folder, kReturnsDict, "ReturnsDict",
              "def forward(self, x):\n  return {'x': x}\n");
  saveDefined(folder, kReturnsDevice, "ReturnsDevice",
              "def forward(self, x):\n  return x.device\n");
  saveDefined(folder, kNestedTuple, "NestedTuple",
              "def forward(self, x):\n  return ((x, x), x)\n");
  saveDefined(folder, kNoForward, "NoForward", "def other(self, x):\n  return x\n");
  // Sizes 2 and 3 can't be broadcast together, which libtorch finds only when the sum runs: the
  // module compiles and saves, and the error comes from the call.
  saveDefined(folder, kAlwaysFails, "AlwaysFails",
              "def forward(self, x):\n"
              "  return x + (torch.ones(2) + torch.ones(3)).sum()\n");
  // Repeats along dimensions 2 and 3, so the input needs at least four: [1, 3, 4, 5] becomes [1,
  // 3, 8, 10].
  saveDefined(folder, kUpsample2x, "Upsample2x",
              "def forward(self, x):\n  return x.repeat_interleave(2, 2).repeat_interleave(2, 3)\n");
  saveDefined(folder, kPointwise, "Pointwise", "def forward(self, x):\n  return x * 0.5 + 0.25\n");

  {
    torch::jit::Module module = newModule("FailsOnce");
    // Must be registered before define(), because the script compiler has to resolve self.calls.
    // The count is raised before the failing sum, so the second call sees 2 and returns x. It is
    // saved as 0 and kept in the module, so a newly loaded copy fails once again.
    module.register_attribute("calls", c10::IntType::get(), int64_t{0});
    module.define(
        "def forward(self, x):\n"
        "  self.calls = self.calls + 1\n"
        "  if self.calls == 1:\n"
        "    return x + (torch.ones(2) + torch.ones(3)).sum()\n"
        "  return x\n");
    saveModel(module, folder, kFailsOnce);
  }
  {
    torch::jit::Module module = newModule("StoredHalf");
    // Half precision holds 0.5 exactly, so the product shows no rounding from the stored type.
    module.register_parameter("weight", torch::full({1}, 0.5, torch::kHalf), false);
    module.define("def forward(self, x):\n  return x * self.weight\n");
    saveModel(module, folder, kStoredHalf);
  }
}

}  // namespace korvane::standins
