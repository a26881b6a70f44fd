// Pixels between the host's frame buffers ("worlds") and tensor records.
// worldToTensor turns a checked-out input world into a float bchw tensor with
// values in 0..1 on the render's device (the graph input node runs it);
// tensorToWorld writes the effect's output tensor into the output world in the
// world's own pixel format (the render's output step runs it). Both take the
// pixel format of the current input frame (offset 0) for every world of the
// render, the output included.
//
// Host-memory worlds hold A, R, G, B per pixel in 8 bits (0..255), 16 bits
// (0..32768) or 32-bit float; the GPU world holds B, G, R, A floats in CUDA
// memory that the "PF GPU Device Suite" hands out.
//
// Host-memory frames on the CPU go in one pass each way; such a pass writes
// the lines of the record operations it stands for, in their order, so the
// log reads as if the operations had run.
//
// Threads: no state of its own; each render uses its own worlds and tensors.
#pragma once

#include <cstdint>

#include "host_api/effect_api.h"
#include "ombrix-ai/foundation/settings.h"
#include "ombrix-ai/host/plugin.h"

namespace ombrix {

// The PF_PixelFormat of the offset-0 input world. Fetches that frame's pixels
// into a copy of its record when they are not there yet (the map's own record
// is left as it is). No world: "world is empty", "cannot fill pixel format" and
// std::exception; a host error: "cannot get pixel format" and std::exception;
// a missing "PF World Suite" raises 13.
int32_t inputPixelFormat(EffectContext& context);

// The world as a new tensor (never sharing the host's memory): order bchw,
// format argb (host-memory formats) or bgra (GPU format), type fp32 (fp16 on
// CUDA when `inference` asks for half precision), on the device of `common`,
// values clamped to 0..1. Padding columns are dropped. An unknown format logs
// "pixel format not known"; a world without pixels, or whose rows are too
// short for its width or not a whole number of pixels ("world rows are not
// whole pixels"), is refused; each raises std::exception.
OmbrixTensor worldToTensor(EffectContext& context, PF_EffectWorld* world, CommonArgs common,
                           const InferenceArgs& inference);

// Writes `tensor` (bchw, four channels after the conversion to the world's
// channel order) into `world`, padding columns included: a tensor narrower
// than the padded rows has its last column repeated up to their end. Integer
// formats are scaled and clamped; floats are written as they are. A tensor
// whose batch is not 1, whose channels are not four, whose height differs from
// the world's or whose width exceeds the padded width (or is 0) is refused
// before anything is written. An unknown format logs "wrong format"; failures
// raise std::exception. Returns code 0.
CommandResult tensorToWorld(OmbrixTensor tensor, PF_EffectWorld* world, EffectContext& context);

}  // namespace ombrix
