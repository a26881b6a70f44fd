// Identifiers of the test fixture models that make_models writes into the
// fixture folder as <identifier>.bin. Tests register them by these values; all
// are scrambled except kPlainIdentity.
#pragma once

namespace korvane::fixtures {

// forward(x) -> x
inline constexpr const char* kIdentity = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
// forward(x) -> x, stored without scrambling
inline constexpr const char* kPlainIdentity = "00112233445566778899aabbccddeeff";
// forward(x, y) -> x + y
inline constexpr const char* kSum = "1a2b3c4d5e6f70819293a4b5c6d7e8f9";
// forward(x) -> (x, x + 1, x * 2)
inline constexpr const char* kTuple = "2b3c4d5e6f708192a3b4c5d6e7f80910";
// forward(x) -> [x, x * 3]
inline constexpr const char* kList = "3c4d5e6f708192a3b4c5d6e7f8091021";
// forward(x, n: int) -> x + n
inline constexpr const char* kAddInt = "4d5e6f708192a3b4c5d6e7f809102132";
// forward(x) -> (x, x.size()): the shape the model was fed, as a list of ints
inline constexpr const char* kShapeEcho = "5e6f708192a3b4c5d6e7f80910213243";
// forward(x) -> x + torch.rand_like(x)
inline constexpr const char* kRandom = "6f708192a3b4c5d6e7f8091021324354";
// forward(x) -> {"x": x}
inline constexpr const char* kReturnsDict = "708192a3b4c5d6e7f809102132435465";
// forward(x) -> x.device
inline constexpr const char* kReturnsDevice = "8192a3b4c5d6e7f80910213243546576";
// forward(x) -> ((x, x), x)
inline constexpr const char* kNestedTuple = "92a3b4c5d6e7f8091021324354657687";
// only a method "other"; no forward
inline constexpr const char* kNoForward = "a3b4c5d6e7f809102132435465768798";
// fails (a libtorch shape error) on its first call, then forward(x) -> x
inline constexpr const char* kFailsOnce = "b4c5d6e7f8091021324354657687a8b9";
// fails (a libtorch shape error) on every call
inline constexpr const char* kAlwaysFails = "c5d6e7f8091021324354657687a8b9ca";
// forward(x) -> x * weight, weight (0.5) saved in half precision
inline constexpr const char* kStoredHalf = "d6e7f8091021324354657687a8b9cadb";
// forward(x) -> x with every pixel repeated 2 x 2 (twice the height and width)
inline constexpr const char* kUpsample2x = "e7f8091021324354657687a8b9cadbec";
// forward(x) -> x * 0.5 + 0.25 elementwise
inline constexpr const char* kPointwise = "f8091021324354657687a8b9cadbecfd";

}  // namespace korvane::fixtures
