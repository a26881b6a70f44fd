// Linked into a second copy of the plug-in module only: from its load on,
// every run that has a pass of its own takes the plain record operations
// instead, so that the render tests can hold the module's log and pixels
// beside those of the plain operations, render for render.
#include "ombrix-ai/foundation/step_log.h"

namespace {

const bool plainSteps = [] {
  ombrix::setPlainRecordSteps(true);
  return true;
}();

}  // namespace
