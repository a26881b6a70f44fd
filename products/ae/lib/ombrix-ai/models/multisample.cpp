// Multisampled model calls: shifted (Halton offsets) and, every second one,
// mirrored copies of the tensor inputs run through the model, each output moved
// back into place and averaged.
#include <ATen/ATen.h>

#include <stdexcept>

#include "ombrix-ai/foundation/halton.h"
#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/models/model.h"

namespace ombrix {

namespace {

using at::indexing::Slice;

}  // namespace

// Works in three passes over the same index i: build sample i of each tensor input, run the
// samples, then undo on output entry i exactly what was done to input entry i. The entries must
// therefore keep their order along dimension 0 from the first concatenation to the final sum.
std::vector<OmbrixIValue> OmbrixModel::runMultisampled(std::vector<OmbrixIValue> inputs,
                                                       CommonArgs common,
                                                       const InferenceArgs& args,
                                                       std::string method) {
  const int32_t count = args.sampleCount;
  // A single sample needs no shift and no averaging, so it goes straight to slicing, before the
  // checks that only the averaging path depends on.
  if (count == 1) return runSliced(std::move(inputs), common, args, method);
  // The offsets come from tables of haltonTableSize entries per base.
  if (count < 1 || count > haltonTableSize) {
    logError("sample count {} outside 1..{}", count, haltonTableSize);
    throw std::invalid_argument("sample count outside 1..256");
  }
  // Checked before any model runs, because the scale further down is an integer division by this
  // value.
  if (args.outputScaleDen == 0) {
    logError("output scale denominator is 0");
    throw std::invalid_argument("a multisampled model call needs a non-zero output scale denominator");
  }

  const int32_t extension = args.maxExtension;
  logDebug("max extension: {}", extension);
  std::vector<int32_t> dx(count);
  std::vector<int32_t> dy(count);
  for (int32_t i = 0; i < count; ++i) {
    // The cast truncates, so offsets are whole pixels: an inverse of 0.75 with an extension of 16
    // shifts by 12.
    dx[i] = static_cast<int32_t>(radicalInverse(2, i) * extension);
    dy[i] = static_cast<int32_t>(radicalInverse(3, i) * extension);
  }
  logDebug("run multisampling with {} samples", count);

  // Mirror before padding, so that the offset refers to the mirrored image.
  std::vector<bool> sampled(inputs.size(), false);
  for (size_t k = 0; k < inputs.size(); ++k) {
    // Alternative 0 is a tensor. Other values are left alone and reach each model call unchanged.
    if (inputs[k].index() != 0) continue;
    const OmbrixTensor original = std::get<0>(inputs[k]);
    std::vector<OmbrixTensor> samples;
    samples.reserve(count);
    for (int32_t i = 0; i < count; ++i) {
      logDebug("{}", sizesOf(original.tensor));
      // Odd samples are mirrored. The averaging loop tests the same parity to mirror them back, so
      // the two conditions must change together.
      OmbrixTensor sample = i % 2 == 1 ? original.fliplr() : original;
      samples.push_back(sample.padShifted(dx[i], dy[i], extension, args.jitterPadMode,
                                          args.shrinkBeforePad, args.shrinkInterpolation));
    }
    // With a batch of one coming in, sample i is entry i along dimension 0, which is what the
    // per-sample slicing below relies on.
    OmbrixTensor batch = cat(samples, 0, original.device, original.type, original.format);
    logDebug("multisamples sizes: {}", sizesOf(batch.tensor));
    inputs[k] = OmbrixIValue(batch);
    sampled[k] = true;
  }

  std::vector<OmbrixIValue> outputs;
  // Running all samples in one call needs both the caller's setting and a model that accepts
  // batches; otherwise the samples go through one at a time and are joined into the same layout.
  if (args.batchSamples && definition->batchCapable) {
    outputs = runSliced(inputs, common, args, method);
  } else {
    for (int32_t i = 0; i < count; ++i) {
      std::vector<OmbrixIValue> one = inputs;
      for (size_t k = 0; k < one.size(); ++k) {
        // A slice rather than an index keeps the batch dimension at size 1, so the model sees the
        // usual rank.
        if (sampled[k])
          one[k] = OmbrixIValue(std::get<0>(inputs[k]).index({Slice(i, i + 1)}, ColorFormat::keep));
      }
      std::vector<OmbrixIValue> results = runSliced(std::move(one), common, args, method);
      if (i == 0) {
        outputs = std::move(results);
        continue;
      }
      // Outputs are joined by position below, so a differing count would pair the wrong ones or
      // read past the end.
      if (results.size() != outputs.size()) {
        logError("sample {} gave {} outputs, the first gave {}", i, results.size(), outputs.size());
        throw std::runtime_error("the samples of a model call gave different numbers of outputs");
      }
      for (size_t j = 0; j < outputs.size(); ++j) {
        const OmbrixTensor& joined = std::get<0>(outputs[j]);
        outputs[j] = OmbrixIValue(cat({joined, std::get<0>(results[j])}, 0, joined.device,
                                      joined.type, joined.format));
      }
    }
  }

  // Crop before un-mirroring, the reverse of the way in.
  const int32_t scale = args.outputScaleNum / args.outputScaleDen;
  // Padding in input pixels becomes output pixels: a scale of 2/1 and an extension of 16 give a
  // crop of 32.
  const int32_t crop = scale * extension;
  for (OmbrixIValue& output : outputs) {
    if (output.index() != 0) continue;
    OmbrixTensor batch = std::get<0>(output);
    const int32_t height = batch.height();
    const int32_t width = batch.width();
    // Both sides must exceed the crop. With a crop of 32, a 544 by 992 output averages to 512 by
    // 960; an output with either side at 32 or less keeps its size and is averaged without being
    // shifted back.
    const bool cropping = height > crop && width > crop;
    const int64_t averagedHeight = cropping ? height - crop : height;
    const int64_t averagedWidth = cropping ? width - crop : width;
    const TensorOrder order = batch.order;
    // With the batch dimension first, indexing by i yields one chw sample. The original order is
    // put back on the mean.
    batch = batch.toOrder(TensorOrder::bchw);

    OmbrixTensor sum = OmbrixTensor::zeros({1, batch.channels(), averagedHeight, averagedWidth},
                                           TensorOrder::bchw, batch.device, batch.type,
                                           args.outputFormat);
    logDebug("average order: {} {}", sizesOf(sum.tensor), static_cast<int32_t>(batch.device));
    for (int32_t i = 0; i < count; ++i) {
      OmbrixTensor sample = batch;
      sample.tensor = batch.tensor[i];
      sample.order = TensorOrder::chw;
      if (cropping) {
        try {
          // The shift grows with the output like the crop does: an input offset of 12 at scale 2
          // is taken out as 24.
          sample = sample.dejitter(scale * dx[i], scale * dy[i], crop);
        } catch (const std::exception&) {
          logDebug("error in dejitter");
        }
      }
      if (i % 2 == 1) sample = sample.fliplr();
      // The chw sample broadcasts over the sum's leading dimension of 1.
      sum.tensor.add_(sample.tensor);
    }
    OmbrixTensor mean = sum.div(static_cast<double>(count)).toOrder(order);
    mean.device = batch.device;
    mean.type = batch.type;
    mean.format = args.outputFormat;
    output = OmbrixIValue(mean);
  }
  return outputs;
}

}  // namespace ombrix
