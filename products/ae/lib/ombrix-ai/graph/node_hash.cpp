// The content hash of a node: its operation's name and the raw bytes of all its
// arguments, child nodes through their own hashes and models through their model
// hash (through the function the model service installs). No alternative index,
// no length and no separator is fed.
#include <atomic>
#include <exception>
#include <type_traits>

#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/graph/node.h"

namespace ombrix {

namespace {

std::atomic<ModelHashFunction> installedModelHash{nullptr};

// Integers, enumerations and floats as they lie in memory: least significant
// byte first on every platform this builds for.
template <typename T>
void feedValue(T value, OpHash& state) {
  static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>, "raw values only");
  hashBytes(&value, sizeof(value), state);
}

void feedBool(bool value, OpHash& state) {
  const uint8_t byte = value ? 1 : 0;
  hashBytes(&byte, 1, state);
}

// The 56-byte record of one index: integer, boolean (+7), slice start, stop and
// step, tensor handle, kind (+4). Only the fields the index defines are fed;
// padding and the fields of other kinds are zeros, so that two equal index
// lists hash equal. In place of the tensor handle (an address, equal for every
// copy and meaningless across graphs) a tensor index puts its tensor's content
// digest; other indices leave the handle's 8 bytes zero.
void feedTensorIndex(const at::indexing::TensorIndex& index, OpHash& state) {
  using at::indexing::TensorIndexType;
  const TensorIndexType kind = index.is_none()       ? TensorIndexType::None
                               : index.is_ellipsis() ? TensorIndexType::Ellipsis
                               : index.is_integer()  ? TensorIndexType::Integer
                               : index.is_boolean()  ? TensorIndexType::Boolean
                               : index.is_slice()    ? TensorIndexType::Slice
                                                     : TensorIndexType::Tensor;
  uint8_t record[56] = {};
  auto put64 = [&record](size_t offset, int64_t value) {
    for (size_t byte = 0; byte < 8; ++byte) {
      record[offset + byte] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * byte));
    }
  };
  if (index.is_integer()) {
    put64(0, index.integer());
  }
  if (index.is_boolean()) {
    record[8] = index.boolean() ? 1 : 0;
  }
  // Every index carries a slice (a default one unless it is a slice index).
  put64(16, index.slice().start());
  put64(24, index.slice().stop());
  put64(32, index.slice().step());
  if (index.is_tensor()) {
    put64(40, static_cast<int64_t>(indexTensorDigest(index.tensor())));
  }
  const auto kindValue = static_cast<uint32_t>(kind);
  for (size_t byte = 0; byte < 4; ++byte) {
    record[48 + byte] = static_cast<uint8_t>(kindValue >> (8 * byte));
  }
  hashBytes(record, sizeof(record), state);
}

[[noreturn]] void failUnknownType(size_t alternative) {
  logError("{}", static_cast<int32_t>(alternative));
  logError("type not known");
  throw std::exception();
}

OpHash modelHashOf(ModelServer* server, const std::string& name) {
  const ModelHashFunction function = installedModelHash.load();
  if (!function) {
    logError("no model hash installed");
    throw std::exception();
  }
  return function(server, name);
}

}  // namespace

uint64_t indexTensorDigest(const at::Tensor& tensor) {
  if (!tensor.defined()) return 0;
  OpHash content;
  feedValue(static_cast<int32_t>(tensor.scalar_type()), content);
  feedValue(static_cast<int64_t>(tensor.dim()), content);
  for (const int64_t size : tensor.sizes()) feedValue(size, content);
  const at::Tensor dense = tensor.cpu().contiguous();
  hashBytes(dense.data_ptr(), dense.nbytes(), content);
  // The four lanes folded into the handle's 8 bytes, each turned by another
  // amount, so that lanes which change alike do not cancel out.
  uint64_t digest = 0;
  for (unsigned lane = 0; lane < 4; ++lane) {
    const auto value = static_cast<uint64_t>(content.lanes[lane]);
    const unsigned turn = 16 * lane;
    digest ^= turn == 0 ? value : (value << turn) | (value >> (64 - turn));
  }
  return digest;
}

