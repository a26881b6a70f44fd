// A network of realistic cost for the benchmarks only: the effect's stand-ins
// cost well under a millisecond, so the module's own work is measured against
// this one instead. It is not one of the effect's models and nothing
// registers it. An encoder-decoder of 3 x 3 convolutions with random weights
// (He-scaled, fixed seed): four stride-2 stages down to 1/16 of the input,
// then three bilinear upsamplings joined with the encoder's outputs, and a
// one-channel output at the input's size. At 384 x 672 it does about 6.6 G
// multiply-adds (13 GFLOPs); the input's sides must be multiples of 16.
#include <ATen/ATen.h>
#include <torch/script.h>

#include <cmath>
#include <string>

#include "standins.h"

namespace {

// (name, output channels, input channels) of every 3 x 3 convolution.
struct Conv {
  const char* name;
  int64_t out;
  int64_t in;
};
constexpr Conv kConvs[] = {
    {"e1", 32, 3},      {"e2", 64, 32},    {"e3", 128, 64},  {"e3b", 128, 128},
    {"e4", 256, 128},   {"e4b", 256, 256}, {"d3", 128, 384}, {"d2", 64, 192},
    {"d1", 16, 96},     {"head", 1, 16},
};

const char* const kForward = R"(
def conv(self, x, w, b, stride: int):
    return torch.relu(torch.conv2d(x, w, b, [stride, stride], [1, 1]))

def up(self, x, like):
    return torch.upsample_bilinear2d(x, [like.size(2), like.size(3)], False)

def forward(self, x):
    e1 = self.conv(x, self.e1_w, self.e1_b, 2)
    e2 = self.conv(e1, self.e2_w, self.e2_b, 2)
    e3 = self.conv(self.conv(e2, self.e3_w, self.e3_b, 2), self.e3b_w, self.e3b_b, 1)
    e4 = self.conv(self.conv(e3, self.e4_w, self.e4_b, 2), self.e4b_w, self.e4b_b, 1)
    d3 = self.conv(torch.cat([self.up(e4, e3), e3], 1), self.d3_w, self.d3_b, 1)
    d2 = self.conv(torch.cat([self.up(d3, e2), e2], 1), self.d2_w, self.d2_b, 1)
    d1 = self.conv(torch.cat([self.up(d2, e1), e1], 1), self.d1_w, self.d1_b, 1)
    out = torch.conv2d(self.up(d1, x), self.head_w, self.head_b, [1, 1], [1, 1])
    return torch.sigmoid(out)
)";

}  // namespace

void makeBenchNetwork(const std::string& folder) {
  at::manual_seed(12);
  torch::jit::Module module = korvane::standins::newModule("BenchNetwork");
  for (const Conv& conv : kConvs) {
    const double scale = std::sqrt(2.0 / static_cast<double>(conv.in * 9));
    module.register_parameter(std::string(conv.name) + "_w",
                              at::randn({conv.out, conv.in, 3, 3}) * scale, false);
    module.register_parameter(std::string(conv.name) + "_b", at::zeros({conv.out}), false);
  }
  module.define(kForward);
  module.eval();
  korvane::standins::saveModel(module, folder, "bench_network", false);
}
