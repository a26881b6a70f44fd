/*
 * A graph node that runs a model on its input nodes and passes on one of the outputs. The
 * constructor fixes the declared sizes, order and device, so they are known before the model runs.
 * At run time the inputs are evaluated, callHash supplies the key for the call, and the model
 * server does the work and returns all outputs.
 */
#include "ombrix-ai/models/inference_op.h"

#include <exception>
#include <stdexcept>
#include <utility>
#include <variant>

#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/models/model_server.h"

using ombrix::CommonArgs;
using ombrix::InferenceArgs;
using ombrix::ModelIdent;
using ombrix::ModelServer;
using ombrix::NodeArgument;
using ombrix::NodeList;
using ombrix::NodePtr;
using ombrix::NodeResult;
using ombrix::OmbrixIValue;
using ombrix::OpHash;
using ombrix::TensorOrder;

InferenceOp::InferenceOp(std::vector<NodeArgument> args) {
  arguments = std::move(args);
  // The argument count selects the form. With 7, sizes and order are derived; with 9, slots 7 and
  // 8 give them; with 10, slot 9 also names the method.
  switch (arguments.size()) {
    case 7:
      setSizes();
      setOrder();
      break;
    case 9:
    case 10:
      declaredSizes = get<std::vector<int64_t>>(7);
      declaredOrder = get<TensorOrder>(8);
      if (arguments.size() == 10) {
        method = get<std::string>(9);
      }
      break;
    default:
      // Left "non init" without sizes: the factory's dimension check refuses it.
      break;
  }
  declaredDevice = get<CommonArgs>(2).device;
  const std::shared_ptr<ModelServer> server = get<std::shared_ptr<ModelServer>>(5);
  if (!server) {
    ombrix::logError("no model server passed");
    throw std::exception();
  }
  setCacheServer(server->cacheServer());
}

std::string InferenceOp::name() {
  std::string text = "Inference (" + get<ModelIdent>(0).name + ")";
  if (arguments.size() == 10) {
    text += " (" + method + ")";
  }
  return text + " (" + std::to_string(get<int32_t>(6)) + ")";
}

void InferenceOp::setSizes() {
  // Only the first input counts, and height and width are taken over unchanged: a 1x3x1080x1920
  // bchw input with bhw output declares {1, 1080, 1920}. A model that resizes needs the form with
  // explicit sizes.
  const NodePtr first = get<NodeList>(1).at(0);
  const std::vector<int64_t> sizes = first->declaredSizes;
  const TensorOrder order = first->declaredOrder;
  const int64_t width = ombrix::widthFromSizes(sizes, order);
  const int64_t height = ombrix::heightFromSizes(sizes, order);
  const TensorOrder outputOrder = get<InferenceArgs>(3).outputOrder;
  switch (outputOrder) {
    case TensorOrder::bchw:
      declaredSizes.insert(declaredSizes.end(),
                           {ombrix::batchFromSizes(sizes, order),
                            ombrix::channelsFromSizes(sizes, order), height, width});
      break;
    case TensorOrder::bhw:
      declaredSizes.insert(declaredSizes.end(),
                           {ombrix::batchFromSizes(sizes, order), height, width});
      break;
    default:
      ombrix::logError("expected order {}", static_cast<int32_t>(outputOrder));
      ombrix::logError("cant set sizes");
      throw std::exception();
  }
}

void InferenceOp::setOrder() { declaredOrder = get<InferenceArgs>(3).outputOrder; }

// The output index in slot 6 is left out, so nodes that differ only in it get the same key for the
// same model call. The declared sizes aren't hashed either.
OpHash InferenceOp::callHash() {
  OpHash state{};
  if (arguments.size() == 10) {
    ombrix::hashString(get<std::string>(9), state);
  }
  ombrix::hashDigest(get<std::shared_ptr<ModelServer>>(5)->modelHash(get<ModelIdent>(0).name),
                     state);
  for (const NodePtr& input : get<NodeList>(1)) {
    ombrix::hashDigest(input->hash(), state);
  }
  ombrix::hashCommonArgs(get<CommonArgs>(2), state);
  ombrix::hashInferenceArgs(get<InferenceArgs>(3), state);
  return state;
}

NodeResult InferenceOp::run() {
  std::vector<OmbrixIValue> values = inputValues(1);

  const std::string model = get<ModelIdent>(0).name;
  const CommonArgs common = get<CommonArgs>(2);
  const InferenceArgs args = get<InferenceArgs>(3);
  const std::shared_ptr<ModelServer> server = get<std::shared_ptr<ModelServer>>(5);
  const int32_t index = get<int32_t>(6);
  const OpHash key = callHash();

  std::vector<OmbrixIValue> outputs = server->run(model, std::move(values), common, args, key,
                                                  method, cacheServer != nullptr);
  // The number of outputs is known only after the run, so the index is checked here. With two
  // outputs, 0 and 1 are valid; 2 or -1 throws.
  if (index < 0 || static_cast<size_t>(index) >= outputs.size()) {
    throw std::out_of_range("model output index out of range");
  }
  return NodeResult(std::in_place_index<0>, std::move(outputs[static_cast<size_t>(index)]));
}
