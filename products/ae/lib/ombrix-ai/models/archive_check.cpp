#include "ombrix-ai/models/archive_check.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>
#include <vector>

namespace ombrix {
namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;

// Sizes of the fixed parts, before any name, extra field or comment. Range checks use them before
// fields are read, and kCentralSize also caps the number of entries.
constexpr uint64_t kEndSize = 22;
constexpr uint64_t kLocatorSize = 20;
constexpr uint64_t kZip64EndFixedSize = 56;
constexpr uint64_t kCentralSize = 46;
constexpr uint64_t kLocalSize = 30;
constexpr uint64_t kMaxCommentSize = 0xffff;

constexpr uint16_t kFlagEncrypted = 0x1;
constexpr uint16_t kFlagDescriptor = 0x8;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kZip64ExtraId = 0x0001;
// All ones in a classic field means that the value may be found in a zip64 record instead.
constexpr uint32_t kSaturated32 = 0xffffffff;
constexpr uint16_t kSaturated16 = 0xffff;

// Deflate cannot expand its input by more than this factor (zlib's figure), so a
// larger declared size is a lie the reader would allocate for.
constexpr uint64_t kMaxDeflateRatio = 1032;
// What the deflated entries together may declare. libtorch's writer stores its
// tensor records and deflates code and debug pickles, so a module of much code
// and small weights inflates to many times its file, and only an absolute bound
// never refuses what it writes; the code and debug records of even a large
// network stay far below this one. The bound keeps a small file, each entry within
// deflate's ratio, from making the reader allocate gigabytes for its records.
// Stored entries need none: they hold their own bytes, which cannot overlap,
// so together they are no larger than the file.
constexpr uint64_t kMaxDeflatedBytes = uint64_t{256} << 20;

// A type of its own, so that findArchiveFault catches archive faults alone; a failed allocation,
// for example, passes through to the caller.
struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what) { throw Fault(what); }

// Little-endian reads that refuse anything outside the file.
class Bytes {
 public:
  Bytes(const unsigned char* data, uint64_t size) : data_(data), size_(size) {}

  uint64_t size() const { return size_; }
  // Does no bounds check: the caller must have bounded the range with endOf or require first.
  const unsigned char* at(uint64_t pos) const { return data_ + pos; }
  // Subtracts instead of adding, since pos + count could wrap for a huge count. With a size of
  // 100, position 98 has room for 2 bytes, so a count of 4 is refused.
  bool has(uint64_t pos, uint64_t count) const { return pos <= size_ && count <= size_ - pos; }
  void require(uint64_t pos, uint64_t count, const char* what) const {
    if (!has(pos, count)) fail(std::string(what) + " reaches past the end of the file");
  }
  uint64_t read(uint64_t pos, int width) const {
    require(pos, static_cast<uint64_t>(width), "a field");
    uint64_t value = 0;
    // Starts at the highest byte, so the result doesn't depend on the host's byte order or on
    // alignment: the bytes 50 4b 03 04 give 0x04034b50.
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | data_[pos + static_cast<uint64_t>(i)];
    return value;
  }
  uint16_t u16(uint64_t pos) const { return static_cast<uint16_t>(read(pos, 2)); }
  uint32_t u32(uint64_t pos) const { return static_cast<uint32_t>(read(pos, 4)); }
  uint64_t u64(uint64_t pos) const { return read(pos, 8); }

 private:
  const unsigned char* data_;
  uint64_t size_;
};

// pos + count, refusing a sum that wraps or passes `limit`.
uint64_t endOf(uint64_t pos, uint64_t count, uint64_t limit, const std::string& what) {
  if (pos > limit || count > limit - pos) fail(what + " reaches past its bound");
  return pos + count;
}

// Where libtorch keeps a tensor's bytes: data/, constants/ (and tensors/ in the
// old format) below the archive's folder.
bool isTensorRecord(const std::string& name) {
  const size_t slash = name.find('/');
  if (slash == std::string::npos) return false;
  for (const char* folder : {"data/", "constants/", "tensors/"}) {
    if (name.compare(slash + 1, std::strlen(folder), folder) == 0) return true;
  }
  return false;
}

