// Test helper for the archive and tensor checks: takes a saved module's zip
// apart into its entries and writes entries back as a zip of a chosen layout
// (stored or deflated entries, data descriptors, zip64 fields in the local
// headers as a writer to an unseekable stream makes them), with CRC-32s and
// sizes recomputed; an entry too large to hold inflated comes as a deflate
// stream made ahead. The crafted model files are made from these in the tests.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrix::modeltest {

// A deflate stream made ahead, for an entry too large to hold inflated.
struct DeflatedData {
  std::string stream;
  uint64_t size = 0;  // inflated
  uint32_t crc = 0;
};

struct ZipEntry {
  std::string name;
  std::string data;  // uncompressed
  bool deflated = false;
  std::optional<DeflatedData> prepared;  // when set, the entry's data instead of `data`
};

struct ZipLayout {
  bool descriptors = false;  // sizes and CRC after the data (flag bit 3), zero in the header
  bool localZip64 = false;   // zip64 field in each local header, 8-byte descriptor sizes
};

namespace zipdetail {
inline uint64_t get(const std::string& bytes, size_t pos, int width) {
  if (pos + static_cast<size_t>(width) > bytes.size()) throw std::logic_error("zip cut short");
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[pos + static_cast<size_t>(i)]);
  return value;
}
inline void put(std::string& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>(value >> (8 * i));
}
}  // namespace zipdetail

// Raw deflate (no zlib header), as zip entries hold it.
inline std::string deflateRaw(const std::string& data) {
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::logic_error("deflateInit2");
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::logic_error("deflate");
  return out;
}

// `head` followed by `zeros` zero bytes, deflated without holding the zeros: a
// block of zeros after a full flush refers to nothing before it, so one such
// block repeated inflates to its zeros again and again.
inline DeflatedData deflatedWithZeros(const std::string& head, uint64_t zeros) {
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::logic_error("deflateInit2");
  auto flushed = [&stream](const std::string& data, int flush) {
    std::string out(deflateBound(&stream, data.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, flush);
    if (status != (flush == Z_FINISH ? Z_STREAM_END : Z_OK) || stream.avail_in != 0)
      throw std::logic_error("deflate");
    out.resize(out.size() - stream.avail_out);
    return out;
  };
  constexpr uint64_t kBlock = 1u << 20;
  const std::string block(kBlock, '\0');
  DeflatedData result;
  result.stream = flushed(head, Z_FULL_FLUSH);
  const std::string blockStream = flushed(block, Z_FULL_FLUSH);
  const uLong blockCrc = crc32_z(0, reinterpret_cast<const Bytef*>(block.data()), kBlock);
  uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>(head.data()), head.size());
  for (uint64_t i = 0; i < zeros / kBlock; ++i) {
    result.stream += blockStream;
    crc = crc32_combine(crc, blockCrc, static_cast<z_off_t>(kBlock));
  }
  const std::string rest(zeros % kBlock, '\0');
  result.stream += flushed(rest, Z_FINISH);
  deflateEnd(&stream);
  crc = crc32_combine(crc, crc32_z(0, reinterpret_cast<const Bytef*>(rest.data()), rest.size()),
                      static_cast<z_off_t>(rest.size()));
  result.size = head.size() + zeros;
  result.crc = static_cast<uint32_t>(crc);
  return result;
}

inline std::string inflateRaw(const std::string& data, size_t size) {
  std::string out(size, '\0');
  z_stream stream{};
  inflateInit2(&stream, -MAX_WBITS);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&stream, Z_FINISH);
  inflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::logic_error("inflate");
  return out;
}

