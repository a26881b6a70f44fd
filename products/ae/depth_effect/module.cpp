// The module's one effect object. It lives here, in the module's own object
// file, so that programs which link the effect's library without being the
// module (tests, tools) carry no second plug-in object. Constant-initialised:
// it exists before any host command arrives.
#include "depth_effect/korvane.h"

namespace {

Korvane korvaneEffect;

}  // namespace

ombrix::OmbrixPlugin& ombrix::effectInstance() { return korvaneEffect; }