// Once readEndRecords returns it, offset + size equals end, and entries is at most size /
// kCentralSize. The later passes use offset as the limit for local records and end as the limit
// for central ones.
struct Directory {
  uint64_t entries = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t end = 0;  // where the end records start: the central directory stops here
};

// A field of the classic end record that says "see the zip64 record" takes the zip64
// value; any other must agree with it, so that no reader can pick a different one.
uint64_t merged(uint64_t classic, uint64_t saturated, bool hasZip64, uint64_t zip64Value,
                const char* what) {
  // Without a zip64 record, an all-ones value is taken literally: 0xffff then means 65535 entries.
  // With one, a classic 0xffff beside a zip64 count of 70000 gives 70000, while 12 beside 13 is a
  // fault.
  if (!hasZip64) return classic;
  if (classic == saturated) return zip64Value;
  if (classic != zip64Value) fail(std::string("end records disagree on the ") + what);
  return classic;
}

Directory readEndRecords(const Bytes& bytes) {
  if (bytes.size() < kEndSize) fail("too short for an archive");
  // The end record sits at the end, after at most a comment; its comment must
  // reach exactly to the end of the file.
  const uint64_t last = bytes.size() - kEndSize;
  const uint64_t first = last > kMaxCommentSize ? last - kMaxCommentSize : 0;
  uint64_t endPos = 0;
  bool found = false;
  // Scans backwards, so the match nearest the end of the file wins. The test runs before the
  // decrement: positions last down to first are visited, and the loop also stops correctly when
  // first is 0.
  for (uint64_t pos = last + 1; pos-- > first;) {
    if (bytes.u32(pos) == kEndSignature && pos + kEndSize + bytes.u16(pos + 20) == bytes.size()) {
      endPos = pos;
      found = true;
      break;
    }
  }
  if (!found) fail("no end of central directory record");

  const uint64_t disk = bytes.u16(endPos + 4);
  const uint64_t directoryDisk = bytes.u16(endPos + 6);
  const uint64_t entriesOnDisk = bytes.u16(endPos + 8);
  const uint64_t entries = bytes.u16(endPos + 10);
  const uint64_t size = bytes.u32(endPos + 12);
  const uint64_t offset = bytes.u32(endPos + 16);

  Directory directory;
  directory.end = endPos;
  bool hasZip64 = false;
  uint64_t z64Disk = 0, z64DirectoryDisk = 0, z64EntriesOnDisk = 0, z64Entries = 0, z64Size = 0,
           z64Offset = 0;
  // The locator has a fixed size and must lie directly before the end record. The size test comes
  // first, because endPos - kLocatorSize would wrap near the start of the file.
  if (endPos >= kLocatorSize && bytes.u32(endPos - kLocatorSize) == kZip64LocatorSignature) {
    const uint64_t locator = endPos - kLocatorSize;
    if (bytes.u32(locator + 4) != 0 || bytes.u32(locator + 16) != 1) fail("a multi-disk archive");
    const uint64_t record = bytes.u64(locator + 8);
    if (record > locator || locator - record < kZip64EndFixedSize) {
      fail("zip64 end record outside the file");
    }
    if (bytes.u32(record) != kZip64EndSignature) fail("no zip64 end record where its locator points");
    // The size field doesn't count its own 8 bytes or the 4 of the signature before it. A record
    // of 56 bytes therefore holds 44 here, and the record must run exactly up to its locator.
    if (bytes.u64(record + 4) != locator - record - 12) fail("zip64 end record of a wrong size");
    hasZip64 = true;
    z64Disk = bytes.u32(record + 16);
    z64DirectoryDisk = bytes.u32(record + 20);
    z64EntriesOnDisk = bytes.u64(record + 24);
    z64Entries = bytes.u64(record + 32);
    z64Size = bytes.u64(record + 40);
    z64Offset = bytes.u64(record + 48);
    // With zip64 the central directory must stop at this record, not at the classic end record
    // behind it.
    directory.end = record;
  }
  const uint64_t diskIn = merged(disk, kSaturated16, hasZip64, z64Disk, "disk number");
  const uint64_t directoryDiskIn =
      merged(directoryDisk, kSaturated16, hasZip64, z64DirectoryDisk, "directory disk");
  const uint64_t entriesOnDiskIn =
      merged(entriesOnDisk, kSaturated16, hasZip64, z64EntriesOnDisk, "entries on this disk");
  directory.entries = merged(entries, kSaturated16, hasZip64, z64Entries, "entry count");
  directory.size = merged(size, kSaturated32, hasZip64, z64Size, "directory size");
  directory.offset = merged(offset, kSaturated32, hasZip64, z64Offset, "directory offset");

  if (diskIn != 0 || directoryDiskIn != 0 || entriesOnDiskIn != directory.entries) {
    fail("a multi-disk archive");
  }
  // Leaves no gap between directory and end records. If the end records start at 1092 and the
  // offset is 1000, the size must be 92. The first test keeps the subtraction from wrapping.
  if (directory.offset > directory.end || directory.size != directory.end - directory.offset) {
    fail("central directory does not end where the end records start");
  }
  // This also bounds the memory that readCentralDirectory reserves: a directory of 92 bytes can
  // declare at most 2 entries.
  if (directory.entries > directory.size / kCentralSize) {
    fail("more entries declared than the central directory can hold");
  }
  return directory;
}

