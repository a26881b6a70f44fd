// Faults and the ledger of the simulated host: the injected failures every callback consults
// first, the call counts, the violations of the API's rules the host noticed, the ledger of
// what the effect holds now, which the tests check after every command, and the clock of the
// time spent inside the host's callbacks, and what failed inside them.
#include <algorithm>
#include <chrono>
#include <sstream>

#include "hostsim/host_impl.h"

namespace hostsim {

namespace {

// Both counters are per thread, so renders running at once on different threads do not mix their
// times. Nothing here resets the total: the time for a span of work is the difference of two
// readings taken on the same thread.
thread_local int64_t tCallbackNanoseconds = 0;
thread_local int tCallbackDepth = 0;

int64_t now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Notes stay with the thread whose callback failed, so takeHostFailures has to run on that same
// thread to find them.
thread_local std::vector<std::string> tHostFailures;

}  // namespace

int64_t callbackNanoseconds() { return tCallbackNanoseconds; }

void noteHostFailure(const char* text) noexcept {
  // Building or storing the note may throw for lack of memory, and an exception leaving a noexcept
  // function would end the process.
  try {
    // One render may meet the same failure in several callbacks (a frame hashed, then fetched).
    const std::string note = text ? text : "";
    if (std::find(tHostFailures.begin(), tHostFailures.end(), note) == tHostFailures.end())
      tHostFailures.push_back(note);
  } catch (...) {
    // No room even for the note: the refusal itself still reaches the module.
  }
}

std::vector<std::string> takeHostFailures() noexcept {
  // The swap leaves the thread's list empty, so a later render on this thread does not report
  // these notes again.
  std::vector<std::string> taken;
  taken.swap(tHostFailures);
  return taken;
}

CallbackTimer::CallbackTimer() {
  // Only the outermost timer on a thread reads the clock. A callback of 30 ns that spends 10 ns in
  // a nested one adds 30 to the total, not 40.
  if (tCallbackDepth++ == 0) start_ = now();
}

CallbackTimer::~CallbackTimer() {
  if (--tCallbackDepth == 0) tCallbackNanoseconds += now() - start_;
}

// Counts the call, then returns true when it must be refused; code is written only in that case.
// With nth 3 and count 2, skip starts at 2: calls one and two use it up and pass, three and four
// fail, and five passes because count is 0.
bool Host::Impl::fault(Callback callback, PF_Err* code) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto i = static_cast<size_t>(callback);
  ++callCounts[i];
  Fault& f = faults[i];
  if (f.count <= 0) return false;
  if (f.skip > 0) {
    --f.skip;
    return false;
  }
  --f.count;
  *code = f.code;
  return true;
}

// Takes the mutex itself, so a caller must not already hold it.
void Host::Impl::violation(std::string text) {
  std::lock_guard<std::mutex> lock(mutex);
  violations.push_back(std::move(text));
}

const char* callbackName(Callback callback) {
  // The order must follow the Callback enum. The assertion below catches a missing or extra name,
  // but not two that are swapped.
  static const char* const names[] = {
      "add_param", "checkout_param", "checkin_param", "abort", "progress", "copy",
      "get_platform_data", "ansi strcpy", "ansi sprintf", "acquire_suite", "host_new_handle",
      "host_lock_handle", "PF_UpdateParamUI", "PF_GetCurrentState", "PF_GetPixelFormat",
      "GetGPUWorldData", "checkout_layer", "checkout_layer_pixels", "checkin_layer_pixels",
      "checkout_output", "AEGP_GetEffectLayer", "AEGP_GetNewEffectForEffect",
      "AEGP_GetLayerInPoint", "AEGP_GetLayerDuration", "AEGP_GetNewEffectStreamByIndex",
      "AEGP_SetDynamicStreamFlag", "AEGP_DisposeStream", "AEGP_DisposeEffect"};
  static_assert(sizeof names / sizeof names[0] == static_cast<size_t>(Callback::count),
                "one name per callback");
  const auto i = static_cast<size_t>(callback);
  return i < static_cast<size_t>(Callback::count) ? names[i] : "unknown";
}

bool Ledger::clean(int expectedHandles) const {
  // The handle count must match exactly: with expectedHandles 1, holding none is not clean either.
  return openHandles == expectedHandles && lockedHandles == 0 && checkedOutParams == 0 &&
         checkedOutLayerPixels == 0 && openAegpRefs == 0 && acquiredSuites == 0 &&
         violations.empty();
}

std::string Ledger::describe() const {
  std::ostringstream text;
  text << "open handles " << openHandles << ", locked " << lockedHandles
       << ", checked-out parameters " << checkedOutParams << ", checked-out layer pixels "
       << checkedOutLayerPixels << ", AEGP references " << openAegpRefs << ", acquired suites "
       << acquiredSuites;
  for (const std::string& v : violations) text << "; " << v;
  return text.str();
}

void Host::failCallback(Callback callback, PF_Err code, int nth, int count) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Each callback has one fault slot, so a new fault replaces the earlier one, and nth counts from
  // this call on. An nth below 1 acts as 1; a count of 0 or less disarms the slot.
  Fault& f = impl_->faults[static_cast<size_t>(callback)];
  f.skip = std::max(0, nth - 1);
  f.count = count;
  f.code = code;
}

void Host::removeSuite(const std::string& name) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->removedSuites.insert(name);
}

void Host::clearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Call counts and recorded violations are kept.
  impl_->faults = {};
  impl_->removedSuites.clear();
}

int Host::callCount(Callback callback) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->callCounts[static_cast<size_t>(callback)];
}

std::vector<std::string> Host::shownMessages() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->messages;
}

Ledger Host::ledger() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Ledger ledger;
  for (const auto& entry : impl_->handles) {
    if (entry.first == impl_->projectFlatData) continue;  // the host's own
    ++ledger.openHandles;
    if (entry.second->locks > 0) ++ledger.lockedHandles;
  }
  ledger.checkedOutParams = static_cast<int>(impl_->paramCheckouts.size());
  ledger.checkedOutLayerPixels = impl_->layerPixelsOut;
  ledger.openAegpRefs = static_cast<int>(impl_->aegpEffects.size() + impl_->aegpStreams.size());
  for (const auto& entry : impl_->acquiredSuites) ledger.acquiredSuites += entry.second;
  ledger.violations = impl_->violations;
  return ledger;
}

}  // namespace hostsim
