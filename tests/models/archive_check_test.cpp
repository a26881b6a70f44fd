// The archive check in front of libtorch's reader: every stand-in passes and
// loads, and so do archives whose entries inflate many times over their file
// within the deflated entries' ceiling; truncated, bit-flipped, size-inflated,
// duplicated or overgrown archives fail as a parse does ("Error during model
// parsing.", the check's reason logged before it) without libtorch ever
// reading them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "crafted_zip.h"
#include "memory_model.h"
#include "model_test_support.h"
#include "ombrix-ai/models/archive_check.h"
#include "ombrix-ai/models/scramble.h"
#include "support/log_capture.h"

namespace ombrix {
namespace {

using modeltest::readFile;
using testsupport::LogCapture;
namespace ids = korvane::fixtures;

constexpr const char* parseFailedText = "Error during model parsing.";

// A model file as the loader sees it: unscrambled with its identifier.
std::string unscrambledFile(const std::filesystem::path& path) {
  std::string bytes = readFile(path);
  scrambleBlob(bytes.data(), static_cast<int64_t>(bytes.size()),
               deriveScrambleValue(path.stem().string()), 1);
  return bytes;
}

// Saved anew for each caller, which is then free to damage its own copy. The module is tiny
// because two tests load it once or more for each byte it has.
std::string goodArchive() {
  return modeltest::savedModule("Checked", "def forward(self, x):\n  return x * 2.0 + 1.0\n");
}

enum class Outcome { loaded, refused, other };

// Loads `bytes` as a model; "refused" is the check's refusal on the parse's
// failure path: the check's own reason as an error line, then the parse's
// error line and message, and libtorch never started. "other" is anything else.
Outcome loadOutcome(const std::string& bytes) {
  const auto fault = findArchiveFault(bytes.data(), bytes.size());
  OmbrixModel model(std::make_shared<modeltest::MemoryDefinition>("checked", bytes));
  LogCapture log;
  try {
    model.load();
    return model.isLoaded() && !fault ? Outcome::loaded : Outcome::other;
  } catch (const ::MessageToUserException& error) {
    const std::vector<std::string> lines = log.lines();
    const auto failed = std::find(lines.begin(), lines.end(), parseFailedText);
    if (fault && std::string(error.message) == parseFailedText && failed != lines.end() &&
        failed != lines.begin() && *(failed - 1) == *fault &&
        log.has(spdlog::level::err, *fault) && log.has(spdlog::level::err, parseFailedText) &&
        !log.has("start parsing model...")) {
      return Outcome::refused;
    }
  }
  return Outcome::other;
}

// Overwrites four bytes in the zip format's little-endian order: 0xf0000000 is stored as 00 00 00
// f0. The index is not checked, so pos + 4 must not pass the end of the string.
void putU32(std::string& bytes, size_t pos, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[pos + i] = static_cast<char>(value >> (8 * i));
}
void putU64(std::string& bytes, size_t pos, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[pos + i] = static_cast<char>(value >> (8 * i));
}

// Offset of the n-th (from 0) record with this 4-byte signature.
size_t record(const std::string& bytes, const char* signature, int n = 0) {
  // Searches the raw bytes and does not parse the zip. Each further search starts behind the
  // signature just found, or it would find the same one again. A missing record throws, since
  // callers add field offsets to the result and write there.
  size_t pos = bytes.find(signature, 0, 4);
  for (int i = 0; i < n && pos != std::string::npos; ++i) pos = bytes.find(signature, pos + 4, 4);
  if (pos == std::string::npos) throw std::logic_error("record not in the archive");
  return pos;
}

// Zip record signatures: local file header, central directory entry, data descriptor, end of
// directory, and the zip64 end of directory. None holds a zero byte, so they can also be appended
// as C strings.
const char* kLocal = "PK\x03\x04";
const char* kCentral = "PK\x01\x02";
const char* kDescriptor = "PK\x07\x08";
const char* kEnd = "PK\x05\x06";
const char* kZip64End = "PK\x06\x06";

// A stored, descriptor-less zip of the given files, as other zip writers make them.
std::string storedZip(const std::vector<std::pair<std::string, std::string>>& files) {
  // Local entries go straight into the output while their directory entries gather beside it,
  // because the directory has to follow the last file.
  std::string out, directory;
  auto u16 = [](std::string& s, uint16_t v) { s.append({char(v), char(v >> 8)}); };
  auto u32 = [](std::string& s, uint32_t v) {
    s.append({char(v), char(v >> 8), char(v >> 16), char(v >> 24)});
  };
  for (const auto& [name, data] : files) {
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // Taken before the header is appended, as the directory must point at the signature. In the
    // test below the second file starts at 30 + 11 + 5 = 46: fixed header, name and data of the
    // first.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    out += kLocal;
    // Version 2.0, then flags, method, time and date. Zero flags mean that the sizes stand in this
    // header and no descriptor follows; method 0 means stored, so both sizes are the data's
    // length.
    u16(out, 20), u16(out, 0), u16(out, 0), u16(out, 0), u16(out, 0);
    u32(out, crc), u32(out, data.size()), u32(out, data.size());
    u16(out, name.size()), u16(out, 0);
    out += name + data;
    directory += kCentral;
    u16(directory, 20), u16(directory, 20), u16(directory, 0), u16(directory, 0);
    u16(directory, 0), u16(directory, 0);
    u32(directory, crc), u32(directory, data.size()), u32(directory, data.size());
    u16(directory, name.size()), u16(directory, 0), u16(directory, 0), u16(directory, 0);
    u16(directory, 0), u32(directory, 0), u32(directory, offset);
    directory += name;
  }
  // Must be read before the directory is appended. For the two test files it is 46 + 30 + 7 + 0 =
  // 83.
  const uint32_t directoryOffset = static_cast<uint32_t>(out.size());
  out += directory + kEnd;
  u16(out, 0), u16(out, 0), u16(out, files.size()), u16(out, files.size());
  u32(out, directory.size()), u32(out, directoryOffset), u16(out, 0);
  return out;
}

TEST(ArchiveCheck, EveryStandInAndFixturePassesAndLoads) {
  int checked = 0;
  for (const char* folder : {KORVANE_PLUGIN_DIR, KORVANE_FIXTURE_MODEL_DIR}) {
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
      if (file.path().extension() != ".bin") continue;
      // The fixture folder holds one plain file; every other file is scrambled.
      const std::string bytes = file.path().stem() == ids::kPlainIdentity
                                    ? readFile(file.path())
                                    : unscrambledFile(file.path());
      const auto fault = findArchiveFault(bytes.data(), bytes.size());
      EXPECT_FALSE(fault) << file.path() << ": " << fault.value_or("");
      EXPECT_EQ(loadOutcome(bytes), Outcome::loaded) << file.path();
      ++checked;
    }
  }
  // Without a lower bound, empty folders would let the test pass with nothing checked.
  EXPECT_GE(checked, 20);
}

TEST(ArchiveCheck, AZipOfOtherWritersPassesAndFailsOnlyInParsing) {
  const std::string zip = storedZip({{"a/hello.txt", "hello"}, {"a/empty", ""}});
  // The message after << is evaluated only when the expectation fails, so the optional is
  // dereferenced only when it holds a fault.
  EXPECT_FALSE(findArchiveFault(zip.data(), zip.size())) << *findArchiveFault(zip.data(), zip.size());
  OmbrixModel model(std::make_shared<modeltest::MemoryDefinition>("not a module", zip));
  LogCapture log;
  EXPECT_THROW(model.load(), ::MessageToUserException);
  EXPECT_TRUE(log.has("Error during model parsing."));
}

TEST(ArchiveCheck, EveryTruncationIsRefused) {
  const std::string whole = goodArchive();
  for (size_t length = 0; length < whole.size(); ++length) {
    ASSERT_EQ(loadOutcome(whole.substr(0, length)), Outcome::refused) << "length " << length;
  }
}

// A flipped bit is either caught or lands where no reader looks (a time stamp,
// padding inside an extra field): never anything in between.
TEST(ArchiveCheck, EveryBitFlipIsCaughtOrHarmless) {
  const std::string whole = goodArchive();
  int caught = 0;
  for (size_t i = 0; i < whole.size(); ++i) {
    for (int bit : {static_cast<int>(i % 8), static_cast<int>((i + 5) % 8)}) {
      std::string flipped = whole;
      flipped[i] = static_cast<char>(flipped[i] ^ (1 << bit));
      const Outcome outcome = loadOutcome(flipped);
      ASSERT_NE(outcome, Outcome::other) << "byte " << i << " bit " << bit;
      caught += outcome == Outcome::refused;
    }
  }
  EXPECT_GT(caught, static_cast<int>(whole.size()));
}

// The label becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct SizeLie {
  const char* label;
  std::function<void(std::string&)> edit;
  friend void PrintTo(const SizeLie& lie, std::ostream* out) { *out << lie.label; }
};