// The entries of a (non-zip64) archive, in central directory order.
inline std::vector<ZipEntry> zipEntries(const std::string& zip) {
  using zipdetail::get;
  const size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) throw std::logic_error("no end record");
  const uint64_t count = get(zip, end + 10, 2);
  size_t pos = get(zip, end + 16, 4);
  std::vector<ZipEntry> entries;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t method = get(zip, pos + 10, 2);
    const uint64_t compressed = get(zip, pos + 20, 4);
    const uint64_t size = get(zip, pos + 24, 4);
    const uint64_t nameLength = get(zip, pos + 28, 2);
    const uint64_t skip = nameLength + get(zip, pos + 30, 2) + get(zip, pos + 32, 2);
    const uint64_t local = get(zip, pos + 42, 4);
    ZipEntry entry;
    entry.name = zip.substr(pos + 46, nameLength);
    const uint64_t dataStart = local + 30 + get(zip, local + 26, 2) + get(zip, local + 28, 2);
    const std::string stored = zip.substr(dataStart, compressed);
    entry.deflated = method == 8;
    entry.data = entry.deflated ? inflateRaw(stored, size) : stored;
    entries.push_back(std::move(entry));
    pos += 46 + skip;
  }
  return entries;
}

inline uint32_t crcOf(const std::string& data) {
  return static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// A zip of `entries` in `layout`; sizes stay below 4 GiB, so the central
// directory needs no zip64 field.
inline std::string writeZip(const std::vector<ZipEntry>& entries, ZipLayout layout = {}) {
  using zipdetail::put;
  std::string out, directory;
  const uint64_t flags = layout.descriptors ? 0x8 : 0;
  for (const ZipEntry& entry : entries) {
    const std::string stored = entry.prepared ? entry.prepared->stream
                               : entry.deflated ? deflateRaw(entry.data)
                                                : entry.data;
    const uint32_t crc = entry.prepared ? entry.prepared->crc : crcOf(entry.data);
    const uint64_t size = entry.prepared ? entry.prepared->size : entry.data.size();
    const uint64_t method = entry.deflated || entry.prepared ? 8 : 0;
    const uint64_t offset = out.size();
    // A streaming zip64 writer saturates the header's sizes and leaves the zip64
    // field's sizes zero: both are known only after the data.
    const uint64_t headerCrc = layout.descriptors ? 0 : crc;
    const uint64_t headerSize = layout.localZip64   ? 0xffffffffu
                                : layout.descriptors ? 0
                                                     : size;
    const uint64_t headerCompressed = layout.localZip64   ? 0xffffffffu
                                      : layout.descriptors ? 0
                                                           : stored.size();
    out += std::string("PK\x03\x04", 4);
    put(out, layout.localZip64 ? 45 : 20, 2), put(out, flags, 2), put(out, method, 2);
    put(out, 0, 4), put(out, headerCrc, 4), put(out, headerCompressed, 4);
    put(out, headerSize, 4), put(out, entry.name.size(), 2);
    put(out, layout.localZip64 ? 20 : 0, 2);
    out += entry.name;
    if (layout.localZip64) {
      put(out, 1, 2), put(out, 16, 2);
      put(out, layout.descriptors ? 0 : size, 8);
      put(out, layout.descriptors ? 0 : stored.size(), 8);
    }
    out += stored;
    if (layout.descriptors) {
      const int width = layout.localZip64 ? 8 : 4;
      out += std::string("PK\x07\x08", 4);
      put(out, crc, 4), put(out, stored.size(), width), put(out, size, width);
    }
    directory += std::string("PK\x01\x02", 4);
    put(directory, 20, 2), put(directory, 20, 2), put(directory, flags, 2);
    put(directory, method, 2), put(directory, 0, 4), put(directory, crc, 4);
    put(directory, stored.size(), 4), put(directory, size, 4);
    put(directory, entry.name.size(), 2), put(directory, 0, 2), put(directory, 0, 2);
    put(directory, 0, 2), put(directory, 0, 2), put(directory, 0, 4), put(directory, offset, 4);
    directory += entry.name;
  }
  const uint64_t directoryOffset = out.size();
  out += directory + std::string("PK\x05\x06", 4);
  put(out, 0, 2), put(out, 0, 2), put(out, entries.size(), 2), put(out, entries.size(), 2);
  put(out, directory.size(), 4), put(out, directoryOffset, 4), put(out, 0, 2);
  return out;
}

}  // namespace ombrix::modeltest