struct Entry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;
  uint64_t localOffset = 0;
  uint64_t dataStart = 0;
  uint64_t recordEnd = 0;  // after the data and its descriptor
};

// Visits the (id, start, length) records of an extra field, which must fill it exactly.
template <typename Visit>
void forEachExtra(const Bytes& bytes, uint64_t start, uint64_t length, Visit&& visit) {
  // The callers have already bounded start + length with endOf, so this sum can't wrap.
  uint64_t pos = start;
  const uint64_t end = start + length;
  while (pos < end) {
    // A record needs 2 bytes of id and 2 of length. A tail of 1 to 3 bytes is a fault, even if it
    // is zero padding.
    if (end - pos < 4) fail("extra field record cut short");
    const uint16_t id = bytes.u16(pos);
    const uint64_t recordLength = bytes.u16(pos + 2);
    if (recordLength > end - pos - 4) fail("extra field record overruns its field");
    visit(id, pos + 4, recordLength);
    pos += 4 + recordLength;
  }
}

// The zip64 record of a central entry holds, in this order, only the fields that
// the fixed header saturated.
void readZip64Extra(const Bytes& bytes, uint64_t start, uint64_t length, Entry& entry,
                    bool sizeSaturated, bool compressedSaturated, bool offsetSaturated,
                    bool diskSaturated) {
  uint64_t pos = start;
  const uint64_t end = start + length;
  auto take = [&](int width) {
    if (end - pos < static_cast<uint64_t>(width)) fail("zip64 extra field cut short");
    const uint64_t value = bytes.read(pos, width);
    pos += static_cast<uint64_t>(width);
    return value;
  };
  if (sizeSaturated) entry.size = take(8);
  if (compressedSaturated) entry.compressedSize = take(8);
  if (offsetSaturated) entry.localOffset = take(8);
  if (diskSaturated && take(4) != 0) fail("entry on another disk");
}