ModelHashFunction installModelHash(ModelHashFunction function) {
  return installedModelHash.exchange(function);
}

void hashCommonArgs(const CommonArgs& args, OpHash& state) {
  feedValue(args.device, state);
  feedBool(args.writeLogs, state);
}

void hashInferenceArgs(const InferenceArgs& args, OpHash& state) {
  feedBool(args.half, state);
  feedValue(args.mode, state);
  feedBool(args.batchSamples, state);
  feedValue(args.sampleCount, state);
  feedValue(args.shrinkInterpolation, state);
  feedBool(args.shrinkBeforePad, state);
  feedValue(args.sliceCount, state);
  feedValue(args.sliceOverlap, state);
  for (bool pad : args.padInput) {
    feedBool(pad, state);
  }
  feedValue(args.jitterPadMode, state);
  feedValue(args.maxExtension, state);
  feedValue(args.outputScaleNum, state);
  feedValue(args.outputScaleDen, state);
  feedValue(args.outputOrder, state);
  feedValue(args.outputFormat, state);
  feedValue(args.seed, state);
  feedBool(args.freeMemoryFirst, state);
}

OpHash NodeOp::hash() {
  if (hashed) {
    return nodeHash;
  }
  OpHash state{};
  hashString(name(), state);

  for (const NodeArgument& argument : arguments) {
    const size_t alternative = argument.index();
    logTrace("hash for type {}", static_cast<int32_t>(alternative));
    switch (alternative) {
      case 0: feedValue(std::get<0>(argument), state); break;
      case 1: feedValue(std::get<1>(argument), state); break;
      case 2: feedValue(std::get<2>(argument).value, state); break;
      case 3: feedValue(std::get<3>(argument).value, state); break;
      case 4: feedValue(std::get<4>(argument), state); break;
      case 5: hashDigest(std::get<5>(argument)->hash(), state); break;
      case 6: feedValue(std::get<6>(argument), state); break;
      case 7: feedValue(std::get<7>(argument), state); break;
      case 8: feedBool(std::get<8>(argument), state); break;
      case 9: feedValue(std::get<9>(argument).value, state); break;
      case 10:
        for (int64_t size : std::get<10>(argument)) {
          feedValue(size, state);
        }
        break;
      case 11: {
        const LAB_NORMS& norms = std::get<11>(argument);
        feedValue(norms.lScale, state);
        feedValue(norms.lOffset, state);
        feedValue(norms.abScale, state);
        break;
      }
      case 12:
        for (const at::indexing::TensorIndex& index : std::get<12>(argument)) {
          feedTensorIndex(index, state);
        }
        break;
      case 13: feedValue(std::get<13>(argument).value, state); break;
      case 14: feedValue(std::get<14>(argument), state); break;
      case 15:
        for (const NodePtr& node : std::get<15>(argument)) {
          hashDigest(node->hash(), state);
        }
        break;
      case 16: feedValue(std::get<16>(argument).value, state); break;
      case 17: failUnknownType(alternative);
      case 18: failUnknownType(alternative);
      case 19: hashInferenceArgs(std::get<19>(argument), state); break;
      case 20: hashCommonArgs(std::get<20>(argument), state); break;
      case 21: {
        // The model's own content hash stands for the model, not its name's characters.
        const std::shared_ptr<ModelServer> server = modelServer();
        if (!server) {
          logError("no model server passed");
          throw std::exception();
        }
        hashDigest(modelHashOf(server.get(), std::get<21>(argument).name), state);
        break;
      }
      case 22: break;
      case 23: feedValue(static_cast<float>(std::get<23>(argument).value), state); break;
      case 24: hashString(std::get<24>(argument), state); break;
      case 25: feedValue(static_cast<uint32_t>(std::get<25>(argument).value), state); break;
      case 26: {
        const UnusedPairArgument& pair = std::get<26>(argument);
        feedValue(pair.second, state);
        feedValue(pair.first, state);
        break;
      }
      case 27: break;
      default: failUnknownType(alternative);
    }
    logTrace("hash now {}", state);
  }

  nodeHash = state;
  hashed = true;
  return nodeHash;
}

}  // namespace ombrix
