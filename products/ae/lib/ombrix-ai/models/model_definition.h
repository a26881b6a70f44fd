// Reading model files: a file is read whole into one aligned buffer, unscrambled
// in place when its definition says so, and parsed by libtorch through the
// reader over memory declared here. The definition records themselves are
// nested in OmbrixModel (model.h).
//
// Called only from OmbrixModel::load (under modelMutex); keeps no state.
#pragma once

#include <caffe2/serialize/read_adapter_interface.h>

#include <cstdint>
#include <string>

#include "ombrix-ai/models/model.h"

namespace ombrix {

// Reads one file whole. Anything but a readable regular file, or a short read,
// throws after an error log ("file not found", "failed to allocated buffer").
ModelBlob readWholeFile(std::wstring path);

// readWholeFile, then unscrambling when `scrambled`. Any failure is logged and
// rethrown as a textless std::exception.
ModelBlob loadResource(std::wstring path, bool scrambled, std::string identifier);

// libtorch's reader over a blob's bytes. Borrows the bytes: the blob must
// outlive the reader. Reads are cut at the file's end.
class OmbrixModel::MemoryReadAdapter64 : public caffe2::serialize::ReadAdapterInterface {
 public:
  MemoryReadAdapter64(const char* data, uint64_t size) : data(data), byteCount(size) {}

  size_t size() const override { return byteCount; }
  size_t read(uint64_t pos, void* buf, size_t n, const char* what = "") const override;

 private:
  const char* data;
  uint64_t byteCount;
};

}  // namespace ombrix