class ArchiveSizeLies : public ::testing::TestWithParam<SizeLie> {};

TEST_P(ArchiveSizeLies, AreRefused) {
  std::string bytes = goodArchive();
  GetParam().edit(bytes);
  const auto fault = findArchiveFault(bytes.data(), bytes.size());
  ASSERT_TRUE(fault);
  EXPECT_EQ(loadOutcome(bytes), Outcome::refused) << *fault;
}

// The first entry (data.pkl) is stored, the second (code) deflated; both carry
// data descriptors, as torch::jit::save writes them.
INSTANTIATE_TEST_SUITE_P(
    Fields, ArchiveSizeLies,
    ::testing::Values(
        SizeLie{"stored_size_in_directory_and_descriptor",
                [](std::string& b) {
                  // Bytes 20 and 24 of a directory entry, like bytes 8 and 12 of a descriptor,
                  // hold the packed and unpacked size. All four get the same lie, so the records
                  // still agree with each other, as do the two sizes of a stored file.
                  putU32(b, record(b, kCentral) + 20, 0xf0000000u);
                  putU32(b, record(b, kCentral) + 24, 0xf0000000u);
                  putU32(b, record(b, kDescriptor) + 8, 0xf0000000u);
                  putU32(b, record(b, kDescriptor) + 12, 0xf0000000u);
                }},
        SizeLie{"deflated_size_in_directory_and_descriptor",
                [](std::string& b) {
                  // Only the unpacked size grows, to about 3.6 GiB; the packed size stays true, so
                  // the entry claims an enormous compression ratio.
                  putU32(b, record(b, kCentral, 1) + 24, 0xe8000000u);
                  putU32(b, record(b, kDescriptor, 1) + 12, 0xe8000000u);
                }},
        SizeLie{"deflated_size_within_the_ratio",
                [](std::string& b) {
                  const size_t entry = record(b, kCentral, 1);
                  // One byte too many keeps the ratio believable, and both records tell the same
                  // lie, so neither a ratio limit nor a comparison of the two can reveal it.
                  uint32_t size;
                  std::memcpy(&size, b.data() + entry + 24, 4);
                  putU32(b, entry + 24, size + 1);
                  putU32(b, record(b, kDescriptor, 1) + 12, size + 1);
                }},
        SizeLie{"local_header_offset", [](std::string& b) { putU32(b, record(b, kCentral) + 42, 0x7fffffff); }},
        SizeLie{"directory_size", [](std::string& b) { putU32(b, record(b, kEnd) + 12, 0xfffffff0u); }},
        SizeLie{"directory_offset", [](std::string& b) { putU32(b, record(b, kEnd) + 16, 0xfffffff0u); }},
        SizeLie{"zip64_entry_count",
                [](std::string& b) {
                  // The entry counts for this disk and in total. The 16-bit counts in the ordinary
                  // end record become 0xffff below, the zip64 marker that sends a reader to these
                  // fields.
                  putU64(b, record(b, kZip64End) + 24, uint64_t{1} << 40);
                  putU64(b, record(b, kZip64End) + 32, uint64_t{1} << 40);
                  b[record(b, kEnd) + 8] = b[record(b, kEnd) + 9] = '\xff';
                  b[record(b, kEnd) + 10] = b[record(b, kEnd) + 11] = '\xff';
                }},
        SizeLie{"zip64_directory_size",
                [](std::string& b) {
                  // The 32-bit size is set to its zip64 marker as well, so that the 64-bit lie is
                  // the one that counts.
                  putU64(b, record(b, kZip64End) + 40, uint64_t{1} << 62);
                  putU32(b, record(b, kEnd) + 12, 0xffffffffu);
                }},
        SizeLie{"name_length", [](std::string& b) { b[record(b, kCentral) + 29] = '\x7f'; }},
        SizeLie{"local_extra_length", [](std::string& b) { b[record(b, kLocal) + 29] = '\x7f'; }}),
    [](const auto& info) { return std::string(info.param.label); });

