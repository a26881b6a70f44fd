// Constants that scale CIE Lab into the normalised Lab the models use:
// L' = (L - lOffset) / lScale, a' = a / abScale, b' = b / abScale.
#pragma once

namespace ombrix {

struct LAB_NORMS {
  double lScale = 100.0;
  double lOffset = 50.0;
  double abScale = 110.0;
};

}  // namespace ombrix