std::vector<Entry> readCentralDirectory(const Bytes& bytes, const Directory& directory) {
  std::vector<Entry> entries;
  entries.reserve(static_cast<size_t>(directory.entries));
  // Readers differ on which of two entries of one name they take (libtorch the
  // first, others the last), so such an archive means different things to them.
  std::set<std::string> names;
  uint64_t deflated = 0;  // what the deflated entries so far declare, capped
  uint64_t pos = directory.offset;
  for (uint64_t i = 0; i < directory.entries; ++i) {
    const std::string where = "central entry " + std::to_string(i);
    endOf(pos, kCentralSize, directory.end, where);
    if (bytes.u32(pos) != kCentralSignature) fail(where + " has no signature");
    Entry entry;
    entry.flags = bytes.u16(pos + 8);
    entry.method = bytes.u16(pos + 10);
    entry.crc = bytes.u32(pos + 16);
    const uint32_t compressed32 = bytes.u32(pos + 20);
    const uint32_t size32 = bytes.u32(pos + 24);
    const uint64_t nameLength = bytes.u16(pos + 28);
    const uint64_t extraLength = bytes.u16(pos + 30);
    const uint64_t commentLength = bytes.u16(pos + 32);
    const uint16_t disk = bytes.u16(pos + 34);
    const uint32_t offset32 = bytes.u32(pos + 42);
    const uint64_t nameStart = pos + kCentralSize;
    const uint64_t extraStart = endOf(nameStart, nameLength, directory.end, where + "'s name");
    const uint64_t next = endOf(extraStart, extraLength + commentLength, directory.end,
                                where + "'s extra field and comment");
    entry.name.assign(reinterpret_cast<const char*>(bytes.at(nameStart)),
                      static_cast<size_t>(nameLength));
    entry.compressedSize = compressed32;
    entry.size = size32;
    entry.localOffset = offset32;
    bool diskChecked = false;
    forEachExtra(bytes, extraStart, extraLength, [&](uint16_t id, uint64_t start, uint64_t length) {
      if (id != kZip64ExtraId) return;
      readZip64Extra(bytes, start, length, entry, size32 == kSaturated32,
                     compressed32 == kSaturated32, offset32 == kSaturated32, disk == kSaturated16);
      diskChecked = disk == kSaturated16;
    });
    if (disk != 0 && !diskChecked) fail(where + " on another disk");
    if (entry.flags & kFlagEncrypted) fail(where + " is encrypted");
    if (entry.method != kMethodStored && entry.method != kMethodDeflate) {
      fail(where + " uses compression method " + std::to_string(entry.method));
    }
    if (entry.compressedSize > bytes.size()) fail(where + " declares more bytes than the file has");
    // libtorch stores every tensor record, and the check of the parsed tensors
    // relies on it: a stored record is read straight into its tensor's storage.
    if (entry.method != kMethodStored && isTensorRecord(entry.name)) {
      fail(where + " (" + entry.name + ") is a tensor record that is not stored");
    }
    if (entry.method == kMethodStored && entry.size != entry.compressedSize) {
      fail(where + " is stored but declares two sizes");
    }
    if (entry.method == kMethodDeflate && entry.size / kMaxDeflateRatio > entry.compressedSize) {
      fail(where + " declares " + std::to_string(entry.size) + " bytes from " +
           std::to_string(entry.compressedSize) + " compressed");
    }
    if (!names.insert(entry.name).second) fail("two entries are named " + entry.name);
    if (entry.method == kMethodDeflate) {
      deflated += std::min(entry.size, kMaxDeflatedBytes + 1);
      if (deflated > kMaxDeflatedBytes) {
        fail("the deflated entries inflate to more than " + std::to_string(kMaxDeflatedBytes) +
             " bytes");
      }
    }
    entries.push_back(std::move(entry));
    pos = next;
  }
  if (pos != directory.end) fail("central directory holds more than its entries");
  return entries;
}

