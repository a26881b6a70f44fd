/*
 * Checks which bytes each kind of argument adds to a node's hash. hashOf builds a throwaway
 * HashNode and returns what hash() computes, while expected feeds the name and a hand-written byte
 * string through hashString and hashBytes; append and indexRecord lay out those bytes. Later tests
 * cover child nodes, index lists, the keeping of a computed hash and the argument kinds that make
 * hash() throw. The model test swaps a process-wide hash function, so it must put the previous one
 * back when it ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ombrix-ai/graph/cache.h"
#include "ombrix-ai/graph/node.h"
#include "support/log_capture.h"

namespace ombrix {
namespace {

using testsupport::LogCapture;

// A node whose arguments are set directly, so that any list can be hashed.
class HashNode : public NodeOp {
 public:
  explicit HashNode(std::vector<NodeArgument> args, std::string nodeName = "n") : label(std::move(nodeName)) {
    // The list is a member of the base class, so it cannot go in the initializer list and is moved
    // in here.
    arguments = std::move(args);
  }
  std::string name() override { return label; }
  std::string label;
};

// Each call makes a new node. hash() keeps its first result, so a reused node would answer with
// the hash of its earlier arguments.
OpHash hashOf(std::vector<NodeArgument> args, std::string name = "n") { return HashNode(std::move(args), name).hash(); }

// The hash of the name followed by `bytes`.
OpHash expected(const std::vector<uint8_t>& bytes, std::string name = "n") {
  // Starts from all-zero words, and the name goes in before the bytes; feeding them the other way
  // round would give another state.
  OpHash state{};
  hashString(name, state);
  hashBytes(bytes.data(), bytes.size(), state);
  return state;
}

// Adds the value's object representation in the machine's byte order, so the type of the argument
// decides the width: int32_t{7} adds 4 bytes, int64_t{7} adds 8. On a little-endian machine
// uint32_t 0x55667788 becomes 88 77 66 55.
template <typename T>
void append(std::vector<uint8_t>& bytes, T value) {
  uint8_t raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  bytes.insert(bytes.end(), raw, raw + sizeof(T));
}

// Pins the four words as literals. expected() itself relies on hashString, so a change in the
// string hash could pass unnoticed in the tests that compare against it.
TEST(NodeHash, ANodeWithoutArgumentsHashesItsNameAlone) {
  const OpHash hash = hashOf({}, "abc");
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(hash, (OpHash{{96354, 218978, 343538, 777158}}));
}

// Some rows feed less than the argument holds, or in another order. The pair {1, 2} feeds 2 and
// then 1, the 64-bit value only its low four bytes, and CommonArgs its device as 1, 0, 0, 0
// followed by a single 1, although two of its booleans are set.
TEST(NodeHash, FeedsEachArgumentKindAsItsRawBytes) {
  // The comma fold runs left to right, so the values land in the order they are written.
  auto bytes = [](auto... values) {
    std::vector<uint8_t> out;
    (append(out, values), ...);
    return out;
  };
  const struct {
    const char* what;
    std::vector<NodeArgument> arguments;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"int32", {int32_t{-2}}, bytes(int32_t{-2})},
      {"order", {TensorOrder::bhwc}, bytes(int32_t{1})},
      {"format", {ColorFormat::lab}, bytes(int32_t{5})},
      {"interpolation", {Interpolation::area}, bytes(int32_t{5})},
      {"unused 32-bit values", {Unused32Argument<2>{7}, Unused32Argument<16>{8}}, bytes(int32_t{7}, int32_t{8})},
      {"float", {0.5f}, bytes(0.5f)},
      {"double", {0.5}, bytes(0.5)},
      {"bool", {true, false}, {1, 0}},
      {"sizes", {std::vector<int64_t>{1, -2}}, bytes(int64_t{1}, int64_t{-2})},
      {"empty sizes and empty list", {std::vector<int64_t>{}, NodeList{}}, {}},
      {"lab norms", {LAB_NORMS{1.0, 2.0, 3.0}}, bytes(1.0, 2.0, 3.0)},
      {"byte as float", {UnusedByteArgument{1}}, {0x00, 0x00, 0x80, 0x3F}},
      {"64-bit value: low half only", {Unused64Argument<25>{0x1122334455667788}}, bytes(uint32_t{0x55667788})},
      {"pair: second first", {UnusedPairArgument{1, 2}}, bytes(int32_t{2}, int32_t{1})},
      {"string", {std::string("ab")}, {'a', 'b'}},
      {"common args: device then writeLogs", {CommonArgs{true, true, DeviceType::cuda}}, {1, 0, 0, 0, 1}},
      {"model server and null feed nothing", {std::shared_ptr<ModelServer>(), nullptr}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hashOf(c.arguments), expected(c.bytes)) << c.what;
  }
}

// An int32 zero and 0.0f are both four zero bytes, and {1,2},{3} feeds the same 1, 2, 3 as
// {1},{2,3}. Neither an argument's type and position nor the length of a list separates such
// nodes.
TEST(NodeHash, NoIndexAndNoLengthIsFed) {
  EXPECT_EQ(hashOf({int32_t{0}}), hashOf({0.0f}));
  EXPECT_EQ(hashOf({std::vector<int64_t>{1, 2}, std::vector<int64_t>{3}}),
            hashOf({std::vector<int64_t>{1}, std::vector<int64_t>{2, 3}}));
}

// The fields go in one by one without the struct's padding: a boolean takes one byte (push_back),
// an enum or integer four (append). The whole record here is 62 bytes.
TEST(NodeHash, InferenceArgsFeedEveryFieldInOrder) {
  InferenceArgs args;
  args.padInput[3] = true;
  args.outputOrder = TensorOrder::bchw;
  std::vector<uint8_t> bytes = {0};
  append(bytes, int32_t{0});
  bytes.push_back(1);
  append(bytes, int32_t{1});
  append(bytes, int32_t{2});
  bytes.push_back(0);
  append(bytes, int32_t{1});
  append(bytes, int32_t{0});
  // Ten booleans, one byte each; the padInput[3] set above shows as the single 1 in fourth place.
  for (int i = 0; i < 10; ++i) bytes.push_back(i == 3 ? 1 : 0);
  // Declared int32_t because append takes its width from the type; seven values give 28 bytes.
  for (int32_t value : {1, 32, 1, 1, 0, -1, 0}) append(bytes, value);
  bytes.push_back(0);
  EXPECT_EQ(hashOf({args}), expected(bytes));
}

// Each row changes one field from its default and says whether the hash must move. Nodes that
// differ in deactivatePrerendering alone share a hash.
TEST(NodeHash, EverySettingsFieldButDeactivatePrerenderingCounts) {
  const struct {
    const char* what;
    std::function<void(InferenceArgs&, CommonArgs&)> change;
    bool counts;
  } cases[] = {
      {"half", [](InferenceArgs& a, CommonArgs&) { a.half = true; }, true},
      {"mode", [](InferenceArgs& a, CommonArgs&) { a.mode = InferenceMode::sliced; }, true},
      {"batchSamples", [](InferenceArgs& a, CommonArgs&) { a.batchSamples = false; }, true},
      {"sampleCount", [](InferenceArgs& a, CommonArgs&) { a.sampleCount = 4; }, true},
      {"shrinkInterpolation", [](InferenceArgs& a, CommonArgs&) { a.shrinkInterpolation = Interpolation::area; }, true},
      {"shrinkBeforePad", [](InferenceArgs& a, CommonArgs&) { a.shrinkBeforePad = true; }, true},
      {"sliceCount", [](InferenceArgs& a, CommonArgs&) { a.sliceCount = 3; }, true},
      {"sliceOverlap", [](InferenceArgs& a, CommonArgs&) { a.sliceOverlap = 8; }, true},
      {"padInput[0]", [](InferenceArgs& a, CommonArgs&) { a.padInput[0] = true; }, true},
      {"padInput[9]", [](InferenceArgs& a, CommonArgs&) { a.padInput[9] = true; }, true},
      {"jitterPadMode", [](InferenceArgs& a, CommonArgs&) { a.jitterPadMode = 0; }, true},
      {"maxExtension", [](InferenceArgs& a, CommonArgs&) { a.maxExtension = 16; }, true},
      {"outputScaleNum", [](InferenceArgs& a, CommonArgs&) { a.outputScaleNum = 2; }, true},
      {"outputScaleDen", [](InferenceArgs& a, CommonArgs&) { a.outputScaleDen = 2; }, true},
      {"outputOrder", [](InferenceArgs& a, CommonArgs&) { a.outputOrder = TensorOrder::bchw; }, true},
      {"outputFormat", [](InferenceArgs& a, CommonArgs&) { a.outputFormat = ColorFormat::rgb; }, true},
      {"seed", [](InferenceArgs& a, CommonArgs&) { a.seed = 1; }, true},
      {"freeMemoryFirst", [](InferenceArgs& a, CommonArgs&) { a.freeMemoryFirst = true; }, true},
      {"device", [](InferenceArgs&, CommonArgs& c) { c.device = DeviceType::cuda; }, true},
      {"writeLogs", [](InferenceArgs&, CommonArgs& c) { c.writeLogs = true; }, true},
      {"deactivatePrerendering", [](InferenceArgs&, CommonArgs& c) { c.deactivatePrerendering = true; }, false},
  };
  const OpHash baseline = hashOf({InferenceArgs{}, CommonArgs{}});
  for (const auto& c : cases) {
    // Fresh defaults for each row, so that only the row's own field differs from the baseline. A
    // new row that counts must therefore set something other than the default.
    InferenceArgs inference;
    CommonArgs common;
    c.change(inference, common);
    // One comparison serves both directions: a counted field must change the hash, an uncounted
    // one must leave it equal.
    EXPECT_EQ(hashOf({inference, common}) != baseline, c.counts) << c.what;
  }
}

TEST(NodeHash, ChildrenCountThroughTheirHashesNotTheirIdentity) {
  // Returns a separate object on each call, so equal values give nodes that are equal in content
  // but not in address.
  auto leaf = [](int32_t value) { return std::make_shared<HashNode>(std::vector<NodeArgument>{value}, "leaf"); };
  const NodePtr a = leaf(1);
  const NodePtr b = leaf(1);
  const NodePtr c = leaf(2);
  EXPECT_EQ(hashOf({a, 0.5}), hashOf({b, 0.5}));
  EXPECT_NE(hashOf({a, 0.5}), hashOf({c, 0.5}));
  EXPECT_EQ(hashOf({NodeList{a, c}}), hashOf({NodeList{b, c}}));
  EXPECT_NE(hashOf({NodeList{a, c}}), hashOf({NodeList{c, a}}));
  // The parent feeds its own name, then the child's finished digest through hashDigest; the
  // child's arguments are not fed again.
  OpHash digest{};
  hashString("n", digest);
  hashDigest(a->hash(), digest);
  EXPECT_EQ(hashOf({a}), digest);
  EXPECT_TRUE(a->hashed);
}

TEST(NodeHash, EqualIndexListsHashEqual) {
  using namespace at::indexing;
  // Builds the whole list anew each time with six kinds of index. Only the slice's stop varies, so
  // 5 against 6 tests that one field.
  auto list = [](int64_t stop) {
    return TensorIndexList{Slice(), Slice(1, stop, 2), TensorIndex(3), TensorIndex(true), TensorIndex(None), TensorIndex(Ellipsis)};
  };
  EXPECT_EQ(hashOf({list(5)}), hashOf({list(5)}));
  EXPECT_NE(hashOf({list(5)}), hashOf({list(6)}));
  // Integer 0 and None leave the same zero in the integer field, so only the kind at the end of
  // the record tells them apart.
  EXPECT_NE(hashOf({TensorIndexList{TensorIndex(0)}}), hashOf({TensorIndexList{TensorIndex(None)}}));
  EXPECT_NE(hashOf({TensorIndexList{TensorIndex(true)}}), hashOf({TensorIndexList{TensorIndex(false)}}));
}

// The record an index other than a boolean or a slice feeds: its integer, the
// boolean and padding, the default slice, `handle` in the handle's place, then
// its kind and padding.
std::vector<uint8_t> indexRecord(int64_t integer, const std::vector<uint8_t>& handle, int32_t kind) {
  // Adds up to 56 bytes: 8 for the integer, 8 for the boolean and its padding, 24 for the slice, 8
  // for the handle, 4 for the kind and 4 of padding. The handle argument must have exactly 8
  // bytes.
  std::vector<uint8_t> bytes;
  append(bytes, integer);
  bytes.insert(bytes.end(), 8, 0);
  // The explicit int64_t matters: a plain 0 would add only four bytes and shift all that follows.
  append(bytes, int64_t{0});
  append(bytes, at::indexing::INDEX_MAX);
  append(bytes, int64_t{1});
  bytes.insert(bytes.end(), handle.begin(), handle.end());
  append(bytes, kind);
  append(bytes, int32_t{0});
  return bytes;
}

// An index tensor counts by its content (element type, dimension count, sizes,
// bytes), not by which tensor object it is.
TEST(NodeHash, IndexTensorsHashByTheirContent) {
  using at::indexing::Slice;
  using at::indexing::TensorIndex;
  auto list = [](at::Tensor tensor) {
    return TensorIndexList{Slice(), TensorIndex(std::move(tensor))};
  };
  const at::Tensor rows = at::tensor({0, 2}, at::kLong);
  EXPECT_EQ(hashOf({list(rows)}), hashOf({list(at::tensor({0, 2}, at::kLong))}));
  // A strided view into another storage, with the same elements.
  EXPECT_EQ(hashOf({list(rows)}), hashOf({list(at::tensor({5, 0, 7, 2}, at::kLong).slice(0, 1, 4, 2))}));
  // From here one property changes at a time: an element, then the element type, then the shape
  // with the same elements.
  EXPECT_NE(hashOf({list(rows)}), hashOf({list(at::tensor({0, 3}, at::kLong))}));
  EXPECT_NE(hashOf({list(rows)}), hashOf({list(at::tensor({0, 2}, at::kInt))}));
  EXPECT_NE(hashOf({list(rows)}), hashOf({list(rows.reshape({2, 1}))}));
  // Sixteen zero bytes either way: the dimension count tells them apart.
  EXPECT_NE(hashOf({list(at::zeros({2, 4}, at::kByte))}), hashOf({list(at::zeros({2}, at::kLong))}));
  // Builds the mask from 64-bit integers and then converts it to booleans. The two masks compared
  // have the same type, size and number of set elements, so only the order of their bytes differs.
  const auto mask = [](std::vector<int64_t> bits) { return at::tensor(bits).to(at::kBool); };
  EXPECT_NE(hashOf({list(mask({1, 0}))}), hashOf({list(mask({0, 1}))}));
}

// A tensor index keeps the 56-byte record too: its content digest's 8 bytes lie
// in the handle's place.
TEST(NodeHash, AnIndexTensorsDigestStandsInPlaceOfItsHandle) {
  const at::Tensor mask = at::tensor({1, 0, 1}).to(at::kBool);
  const uint64_t digest = indexTensorDigest(mask);
  // Views the digest as its eight bytes in memory order, the form in which the record holds it.
  const auto* raw = reinterpret_cast<const uint8_t*>(&digest);
  const std::vector<uint8_t> bytes = indexRecord(
      0, {raw, raw + sizeof(digest)}, static_cast<int32_t>(at::indexing::TensorIndexType::Tensor));
  ASSERT_EQ(bytes.size(), 56u);
  EXPECT_EQ(hashOf({TensorIndexList{at::indexing::TensorIndex(mask)}}), expected(bytes));
}

TEST(NodeHash, AnIndexFeedsItsFiftySixByteRecord) {
  // The integer 4 fills the first eight bytes; the handle's place stays zero because no tensor is
  // involved.
  const std::vector<uint8_t> bytes = indexRecord(4, std::vector<uint8_t>(8, 0), 2);  // kind: integer
  ASSERT_EQ(bytes.size(), 56u);
  EXPECT_EQ(hashOf({TensorIndexList{at::indexing::TensorIndex(4)}}), expected(bytes));
}

// A node's arguments must be final before its first hash(): the change from 1 to 2 afterwards is
// not noticed.
TEST(NodeHash, IsComputedOnceAndKept) {
  HashNode node({int32_t{1}});
  const OpHash first = node.hash();
  node.arguments = {int32_t{2}};
  EXPECT_EQ(node.hash(), first);
  EXPECT_EQ(node.nodeHash, first);
}

// The second row uses the same template as the hashable 64-bit value with number 25, so the number
// decides whether it can be hashed. In the first row the tensor follows an int32 that can be
// hashed, and the node still must not count as hashed.
TEST(NodeHash, TensorsAndSixtyFourBitValuesCannotBeHashed) {
  const struct {
    std::vector<NodeArgument> arguments;
    std::string index;
  } cases[] = {{{int32_t{1}, at::Tensor()}, "17"}, {{Unused64Argument<18>{1}}, "18"}};
  for (const auto& c : cases) {
    HashNode node(c.arguments);
    // A new capture for each row, so that lines from the row before cannot satisfy the checks.
    LogCapture log;
    EXPECT_THROW(node.hash(), std::exception) << c.index;
    EXPECT_FALSE(node.hashed);
    EXPECT_TRUE(log.has("hash for type " + c.index));
    EXPECT_TRUE(log.has(c.index));
    EXPECT_TRUE(log.has("type not known"));
  }
}

// A model argument feeds the digest of the function the model service installs,
// and nothing of the name; here a stand-in gives each name a digest of its own.
TEST(NodeHash, AModelArgumentFeedsTheInstalledModelHash) {
  // Static, so that the lambda below can write to it without capturing anything.
  static ModelServer* asked = nullptr;
  const ModelHashFunction standIn = [](ModelServer* server, const std::string& name) {
    asked = server;
    OpHash digest{};
    hashString("model " + name, digest);
    return digest;
  };
  // Installing returns the function that was there before, which is kept for the last line of the
  // test.
  const ModelHashFunction previous = installModelHash(standIn);
  // The graph never looks inside a registry: any pointer stands for one here.
  const auto token = std::make_shared<int>(0);
  // The aliasing constructor shares ownership of the int but points at it as a ModelServer. The
  // int is what gets deleted in the end, and no ModelServer is ever built or destroyed.
  const std::shared_ptr<ModelServer> server(token, reinterpret_cast<ModelServer*>(token.get()));
  OpHash model{};
  hashString("model m", model);
  OpHash digest{};
  hashString("n", digest);
  hashDigest(model, digest);
  EXPECT_EQ(hashOf({ModelIdent("m"), server}), digest);
  EXPECT_EQ(asked, server.get());

  // Null means that no function is installed. A new node is needed below, since one that was
  // already hashed would return its kept result without asking.
  installModelHash(nullptr);
  LogCapture log;
  HashNode unserved({ModelIdent("m"), server});
  EXPECT_THROW(unserved.hash(), std::exception);
  EXPECT_FALSE(unserved.hashed);
  EXPECT_TRUE(log.has("no model hash installed"));
  installModelHash(previous);
}

}  // namespace
}  // namespace ombrix