using modeltest::ZipEntry;
using modeltest::ZipLayout;

// A saved module with one parameter, so that its archive holds a tensor record.
std::string weightedArchive() {
  return modeltest::saved(modeltest::weightedModule(
      "Weighted", "def forward(self, x):\n  return x * self.weight.sum()\n", 64));
}

ZipEntry& entryEndingWith(std::vector<ZipEntry>& entries, const std::string& tail) {
  for (ZipEntry& entry : entries) {
    if (entry.name.size() >= tail.size() &&
        entry.name.compare(entry.name.size() - tail.size(), tail.size(), tail) == 0)
      return entry;
  }
  throw std::logic_error("no entry ending with " + tail);
}

std::string folderOf(const std::vector<ZipEntry>& entries) {
  return entries.front().name.substr(0, entries.front().name.find('/'));
}

// What the entries declare together, against the file's own size.
double inflationOf(const std::string& zip) {
  uint64_t inflated = 0;
  for (const modeltest::ZipEntry& entry : modeltest::zipEntries(zip)) inflated += entry.data.size();
  return static_cast<double>(inflated) / static_cast<double>(zip.size());
}

// 20 methods of 40 lines and a 16-byte weight, saved by libtorch: its writer
// deflates the code and debug records and stores the weight, so the entries
// inflate to several times the file.
std::string muchCodeArchive() {
  std::string code = "def forward(self, x):\n  return self.m0(x)\n";
  for (int method = 0; method < 20; ++method) {
    code += "def m" + std::to_string(method) + "(self, x):\n";
    for (int line = 0; line < 39; ++line) {
      code += "  x = x * " + std::to_string(line + 1) + ".5 + self.weight.sum() - " +
              std::to_string(method) + ".0\n";
    }
    code += "  return x\n";
  }
  return modeltest::saved(modeltest::weightedModule("MuchCode", code));
}

