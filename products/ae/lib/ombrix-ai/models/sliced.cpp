// Sliced model calls: the tensor inputs cut into overlapping horizontal bands,
// one model call per band, the band outputs stacked back without their overlaps.
#include <ATen/ATen.h>

#include <algorithm>
#include <stdexcept>

#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/models/model.h"

namespace ombrix {

namespace {

using at::indexing::Slice;

// Rows [begin, end) of a bchw record; no end means to the last row.
OmbrixTensor rows(const OmbrixTensor& record, int64_t begin, c10::optional<int64_t> end) {
  return record.index({Slice(), Slice(), Slice(begin, end), Slice()}, ColorFormat::keep);
}

// The rows each band stands for, a multiple of the model's pad multiple. A
// height already on a multiple still gets a whole extra multiple.
int32_t bandRows(int32_t height, int32_t bands, int32_t multiple) {
  const int32_t share = height / bands;
  const int32_t extension = multiple == 1 ? 0 : multiple - share % multiple;
  return share + extension;
}

}  // namespace

std::vector<OmbrixIValue> OmbrixModel::runSliced(std::vector<OmbrixIValue> inputs,
                                                 CommonArgs common, const InferenceArgs& args,
                                                 std::string method) {
  const int32_t bands = args.sliceCount;
  if (bands == 1) {
    logDebug("only one slicing sample, forward");
    return forward(std::move(inputs), common, args, method);
  }
  if (bands < 1) return {};

  const int32_t multiple = definition->padMultiple;
  if (multiple < 1) {
    logError("pad multiple {} of {} cannot size slices", multiple, definition->name);
    throw std::invalid_argument("a sliced model call needs a pad multiple of at least 1");
  }
  if (args.outputScaleDen == 0) {
    logError("output scale denominator is 0");
    throw std::invalid_argument("a sliced model call needs a non-zero output scale denominator");
  }
  const int32_t overlap = args.sliceOverlap;
  // The last band's cut ends where the image rows end: the output then has the
  // first tensor input's height times the output scale, as callers declare.
  c10::optional<int32_t> firstHeight;
  for (const OmbrixIValue& input : inputs) {
    if (input.index() != 0) continue;
    const int32_t height = std::get<0>(input).height();
    if (!firstHeight) firstHeight = height;
    // Up to a whole band, every band still starts at row 0 or after. A larger
    // overlap starts the second band before the first row, where libtorch would
    // count from the end and hand back fewer rows.
    const int32_t bandHeight = bandRows(height, bands, multiple);
    if (overlap > bandHeight) {
      logError("slice overlap {} is above the band height {}", overlap, bandHeight);
      throw std::invalid_argument(
          "a sliced model call needs a slice overlap of at most the band height");
    }
  }
  const float scale = static_cast<float>(args.outputScaleNum) / static_cast<float>(args.outputScaleDen);
  const int64_t outputOverlap = static_cast<int64_t>(static_cast<float>(overlap) * scale);

  std::vector<OmbrixIValue> results;
  std::vector<int64_t> resultRows;
  for (int32_t band = 0; band < bands; ++band) {
    logDebug("compute slice {}", band);
    const bool last = band == bands - 1;
    std::vector<OmbrixIValue> bandInputs;
    bandInputs.reserve(inputs.size());
    for (const OmbrixIValue& input : inputs) {
      if (input.index() != 0) {
        bandInputs.push_back(input);
        continue;
      }
      const OmbrixTensor& whole = std::get<0>(input);
      const int32_t height = whole.height();
      const int32_t step = bandRows(height, bands, multiple);
      const int32_t extension = step - height / bands;
      const int32_t start = band * step - (band == 0 ? 0 : overlap);
      const int32_t end = (band + 1) * step + (last ? 0 : overlap);
      logDebug("debug number: {} {} {}", step, extension, start);
      logDebug("y range {} {}", start, end - 1);
      OmbrixTensor slice;
      if (!last) {
        slice = rows(whole, start, end);
      } else {
        slice = rows(whole, start, height);
        const int32_t fill = step - static_cast<int32_t>(slice.tensor.size(2));
        logDebug("extend height with: {}", fill);
        if (fill > 0) slice = slice.mirrorExtend(3, fill);
      }
      logDebug("slice has size {}", sizesOf(slice.tensor));
      bandInputs.emplace_back(slice);
    }

    std::vector<OmbrixIValue> outputs = forward(std::move(bandInputs), common, args, method);
    logDebug("number of result tensors: {}", outputs.size());
    if (band > 0 && outputs.size() != results.size()) {
      logError("slice {} gave {} outputs, the first gave {}", band, outputs.size(), results.size());
      throw std::runtime_error("the slices of a model call gave different numbers of outputs");
    }

    for (size_t r = 0; r < outputs.size(); ++r) {
      logDebug("r: {}", r);
      const OmbrixTensor& output = std::get<0>(outputs[r]);
      logDebug("result slice has size {}", sizesOf(output.tensor));
      const int64_t outputHeight = output.tensor.size(2);
      if (band == 0) {
        OmbrixTensor cut = rows(output, 0, outputHeight - outputOverlap);
        logDebug("sliced_ret pad removed for first slice: {}", sizesOf(cut.tensor));
        resultRows.push_back(cut.tensor.size(2));
        results.emplace_back(cut);
        continue;
      }
      OmbrixTensor cut;
      if (last) {
        logDebug("sliced_ret[rr]: {}", sizesOf(output.tensor));
        c10::optional<int64_t> cutEnd;
        if (firstHeight) {
          const int32_t step = bandRows(*firstHeight, bands, multiple);
          const int64_t imageRows = std::max<int64_t>(0, *firstHeight - int64_t{band} * step);
          cutEnd = outputOverlap + static_cast<int64_t>(static_cast<float>(imageRows) * scale);
        }
        cut = rows(output, outputOverlap, cutEnd);
        logDebug("sliced_ret pad removed for last slice: {}", sizesOf(cut.tensor));
      } else {
        cut = rows(output, outputOverlap, outputOverlap + resultRows[r]);
        logDebug("sliced_ret pad removed for intermediate slice: {}", sizesOf(cut.tensor));
      }
      const OmbrixTensor& sofar = std::get<0>(results[r]);
      results[r] = OmbrixIValue(cat({sofar, cut}, 2, sofar.device, sofar.type, sofar.format));
    }
  }
  return results;
}

}  // namespace ombrix
