// Test helper: while it lives, and unless made with `plain` false, this
// process's runtime sends every run that has a pass of its own (one-pass
// transfers and tests, kept-buffer runs) through the plain record operations,
// so that a test can run both ways. A loaded module copy has a runtime of its
// own and is not affected.
#pragma once

#include "ombrix-ai/foundation/step_log.h"

namespace ombrix::testsupport {

class PlainSteps {
 public:
  explicit PlainSteps(bool plain = true) : plain_(plain) {
    if (plain_) setPlainRecordSteps(true);
  }
  ~PlainSteps() {
    if (plain_) setPlainRecordSteps(false);
  }
  PlainSteps(const PlainSteps&) = delete;
  PlainSteps& operator=(const PlainSteps&) = delete;

 private:
  bool plain_;
};

}  // namespace ombrix::testsupport
