#include "ombrix-ai/models/tensor_check.h"

#include <torch/csrc/jit/api/function_impl.h>
#include <torch/csrc/jit/ir/ir.h>
#include <torch/script.h>

#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>

namespace ombrix {
namespace {

struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Deeper nesting than any model needs; a pickle can nest without limit, and the
// walk must not run out of stack on one.
constexpr int kMaxDepth = 256;

class Walker {
 public:
  Walker(uint64_t limit, const std::map<const void*, size_t>& reads) : limit(limit), reads(reads) {}

  void value(const c10::IValue& value, const std::string& path, int depth) {
    if (depth > kMaxDepth) throw Fault(path + " nests deeper than " + std::to_string(kMaxDepth));
    if (value.isTensor()) {
      tensor(value.toTensor(), path);
    } else if (value.isObject()) {
      const auto object = value.toObject();
      if (!seen.insert(object.get()).second) return;
      const auto type = object->type();
      const auto& slots = object->slots();
      for (size_t i = 0; i < slots.size(); ++i) {
        const std::string name =
            i < type->numAttributes() ? type->getAttributeName(i) : std::to_string(i);
        this->value(slots[i], path.empty() ? name : path + "." + name, depth + 1);
      }
    } else if (value.isTuple()) {
      const auto& elements = value.toTupleRef().elements();
      for (size_t i = 0; i < elements.size(); ++i)
        this->value(elements[i], path + "[" + std::to_string(i) + "]", depth + 1);
    } else if (value.isList()) {
      size_t i = 0;
      for (const c10::IValue& element : value.toListRef())
        this->value(element, path + "[" + std::to_string(i++) + "]", depth + 1);
    } else if (value.isGenericDict()) {
      for (const auto& entry : value.toGenericDict()) {
        this->value(entry.key(), path + "{key}", depth + 1);
        this->value(entry.value(), path + "{value}", depth + 1);
      }
    }
  }

  void block(const torch::jit::Block* block, const std::string& function) {
    for (const torch::jit::Node* node : block->nodes()) {
      if (node->kind() == c10::prim::Constant && node->hasAttribute(c10::attr::value) &&
          node->kindOf(c10::attr::value) == torch::jit::AttributeKind::t) {
        tensor(node->t(c10::attr::value), "a constant of " + function);
      }
      for (const torch::jit::Block* inner : node->blocks()) this->block(inner, function);
    }
  }

 private:
  void tensor(const at::Tensor& tensor, const std::string& path) {
    if (!tensor.defined()) return;
    // A tensor held in several places is one tensor: its copies share it too.
    if (!seenTensors.insert(tensor.unsafeGetTensorImpl()).second) return;
    const std::string what = "tensor " + path;
    if (tensor.layout() != at::kStrided || !tensor.has_storage()) {
      throw Fault(what + " is not a dense tensor");
    }
    const auto sizes = tensor.sizes();
    const auto strides = tensor.strides();
    const int64_t offset = tensor.storage_offset();
    if (offset < 0) throw Fault(what + " has a negative storage offset");
    bool empty = false;
    for (size_t d = 0; d < sizes.size(); ++d) {
      if (sizes[d] < 0 || strides[d] < 0) throw Fault(what + " has a negative size or stride");
      empty = empty || sizes[d] == 0;
    }
    const uint64_t itemSize = tensor.dtype().itemsize();
    const c10::Storage& storage = tensor.storage();
    const uint64_t storageBytes = storage.nbytes();

    if (!empty) {
      // Zero strides let a few stored bytes stand for any number of elements,
      // and every copy or conversion of the module makes them all: the bound
      // is on all tensors together, or many tensors each within it add up.
      const uint64_t room = limit - elementBytes;
      unsigned __int128 bytes = itemSize;
      for (const int64_t size : sizes) {
        bytes *= static_cast<uint64_t>(size);
        if (bytes > room) {
          throw Fault(what + " takes the tensors' elements past " + std::to_string(limit) +
                      " bytes");
        }
      }
      elementBytes += static_cast<uint64_t>(bytes);
      // Sizes are bounded above, strides by int64: no overflow in 128 bits.
      unsigned __int128 last = static_cast<uint64_t>(offset);
      for (size_t d = 0; d < sizes.size(); ++d)
        last += static_cast<unsigned __int128>(sizes[d] - 1) * static_cast<uint64_t>(strides[d]);
      if ((last + 1) * itemSize > storageBytes) {
        throw Fault(what + " reaches past its storage of " + std::to_string(storageBytes) +
                    " bytes");
      }
    }
    if (storageBytes == 0 || !seenStorages.insert(storage.unsafeGetStorageImpl()).second) return;
    if (storageBytes > limit - storedBytes) {
      throw Fault(what + "'s storage takes the tensors' storages past " + std::to_string(limit) +
                  " bytes");
    }
    storedBytes += storageBytes;
    // The unpickler makes a record's storage around the buffer the record was
    // read into, without an allocator; an op at load (a __setstate__'s) makes
    // its storage with the allocator that fills it, at the size it claims.
    // Only the former has a record to hold it to. The buffer's address tells
    // which read filled it, but not on its own: an op's storage may take the
    // address of a record buffer freed earlier in the load.
    if (storage.allocator() != nullptr) return;
    const auto read = reads.find(storage.data());
    if (read == reads.end() || read->second < storageBytes) {
      throw Fault(what + "'s storage claims " + std::to_string(storageBytes) +
                  " bytes, more than its record holds");
    }
  }

  const uint64_t limit;
  const std::map<const void*, size_t>& reads;
  uint64_t elementBytes = 0;  // what the tensors' elements stand for so far
  uint64_t storedBytes = 0;   // what their distinct storages hold so far
  std::set<const void*> seen;
  std::set<const void*> seenTensors;
  std::set<const void*> seenStorages;
};

}  // namespace

size_t RecordingReadAdapter::read(uint64_t pos, void* buf, size_t n, const char* what) const {
  const size_t count = MemoryReadAdapter64::read(pos, buf, n, what);
  destinations[buf] = count;
  return count;
}

std::optional<std::string> findTensorFault(const torch::jit::Module& module, uint64_t fileSize,
                                           const std::map<const void*, size_t>& reads,
                                           uint64_t beyondFile) {
  try {
    const uint64_t limit = beyondFile > std::numeric_limits<uint64_t>::max() - fileSize
                               ? std::numeric_limits<uint64_t>::max()
                               : fileSize + beyondFile;
    Walker walker(limit, reads);
    walker.value(module._ivalue(), "", 0);
    for (torch::jit::Function* function : module._ivalue()->compilation_unit()->get_functions()) {
      if (!function->isGraphFunction()) continue;
      const auto graph = torch::jit::toGraphFunction(*function).graph();
      walker.block(graph->block(), function->qualname().qualifiedName());
    }
  } catch (const Fault& fault) {
    return std::string(fault.what());
  } catch (const std::exception& error) {
    return std::string("its tensors cannot be checked: ") + error.what();
  }
  return std::nullopt;
}

}  // namespace ombrix