struct InflatingCase {
  const char* label;
  std::function<std::string()> make;
  friend void PrintTo(const InflatingCase& c, std::ostream* out) { *out << c.label; }
};

class ArchivesInflatingPastTheirSize : public ::testing::TestWithParam<InflatingCase> {};

// Stored entries count at their own size and only what the deflated ones declare
// together is bounded: a file whose entries inflate many times over passes and loads.
TEST_P(ArchivesInflatingPastTheirSize, PassAndLoad) {
  const std::string zip = GetParam().make();
  ASSERT_GT(inflationOf(zip), 4.0) << zip.size() << " bytes";
  const auto fault = findArchiveFault(zip.data(), zip.size());
  EXPECT_FALSE(fault) << *fault;
  EXPECT_EQ(loadOutcome(zip), Outcome::loaded);
}

INSTANTIATE_TEST_SUITE_P(
    Archives, ArchivesInflatingPastTheirSize,
    ::testing::Values(
        InflatingCase{"much_code_and_small_weights", muchCodeArchive},
        // An entry libtorch never reads, 16 MiB of zeros in some 16 KB.
        InflatingCase{"unread_entry_within_the_ceiling",
                      [] {
                        std::vector<ZipEntry> entries = modeltest::zipEntries(goodArchive());
                        ZipEntry padding;
                        padding.name = folderOf(entries) + "/extra/padding";
                        padding.prepared = modeltest::deflatedWithZeros("head", 16u << 20);
                        entries.insert(entries.end() - 1, padding);
                        return modeltest::writeZip(entries);
                      }}),
    [](const auto& info) { return std::string(info.param.label); });

struct LayoutCase {
  const char* label;
  ZipLayout layout;
  friend void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.label; }
};

