// Colour conversions of the tensor record: sRGB, CIE XYZ (D65), CIE Lab,
// normalised Lab, YCbCr and the channel reorderings the host's pixel formats need.
//
// The conversions are const members of OmbrixTensor (declared in tensor.h, defined
// in color.cpp): rgbToXyz, xyzToRgb, xyzToLab, labToXyz, rgbToLab, labToRgb,
// rgbToYcbcr and the format dispatcher toColor, which the graph's ToColorOp and
// the pixel transfer call. None keeps state; they may run on any thread at once.
//
// Lab has two scales: the pairs between rgb and lab read and write normalised Lab
// (LAB_NORMS), the pairs between xyz and lab CIE Lab in natural units.
#pragma once

#include "ombrix-ai/foundation/lab_norms.h"
#include "ombrix-ai/foundation/tensor.h"
