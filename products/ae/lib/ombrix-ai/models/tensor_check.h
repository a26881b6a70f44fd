// Checks a parsed model's tensors against the bytes they came from. Run by
// OmbrixModel::load right after libtorch's parse, before anything copies or
// converts the module. libtorch's unpickler takes a tensor's sizes, strides and
// storage offset, and its storage's byte count, from the pickle as they stand:
// a file with correct checksums can make a parameter reach past its storage, or
// a storage claim more bytes than its record holds, and the first copy of the
// module then reads far past its buffers; zero strides let a tiny file stand
// for a tensor of gigabytes, which every copy or conversion then makes. The
// check walks every tensor the module holds (parameters, buffers, tensor
// attributes, and tensors inside lists, tuples, dicts and objects, through
// every submodule) and every tensor constant of its code.
//
// Not every storage was filled by a record: a module's __setstate__ may
// compute tensors at load, and those storages have no record to be checked
// against. Every tensor is checked for what can crash the host (elements
// outside its storage) and, all together, for what can take gigabytes: what
// their distinct storages hold and what their elements stand for may pass the
// file's own size by a fixed ceiling, no more.
//
// The reader below records where libtorch put each read: a stored record is
// read in one piece straight into the buffer that becomes its tensor's storage,
// so the record's size is known for each such storage. The archive check
// refuses tensor records that are not stored, so every one has such a read.
//
// Stateless apart from the reader's record; used under modelMutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "ombrix-ai/models/model_definition.h"

namespace torch::jit {
struct Module;
}  // namespace torch::jit

namespace ombrix {

// The memory reader that also remembers, for each destination libtorch read
// into, how many bytes the latest read there wrote.
class RecordingReadAdapter : public OmbrixModel::MemoryReadAdapter64 {
 public:
  using MemoryReadAdapter64::MemoryReadAdapter64;

  size_t read(uint64_t pos, void* buf, size_t n, const char* what = "") const override;
  const std::map<const void*, size_t>& reads() const { return destinations; }

 private:
  mutable std::map<const void*, size_t> destinations;
};

// How far the tensors of a module together may pass its file's size, both in
// the bytes of their distinct storages and in the bytes their elements stand
// for. A sound module's tensors lie in its file's records, bar the few that
// its code computes at load and the views (an expanded buffer) that stand for
// more elements than they hold; a crafted one is kept from making a small file
// take more than this, and so, with the copies a load makes, under 1.5 GB.
constexpr uint64_t kTensorBytesBeyondFile = uint64_t{256} << 20;

// Empty when every tensor of `module` is sound: no negative size, stride or
// storage offset; its elements within its storage; a storage made around a
// record no larger than the record read into it (`reads`, from the reader
// above); and, over all tensors, distinct storages' bytes and element bytes
// each within the file's `fileSize` bytes and `beyondFile` more. Otherwise
// what is wrong, for the log.
std::optional<std::string> findTensorFault(const torch::jit::Module& module, uint64_t fileSize,
                                           const std::map<const void*, size_t>& reads,
                                           uint64_t beyondFile = kTensorBytesBeyondFile);

}  // namespace ombrix
