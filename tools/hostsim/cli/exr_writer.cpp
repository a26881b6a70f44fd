// OpenEXR encoding into memory (see exr_writer.h).
#include "hostsim/cli/exr_writer.h"

#include <cstring>
#include <new>
#include <string>

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfOutputFile.h>

#include "hostsim/cli/errors.h"

namespace korvane_render {

namespace {

// The file OpenEXR writes, grown as it writes; it seeks back to fill in the line offsets.
class MemoryOutput : public Imf::OStream {
 public:
  MemoryOutput() : Imf::OStream("output") {}
  void write(const char data[], int count) override {
    const size_t n = static_cast<size_t>(count);
    try {
      if (bytes.size() < position_ + n) bytes.resize(position_ + n);
    } catch (const std::bad_alloc&) {
      // OpenEXR writes the line offsets from its destructor and drops any failure there.
      outOfMemory = true;
      throw;
    }
    std::memcpy(bytes.data() + position_, data, n);
    position_ += n;
  }
  uint64_t tellp() override { return position_; }
  void seekp(uint64_t position) override { position_ = static_cast<size_t>(position); }

  std::vector<uint8_t> bytes;
  bool outOfMemory = false;

 private:
  size_t position_ = 0;
};

}  // namespace

std::vector<uint8_t> encodeExr(const cv::Mat& bgra) {
  CV_Assert(bgra.type() == CV_32FC4);
  MemoryOutput stream;
  try {
    Imf::Header header(bgra.cols, bgra.rows);
    header.compression() = Imf::ZIP_COMPRESSION;
    const char* const names[] = {"B", "G", "R", "A"};  // in the picture's channel order
    Imf::FrameBuffer frame;
    for (int c = 0; c < 4; ++c) {
      header.channels().insert(names[c], Imf::Channel(Imf::FLOAT));
      char* first = const_cast<char*>(bgra.ptr<char>(0)) + c * sizeof(float);
      frame.insert(names[c], Imf::Slice(Imf::FLOAT, first, 4 * sizeof(float), bgra.step[0]));
    }
    Imf::OutputFile file(stream, header, 0);  // on this thread
    file.setFrameBuffer(frame);
    file.writePixels(bgra.rows);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw FileError(std::string("cannot make the OpenEXR file: ") + e.what());
  }
  if (stream.outOfMemory) throw std::bad_alloc();
  return std::move(stream.bytes);
}

}  // namespace korvane_render
