// Constants that scale CIE Lab into the normalised Lab the models use:
// L' = (L - lOffset) / lScale, a' = a / abScale, b' = b / abScale.
// Read only by the rgb <-> lab pairs of OmbrixTensor::toColor; ToColorOp, the
// pixel transfer and toColor's own rgb -> y step pass the defaults below. It
// can travel as a graph node argument.
#pragma once

namespace ombrix {

struct LAB_NORMS {
  double lScale = 100.0;
  double lOffset = 50.0;
  double abScale = 110.0;
};

}  // namespace ombrix
