// The check of a parsed module's tensors: archives with true CRCs and sizes
// whose pickled tensor records lie (sizes, strides or offsets reaching past the
// storage, a storage claiming more than its record, zero strides standing for
// gigabytes) parse in libtorch and are then refused with "Model file is
// invalid" before anything copies the module; sound modules load, those whose
// tensors are made at load or are expanded views included; and the bounds
// hold over all tensors together.
#include <gtest/gtest.h>
#include <torch/csrc/jit/passes/freeze_module.h>
#include <torch/script.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crafted_zip.h"
#include "memory_model.h"
#include "ombrix-ai/models/model.h"
#include "ombrix-ai/models/tensor_check.h"
#include "support/log_capture.h"

namespace ombrix {
namespace {

using modeltest::saved;
using modeltest::weightedModule;
using modeltest::ZipEntry;
using testsupport::LogCapture;

constexpr const char* invalidText = "Model file is invalid";

// __torch__.Outer holding a submodule whose parameter `weight` is [7, 300]
// float: its record data/0 holds 8400 bytes. With `frozen`, the submodule alone,
// its weight folded into a tensor constant of its code (constants/0, 4 bytes).
std::string nestedArchive(bool frozen) {
  torch::jit::Module inner("__torch__.Inner");
  inner.register_attribute("training", c10::BoolType::get(), true);
  inner.register_parameter("weight", torch::full({7, 300}, 0.5), false);
  inner.define("def forward(self, x):\n  return x * self.weight.sum()\n");
  std::ostringstream bytes;
  if (frozen) {
    inner.eval();
    torch::jit::freeze_module(inner).save(bytes);
    return bytes.str();
  }
  torch::jit::Module outer("__torch__.Outer");
  outer.register_attribute("training", c10::BoolType::get(), true);
  outer.register_module("inner", inner);
  outer.define("def forward(self, x):\n  return self.inner.forward(x)\n");
  outer.save(bytes);
  return bytes.str();
}

// Pickle opcodes: K one unsigned byte, M two, J a signed 32-bit little-endian int.
std::string int32(int32_t value) {
  std::string bytes = "J";
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(static_cast<uint32_t>(value) >> (8 * i));
  return bytes;
}

struct TensorLie {
  const char* label;
  bool frozen;
  const char* pickle;  // the entry whose bytes are patched
  std::string from;    // the bytes as libtorch wrote them
  std::string to;      // what the crafted file holds instead
  const char* reason;  // part of the logged reason; empty: the file is sound
  friend void PrintTo(const TensorLie& lie, std::ostream* out) { *out << lie.label; }
};

class TensorLies : public ::testing::TestWithParam<TensorLie> {};

TEST_P(TensorLies, AreRefusedAfterTheParse) {
  const TensorLie& lie = GetParam();
  std::vector<ZipEntry> entries = modeltest::zipEntries(nestedArchive(lie.frozen));
  bool patched = false;
  for (ZipEntry& entry : entries) {
    const std::string tail = std::string("/") + lie.pickle;
    if (entry.name.size() < tail.size() ||
        entry.name.compare(entry.name.size() - tail.size(), tail.size(), tail) != 0)
      continue;
    const size_t at = entry.data.find(lie.from);
    ASSERT_NE(at, std::string::npos) << lie.label;
    ASSERT_EQ(entry.data.find(lie.from, at + 1), std::string::npos) << lie.label;
    entry.data.replace(at, lie.from.size(), lie.to);
    patched = true;
  }
  ASSERT_TRUE(patched);

  OmbrixModel model(
      std::make_shared<modeltest::MemoryDefinition>("crafted", modeltest::writeZip(entries)));
  LogCapture log;
  if (std::string(lie.reason).empty()) {
    model.load();
    EXPECT_TRUE(model.isLoaded());
    return;
  }
  try {
    model.load();
    FAIL() << lie.label << " loaded";
  } catch (const ::MessageToUserException& error) {
    EXPECT_EQ(std::string(error.message), invalidText);
  }
  EXPECT_TRUE(log.has("finished parsing model..."));
  EXPECT_TRUE(log.has(spdlog::level::err, invalidText));
  EXPECT_EQ(log.countContaining(lie.reason), 1) << lie.label;
  EXPECT_FALSE(log.hasPrefix("setup model"));
  EXPECT_FALSE(model.isLoaded());
  EXPECT_EQ(model.activeModule(), nullptr);
}

// libtorch itself refuses a negative size and turns a negative stride into a
// contiguous one, so neither is among the lies. The pickle of inner.weight reads: storage ('storage', FloatStorage, '0',
// 'cpu', 2100 elements), offset 0, sizes (7, 300), strides (300, 1).
const std::string kNumel = "cpuq\x09M4\x08t";
const std::string kOffset = std::string("q\x0aK\x00(", 5);
const std::string kSizes = "(K\x07M,\x01t";
const std::string kStrides = "(M,\x01K\x01t";

INSTANTIATE_TEST_SUITE_P(
    Records, TensorLies,
    ::testing::Values(
        TensorLie{"sound", false, "data.pkl", kSizes, kSizes, ""},
        TensorLie{"one_row_past_the_storage", false, "data.pkl", kSizes, "(K\x08M,\x01t",
                  "tensor inner.weight reaches past its storage of 8400 bytes"},
        TensorLie{"offset_one_element_past", false, "data.pkl", kOffset, "q\x0aK\x01(",
                  "tensor inner.weight reaches past its storage of 8400 bytes"},
        TensorLie{"storage_claims_more_than_its_record", false, "data.pkl", kNumel,
                  "cpuq\x09" + int32(1 << 20) + "t",
                  "tensor inner.weight's storage claims 4194304 bytes, more than its record"},
        TensorLie{"negative_offset", false, "data.pkl", kOffset, "q\x0a" + int32(-1) + "(",
                  "tensor inner.weight has a negative storage offset"},
        // 32768 x 32768 floats (4 GiB) over four bytes of the file.
        TensorLie{"zero_strides", false, "data.pkl", kSizes + kStrides,
                  "(" + int32(1 << 15) + int32(1 << 15) + "t" + std::string("(K\x00K\x00t", 6),
                  "tensor inner.weight takes the tensors' elements past"},
        // A view of one element as the parameter's 2100: no more than the file holds.
        TensorLie{"zero_strides_within_the_file", false, "data.pkl", kStrides,
                  std::string("(K\x00K\x00t", 6), ""},
        TensorLie{"constant_claims_more_than_its_record", true, "constants.pkl",
                  "cpuq\x04K\x01t", "cpuq\x04" + int32(1 << 20) + "t",
                  "'s storage claims 4194304 bytes, more than its record"}),
    [](const auto& info) { return std::string(info.param.label); });

// Its __setstate__ computes `scaled`, which no record holds.
std::string computedAtLoadArchive() {
  torch::jit::Module module = weightedModule(
      "Computed",
      "def forward(self, x):\n  return x * self.scaled.sum()\n"
      "def __getstate__(self):\n  return (self.weight, self.training)\n"
      "def __setstate__(self, state: Tuple[Tensor, bool]):\n"
      "  self.weight = state[0]\n  self.training = state[1]\n  self.scaled = state[0] * 2.0\n",
      4, "scaled");
  return saved(module);
}

// `views` buffers that each expand one stored float to `elements`.
std::string expandedArchive(int views, int64_t elements) {
  torch::jit::Module module =
      weightedModule("Expanded", "def forward(self, x):\n  return x * self.weight.sum()\n");
  for (int i = 0; i < views; ++i) {
    module.register_buffer("table" + std::to_string(i), torch::ones({1}).expand({elements}));
  }
  return saved(module);
}

// Its __setstate__ keeps a one-float view of a storage of `floats`.
std::string slicedAtLoadArchive(int64_t floats) {
  torch::jit::Module module = weightedModule(
      "Sliced",
      "def forward(self, x):\n  return x * self.part.sum()\n"
      "def __getstate__(self):\n  return (self.weight, self.training)\n"
      "def __setstate__(self, state: Tuple[Tensor, bool]):\n"
      "  self.weight = state[0]\n  self.training = state[1]\n"
      "  self.part = torch.zeros([" + std::to_string(floats) + "])[0:1]\n",
      4, "part");
  return saved(module);
}

struct Parsed {
  torch::jit::Module module;
  std::map<const void*, size_t> reads;
};

// libtorch's parse of `bytes` through the recording reader, as the load runs it.
Parsed parsed(const std::string& bytes) {
  auto reader = std::make_shared<RecordingReadAdapter>(bytes.data(), bytes.size());
  Parsed result{torch::jit::load(reader, torch::Device(torch::kCPU)), {}};
  result.reads = reader->reads();
  return result;
}

struct SoundModule {
  const char* label;
  std::function<std::string()> make;
  friend void PrintTo(const SoundModule& c, std::ostream* out) { *out << c.label; }
};

class SoundModules : public ::testing::TestWithParam<SoundModule> {};

// libtorch loads these, and so does the model service: their tensors are sound
// although not every storage was filled by a record or holds every element.
TEST_P(SoundModules, Load) {
  const std::string bytes = GetParam().make();
  const Parsed module = parsed(bytes);
  const auto fault = findTensorFault(module.module, bytes.size(), module.reads);
  EXPECT_FALSE(fault) << *fault;
  OmbrixModel model(std::make_shared<modeltest::MemoryDefinition>("sound", bytes));
  LogCapture log;
  model.load();
  EXPECT_TRUE(model.isLoaded());
  EXPECT_FALSE(log.has(spdlog::level::err, invalidText));
}

INSTANTIATE_TEST_SUITE_P(
    Modules, SoundModules,
    ::testing::Values(SoundModule{"tensor_computed_by_setstate", computedAtLoadArchive},
                      // 16 MiB of elements over the four bytes of a file of some 2 KB.
                      SoundModule{"expanded_view_buffer", [] { return expandedArchive(1, 4 << 20); }},
                      SoundModule{"view_of_a_storage_made_at_load",
                                  [] { return slicedAtLoadArchive(1 << 16); }}),
    [](const auto& info) { return std::string(info.param.label); });

// An op's storage may take the address of a record buffer freed earlier in the
// load; it is still no record's, and the smaller read once made there is no
// bound of it.
TEST(TensorCheck, AStorageMadeAtLoadIsNoRecordsAtARecordsAddress) {
  const std::string bytes = computedAtLoadArchive();
  Parsed module = parsed(bytes);
  module.reads[module.module.attr("scaled").toTensor().data_ptr()] = 1;
  const auto fault = findTensorFault(module.module, bytes.size(), module.reads);
  EXPECT_FALSE(fault) << *fault;
}

struct TotalCase {
  const char* label;
  std::function<std::string()> make;
  const char* reason;  // part of the reason; empty: within the bound
  friend void PrintTo(const TotalCase& c, std::ostream* out) { *out << c.label; }
};

class TensorTotals : public ::testing::TestWithParam<TotalCase> {};

constexpr uint64_t kLoweredCeiling = 8u << 20;

// The bounds hold over all tensors together: against a ceiling of 8 MiB past
// the file, twelve buffers of 1 MiB each stand for too much, though each alone
// is within it (as 12,000 such tensors of a 205 KB file would stand for 2.5 GB
// under the real ceiling), and a storage made at load counts whole, whatever
// little of it a view uses. Under the real ceiling all of them load.
TEST_P(TensorTotals, AreBounded) {
  const std::string bytes = GetParam().make();
  const Parsed module = parsed(bytes);
  const auto fault = findTensorFault(module.module, bytes.size(), module.reads, kLoweredCeiling);
  if (std::string(GetParam().reason).empty()) {
    EXPECT_FALSE(fault) << *fault;
  } else {
    ASSERT_TRUE(fault);
    EXPECT_NE(fault->find(GetParam().reason), std::string::npos) << *fault;
  }
  EXPECT_FALSE(findTensorFault(module.module, bytes.size(), module.reads));
}

INSTANTIATE_TEST_SUITE_P(
    Totals, TensorTotals,
    ::testing::Values(
        TotalCase{"seven_expanded_views", [] { return expandedArchive(7, 1 << 18); }, ""},
        TotalCase{"twelve_expanded_views", [] { return expandedArchive(12, 1 << 18); },
                  "takes the tensors' elements past"},
        TotalCase{"small_view_of_a_large_storage_made_at_load",
                  [] { return slicedAtLoadArchive(3 << 20); },
                  "'s storage takes the tensors' storages past"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ombrix