// Matches a local header (and data descriptor) to its central entry and finds its data.
void readLocalRecord(const Bytes& bytes, const Directory& directory, Entry& entry) {
  const std::string where = "local header of " + entry.name;
  const uint64_t pos = entry.localOffset;
  endOf(pos, kLocalSize, directory.offset, where);
  if (bytes.u32(pos) != kLocalSignature) fail(where + " has no signature");
  const uint16_t flags = bytes.u16(pos + 6);
  const uint16_t method = bytes.u16(pos + 8);
  const uint32_t crc = bytes.u32(pos + 14);
  const uint32_t compressed32 = bytes.u32(pos + 18);
  const uint32_t size32 = bytes.u32(pos + 22);
  const uint64_t nameLength = bytes.u16(pos + 26);
  const uint64_t extraLength = bytes.u16(pos + 28);
  if (flags != entry.flags || method != entry.method) fail(where + " disagrees on its flags");
  const uint64_t nameStart = pos + kLocalSize;
  const uint64_t extraStart = endOf(nameStart, nameLength, directory.offset, where + "'s name");
  entry.dataStart = endOf(extraStart, extraLength, directory.offset, where + "'s extra field");
  if (nameLength != entry.name.size() ||
      std::memcmp(bytes.at(nameStart), entry.name.data(), entry.name.size()) != 0) {
    fail(where + " names another file");
  }
  const uint64_t dataEnd =
      endOf(entry.dataStart, entry.compressedSize, directory.offset, where + "'s data");

  uint64_t localSize = size32, localCompressed = compressed32;
  // A zip64 field in the local header makes the data descriptor's sizes 8 bytes
  // wide, whatever the central entry holds (a writer to an unseekable stream
  // cannot know the sizes when it writes the header).
  bool localZip64 = false;
  forEachExtra(bytes, extraStart, extraLength, [&](uint16_t id, uint64_t start, uint64_t length) {
    if (id != kZip64ExtraId) return;
    localZip64 = true;
    // A local zip64 record holds both sizes, uncompressed first.
    if (size32 == kSaturated32 || compressed32 == kSaturated32) {
      if (length < 16) fail(where + "'s zip64 field cut short");
      localSize = bytes.u64(start);
      localCompressed = bytes.u64(start + 8);
    }
  });
  // With a data descriptor the local fields may be zero; any that are set must agree.
  const bool descriptor = (flags & kFlagDescriptor) != 0;
  auto agrees = [&](uint64_t local, uint64_t central) {
    return local == central || (descriptor && local == 0);
  };
  if (!agrees(crc, entry.crc) || !agrees(localSize, entry.size) ||
      !agrees(localCompressed, entry.compressedSize)) {
    fail(where + " disagrees with the central directory");
  }

  entry.recordEnd = dataEnd;
  if (!descriptor) return;
  uint64_t at = dataEnd;
  if (bytes.has(at, 4) && bytes.u32(at) == kDescriptorSignature) at += 4;
  const int width = localZip64 ? 8 : 4;
  const uint64_t descriptorEnd =
      endOf(at, 4 + 2 * static_cast<uint64_t>(width), directory.offset, where + "'s descriptor");
  if (bytes.u32(at) != entry.crc || bytes.read(at + 4, width) != entry.compressedSize ||
      bytes.read(at + 4 + static_cast<uint64_t>(width), width) != entry.size) {
    fail(where + "'s data descriptor disagrees with the central directory");
  }
  entry.recordEnd = descriptorEnd;
}

// Continues a running CRC, so data can be fed in parts. With a null pointer, zlib returns the
// starting value, 0.
uint32_t crcOf(const unsigned char* data, uint64_t count, uint32_t crc) {
  return static_cast<uint32_t>(crc32_z(crc, data, static_cast<z_size_t>(count)));
}

// Releases zlib's state on every way out, including a Fault thrown in mid-stream. Set open only
// after a successful start, as inflateEnd needs an initialised stream.
struct InflateStream {
  z_stream stream{};
  bool open = false;
  ~InflateStream() {
    if (open) inflateEnd(&stream);
  }
};

