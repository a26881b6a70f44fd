/*
 * Formats the step lines through the debug and trace templates of the log front end, and keeps one
 * atomic flag that callers read to choose between a pass of their own and the plain operations.
 * The whole-conversion line set is built from the same start and end functions that a running
 * conversion uses, so both ways give identical text in the same order.
 */
#include "ombrix-ai/foundation/step_log.h"

#include <atomic>

#include "ombrix-ai/foundation/log.h"

namespace ombrix {
namespace {

std::atomic<bool> plainSteps{false};

}  // namespace

void logTypeMove(TensorType target) {
  logDebug("tensor now has format {}", tensorTypeName(target));
}

void logDeviceMove(DeviceType target) { logDebug("tensor is now on {}", deviceName(target)); }

void logOrderStart(TensorOrder from, TensorOrder to, const std::vector<int64_t>& sizes) {
  logTrace("convert order {} to {}", static_cast<int32_t>(from), static_cast<int32_t>(to));
  logTrace("current sizes {}", sizes);
}

void logOrderEnd(const std::vector<int64_t>& sizes) { logTrace("new sizes {}", sizes); }

void logOrderMove(TensorOrder from, TensorOrder to, const std::vector<int64_t>& before,
                  const std::vector<int64_t>& after) {
  if (from == to) return;
  logOrderStart(from, to, before);
  logOrderEnd(after);
}

void logCatPart(const std::string& device, const std::string& elementType) {
  logTrace("cat device {}, type {}", device, elementType);
}

void logColorStart(ColorFormat from, ColorFormat to) {
  logTrace("convert color format {} to {}", colorFormatName(from), colorFormatName(to));
}

void logColorKept() { logDebug("{}", "return original"); }

void logWidthExtension(const std::vector<int64_t>& sizes, int32_t width) {
  logDebug("{} extend with {}", sizes, width);
}

void logWidthRepeat(const std::vector<int64_t>& sizes) { logDebug("{}", sizes); }

// Relaxed order is enough because the flag publishes no other data; a thread may only see a change
// a little late.
bool plainRecordSteps() { return plainSteps.load(std::memory_order_relaxed); }

void setPlainRecordSteps(bool plain) { plainSteps.store(plain, std::memory_order_relaxed); }

}  // namespace ombrix