class ArchiveLayouts : public ::testing::TestWithParam<LayoutCase> {};

// The same entries in the layouts zip writers use pass the check and load. The
// streaming zip64 form carries 8-byte descriptor sizes that only the local
// header's zip64 field announces.
TEST_P(ArchiveLayouts, PassAndLoad) {
  const std::string zip =
      modeltest::writeZip(modeltest::zipEntries(weightedArchive()), GetParam().layout);
  const auto fault = findArchiveFault(zip.data(), zip.size());
  EXPECT_FALSE(fault) << *fault;
  EXPECT_EQ(loadOutcome(zip), Outcome::loaded);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ArchiveLayouts,
    ::testing::Values(LayoutCase{"sizes_in_headers", {false, false}},
                      LayoutCase{"data_descriptors", {true, false}},
                      LayoutCase{"zip64_local_fields", {false, true}},
                      LayoutCase{"zip64_streamed", {true, true}}),
    [](const auto& info) { return std::string(info.param.label); });

struct CraftedCase {
  const char* label;
  std::function<void(std::vector<ZipEntry>&)> edit;
  const char* reason;  // part of the check's reason
  friend void PrintTo(const CraftedCase& c, std::ostream* out) { *out << c.label; }
};

class CraftedArchives : public ::testing::TestWithParam<CraftedCase> {};

// Each archive is sound zip, with true CRCs and sizes, that libtorch loads.
TEST_P(CraftedArchives, AreRefused) {
  std::vector<ZipEntry> entries = modeltest::zipEntries(weightedArchive());
  GetParam().edit(entries);
  const std::string zip = modeltest::writeZip(entries);
  const auto fault = findArchiveFault(zip.data(), zip.size());
  ASSERT_TRUE(fault);
  EXPECT_NE(fault->find(GetParam().reason), std::string::npos) << *fault;
  EXPECT_EQ(loadOutcome(zip), Outcome::refused) << *fault;
}

// Past what the deflated entries may declare together, each entry well within
// deflate's own ratio.
constexpr uint64_t kPastTheCeiling = (uint64_t{256} << 20) + 1;

INSTANTIATE_TEST_SUITE_P(
    Entries, CraftedArchives,
    ::testing::Values(
        // libtorch reads the first of the two, another reader the last.
        CraftedCase{"duplicate_code",
                    [](std::vector<ZipEntry>& e) {
                      ZipEntry copy = entryEndingWith(e, ".py");
                      const size_t at = copy.data.find("self.weight");
                      ASSERT_NE(at, std::string::npos);
                      copy.data.replace(at, 11, "self.weight * 2.0");
                      e.push_back(copy);
                    },
                    "two entries are named"},
        CraftedCase{"duplicate_tensor_record",
                    [](std::vector<ZipEntry>& e) {
                      ZipEntry copy = entryEndingWith(e, "/data/0");
                      copy.data.assign(copy.data.size(), '\x11');
                      e.insert(e.begin() + 1, copy);
                    },
                    "two entries are named"},
        // A file of some 2 MB whose entry would inflate to 2 GiB.
        CraftedCase{"unread_entry_inflating_far_past_the_file",
                    [](std::vector<ZipEntry>& e) {
                      ZipEntry padding;
                      padding.name = folderOf(e) + "/extra/padding";
                      padding.prepared = modeltest::deflatedWithZeros("", uint64_t{2} << 30);
                      e.insert(e.end() - 1, padding);
                    },
                    "the deflated entries inflate to more than 268435456 bytes"},
        // The unpickler stops at its STOP opcode and never sees the zeros.
        CraftedCase{"pickle_inflating_far_past_the_file",
                    [](std::vector<ZipEntry>& e) {
                      ZipEntry& pickle = entryEndingWith(e, "/data.pkl");
                      pickle.prepared = modeltest::deflatedWithZeros(pickle.data, kPastTheCeiling);
                    },
                    "the deflated entries inflate to more than 268435456 bytes"},
        CraftedCase{"deflated_tensor_record",
                    [](std::vector<ZipEntry>& e) { entryEndingWith(e, "/data/0").deflated = true; },
                    "tensor record that is not stored"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ombrix
