// Stand-ins for the effect's ten models, written beside the plug-in as
// <identifier>.bin, scrambled as their definitions say. Each takes exactly
// what the effect feeds it and returns what the effect uses, keeps the input's
// batch, height and width, and is deterministic.
//
// The depth stand-ins give a plausible relative depth (near is large): lower
// in the picture is nearer, and brighter is nearer, so the demo's output shows
// depth-like structure and never a constant. Each is scaled so that the
// effect's divisor for that model maps it into 0..1.
#include <torch/script.h>

#include <string>

#include "depth_effect/model_identifiers.h"
#include "standins.h"

namespace {

using namespace korvane::models;
using korvane::standins::newModule;
using korvane::standins::saveModel;

// relative(x, ramp, light): x is the frame in 0..1 as [B, 3, H, W]; the result
// is [B, 1, H, W] in 0..1, `ramp` of it from the row (bottom 1) and `light`
// from the brightness.
const std::string kRelativeDepth =
    "def relative(self, x, ramp: float, light: float):\n"
    "  h = x.size(2)\n"
    "  rows = torch.arange(h, dtype=x.dtype, device=x.device) / float(max(h - 1, 1))\n"
    "  brightness = x.mean(1, keepdim=True).clamp(0.0, 1.0)\n"
    "  return (rows.view(1, 1, h, 1) * ramp + brightness * light).clamp(0.0, 1.0)\n";

// A "forward" depth model: fed 2x - 1, returns [B, H, W] in 0..scale.
void saveSignedDepthModel(const std::string& folder, const char* identifier,
                          const std::string& className, double ramp, double scale) {
  torch::jit::Module module = newModule(className);
  module.define(kRelativeDepth);
  module.define("def forward(self, x):\n"
                "  d = self.relative((x + 1.0) * 0.5, " + std::to_string(ramp) + ", " +
                std::to_string(1.0 - ramp) + ")\n"
                "  return d.squeeze(1) * " + std::to_string(scale) + "\n");
  saveModel(module, folder, identifier);
}

// "z o": fed the 0..1 frame through _infer_with_pad_aug, returns a distance
// [B, 1, H, W] in 0..10 (far is large; the effect inverts it).
void saveDistanceModel(const std::string& folder) {
  torch::jit::Module module = newModule("ZoStandIn");
  module.define(kRelativeDepth);
  module.define("def _infer_with_pad_aug(self, x):\n"
                "  return (1.0 - self.relative(x, 0.7, 0.3)) * 10.0\n"
                "def forward(self, x):\n"
                "  return self._infer_with_pad_aug(x)\n");
  saveModel(module, folder, kZoIdentifier);
}

// "hist m": the detail pass (its [B, H, W] or [B, 1, H, W]) mapped onto the
// value range of the base depth [B, 1, h, w]; returns [B, 1, H, W].
void saveHistogramMatch(const std::string& folder) {
  torch::jit::Module module = newModule("HistogramMatchStandIn");
  module.define("def forward(self, depth, detail):\n"
                "  if detail.dim() == 3:\n"
                "    detail = detail.unsqueeze(1)\n"
                "  low = detail.min()\n"
                "  span = (detail.max() - low).clamp_min(1e-6)\n"
                "  return (detail - low) / span * (depth.max() - depth.min()) + depth.min()\n");
  saveModel(module, folder, kHistogramMatchIdentifier);
}

// "g fus": the matched detail [B, 1, H, W] and the base depth [B, 1, h, w];
// returns (base at the detail's size, detail, their fusion).
void saveGuidedFusion(const std::string& folder) {
  torch::jit::Module module = newModule("GuidedFusionStandIn");
  module.define("def forward(self, detail, depth):\n"
                "  size = [detail.size(2), detail.size(3)]\n"
                "  base = torch.upsample_bilinear2d(depth, size, False, None, None)\n"
                "  return (base, detail, (base + detail) * 0.5)\n");
  saveModel(module, folder, kGuidedFusionIdentifier);
}

// The temporal model: four frames [1, 4, 4, H, W] of colour and depth (the
// current frame last); returns their weighted depth [1, 1, 1, H, W], the
// current frame weighing most.
void saveTemporal(const std::string& folder) {
  torch::jit::Module module = newModule("TemporalStandIn");
  module.define("def forward(self, frames):\n"
                "  depth = frames[:, :, 3]\n"
                "  weights = torch.tensor([0.1, 0.2, 0.3, 0.4], dtype=frames.dtype, "
                "device=frames.device)\n"
                "  return (depth * weights.view(1, 4, 1, 1)).sum(1, keepdim=True).unsqueeze(0)\n");
  saveModel(module, folder, kTemporalIdentifier);
}

// "gup4", "gup8", "gup16": the reduced depth [B, 1, h, w], the rgb guide
// [B, 3, H, W] and the interpolated depth [B, 1, H, W]; returns (reduced depth,
// guide brightness, refined depth), the refined depth taking edges from the
// guide.
void saveGuidedUpsampling(const std::string& folder, const char* identifier,
                          const std::string& className, double guideWeight) {
  torch::jit::Module module = newModule(className);
  module.define("def forward(self, low, guide, up):\n"
                "  brightness = guide.mean(1, keepdim=True)\n"
                "  refined = up * " + std::to_string(1.0 - guideWeight) + " + brightness * " +
                std::to_string(guideWeight) + "\n"
                "  return (low, brightness, refined)\n");
  saveModel(module, folder, identifier);
}

}  // namespace

void makeDepthStandins(const std::string& folder) {
  saveSignedDepthModel(folder, kHybIdentifier, "HybStandIn", 0.6, 4500.0);
  saveSignedDepthModel(folder, kLargeIdentifier, "LargeStandIn", 0.5, 70.0);
  saveSignedDepthModel(folder, kDptNvlIdentifier, "DptNvlStandIn", 0.55, 3500.0);
  saveDistanceModel(folder);
  saveHistogramMatch(folder);
  saveGuidedFusion(folder);
  saveTemporal(folder);
  saveGuidedUpsampling(folder, kGup4Identifier, "Gup4StandIn", 0.1);
  saveGuidedUpsampling(folder, kGup8Identifier, "Gup8StandIn", 0.2);
  saveGuidedUpsampling(folder, kGup16Identifier, "Gup16StandIn", 0.3);
}