// Inflates one entry through a small window, never past its declared size, and
// checks that the stream ends exactly at the end of its stored bytes.
void checkDeflated(const Bytes& bytes, const Entry& entry, const std::string& where) {
  InflateStream inflater;
  // Negative window bits select raw deflate: zip entries carry no zlib header or trailer.
  if (inflateInit2(&inflater.stream, -MAX_WBITS) != Z_OK) fail("inflate could not start");
  inflater.open = true;
  z_stream& stream = inflater.stream;

  std::vector<unsigned char> window(64 * 1024);
  const unsigned char* input = bytes.at(entry.dataStart);
  uint64_t inputLeft = entry.compressedSize;
  uint64_t produced = 0;
  uint32_t crc = crcOf(nullptr, 0, 0);
  // avail_in has only 32 bits in zlib, so longer input is handed over in parts of 1 GiB; 2.5 GiB
  // takes three.
  constexpr uint64_t kChunk = 1u << 30;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    if (stream.avail_in == 0 && inputLeft > 0) {
      const uint64_t chunk = std::min(inputLeft, kChunk);
      stream.next_in = const_cast<unsigned char*>(input);
      stream.avail_in = static_cast<uInt>(chunk);
      input += chunk;
      inputLeft -= chunk;
    }
    // The same 64 KiB are overwritten in each round. The output is only counted and summed, so
    // memory use doesn't grow with the declared size.
    stream.next_out = window.data();
    stream.avail_out = static_cast<uInt>(window.size());
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) fail(where + " holds broken deflate data");
    const uint64_t count = window.size() - stream.avail_out;
    // produced never exceeds entry.size, so the subtraction can't wrap. With 100000 bytes declared
    // and a first round of 65536, a second round of more than 34464 stops here.
    if (count > entry.size - produced) fail(where + " inflates past its declared size");
    crc = crcOf(window.data(), count, crc);
    produced += count;
    // With free output space and no input left, a round without output can't be followed by
    // progress. The loop must end here or through an error status from inflate.
    if (status == Z_OK && count == 0 && stream.avail_in == 0 && inputLeft == 0) {
      fail(where + "'s deflate data end early");
    }
  }
  if (stream.avail_in != 0 || inputLeft != 0) fail(where + " has bytes after its deflate data");
  if (produced != entry.size) fail(where + " inflates to another size than declared");
  if (crc != entry.crc) fail(where + " fails its CRC-32");
}

void checkData(const Bytes& bytes, const Entry& entry) {
  const std::string where = "entry " + entry.name;
  if (entry.method == kMethodDeflate) {
    checkDeflated(bytes, entry, where);
    return;
  }
  constexpr uint64_t kChunk = 1u << 30;
  uint32_t crc = crcOf(nullptr, 0, 0);
  // For stored entries both sizes are equal and the data range lies within the file, so at() is in
  // bounds. An empty entry skips the loop and must declare a CRC of 0.
  for (uint64_t done = 0; done < entry.size;) {
    const uint64_t chunk = std::min(entry.size - done, kChunk);
    crc = crcOf(bytes.at(entry.dataStart + done), chunk, crc);
    done += chunk;
  }
  if (crc != entry.crc) fail(where + " fails its CRC-32");
}

}  // namespace

std::optional<std::string> findArchiveFault(const char* data, uint64_t size) {
  try {
    if (data == nullptr && size > 0) fail("no bytes");
    const Bytes bytes(reinterpret_cast<const unsigned char*>(data), size);
    const Directory directory = readEndRecords(bytes);
    std::vector<Entry> entries = readCentralDirectory(bytes, directory);
    for (Entry& entry : entries) readLocalRecord(bytes, directory, entry);

    // Records may not share bytes: otherwise one stored block could stand for many
    // entries and the declared sizes would add up past the file.
    std::vector<const Entry*> order;
    for (const Entry& entry : entries) order.push_back(&entry);
    std::sort(order.begin(), order.end(),
              [](const Entry* a, const Entry* b) { return a->localOffset < b->localOffset; });
    for (size_t i = 1; i < order.size(); ++i) {
      // After sorting, comparing neighbours is enough: a record reaching over several others also
      // overlaps the next one. If one ends at 100, the next may start at 100 but not at 90; gaps
      // are allowed.
      if (order[i]->localOffset < order[i - 1]->recordEnd) {
        fail("entries " + order[i - 1]->name + " and " + order[i]->name + " overlap");
      }
    }
    // Comes last because it reads all the data, and dataStart is valid only after the local pass.
    for (const Entry& entry : entries) checkData(bytes, entry);
  } catch (const Fault& fault) {
    return std::string(fault.what());
  }
  return std::nullopt;
}

}  // namespace ombrix
