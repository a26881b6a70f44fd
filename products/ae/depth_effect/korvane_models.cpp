// The effect's ten models: their descriptions and their registration with the
// process-wide model service. Registering reads no file; a model file is
// looked for in the plug-in folder when the model first runs.
#include <exception>
#include <memory>
#include <string>

#include "depth_effect/korvane.h"
#include "depth_effect/model_identifiers.h"
#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/models/model.h"
#include "ombrix-ai/models/model_server.h"
#include "ombrix-ai/models/upsampling.h"

namespace {

using Definition = ombrix::OmbrixModel::ModelDefinition;
using DefinitionFromFile = ombrix::OmbrixModel::ModelDefinitionFromFile;

struct ModelRow {
  const char* name;
  const char* identifier;
  bool hasHalf;
  int16_t padMultiple;
  bool batchCapable;
  bool reservedFlag;
  bool allowCuda;
  bool deprecated;
};

using namespace korvane::models;

// Sequence Setup's models, in the order of registration. The temporal model is
// registered (and addressed by the graph) under its identifier.
constexpr ModelRow kSequenceModels[] = {
    {"hyb", kHybIdentifier, true, 32, true, true, true, true},
    {"large", kLargeIdentifier, true, 32, true, true, true, true},
    {"g fus", kGuidedFusionIdentifier, true, 32, true, true, true, false},
    {"dpt-nvl", kDptNvlIdentifier, true, 1, true, true, true, false},
    {"z o", kZoIdentifier, true, 1, true, true, true, false},
    {"hist m", kHistogramMatchIdentifier, false, 1, true, true, true, false},
    {kTemporalIdentifier, kTemporalIdentifier, true, 4, true, false, true, false},
};

// Global Setup's guided-upsampling models: "gup4", "gup8", "gup16".
constexpr ModelRow kUpsamplingModels[] = {
    {"gup4", kGup4Identifier, true, 4, true, true, true, false},
    {"gup8", kGup8Identifier, true, 4, true, true, true, false},
    {"gup16", kGup16Identifier, true, 4, true, true, true, false},
};

// Every model file is stored scrambled, in full precision, as
// <plug-in folder>/<identifier>.bin.
std::shared_ptr<Definition> definitionOf(const ModelRow& row, const std::wstring& folder) {
  return std::make_shared<DefinitionFromFile>(
      folder, std::string(row.identifier) + ".bin", row.name, /*scrambled=*/true, row.hasHalf,
      row.identifier, row.padMultiple, row.batchCapable, row.reservedFlag, row.allowCuda,
      row.deprecated, /*storedHalf=*/false);
}

// Sequence Setup before any Global Setup finds no model service: refused
// instead of dereferencing the missing server.
void requireModelServer() {
  if (!ombrix::globalModelServer) {
    ombrix::logError("no model server to register models with");
    throw std::exception();
  }
}

}  // namespace

ombrix::CommandResult Korvane::registerModels(PF_InData* inData) {
  requireModelServer();
  const std::wstring folder = ombrix::pluginFolder(inData);
  for (const ModelRow& row : kSequenceModels) {
    ombrix::globalModelServer->registerModel(definitionOf(row, folder));
  }
  return {};
}

void korvane::registerUpsamplingModels(PF_InData* inData) {
  requireModelServer();
  const std::wstring folder = ombrix::pluginFolder(inData);
  ombrix::setupGuidedUpsampling(ombrix::globalModelServer,
                                definitionOf(kUpsamplingModels[0], folder),
                                definitionOf(kUpsamplingModels[1], folder),
                                definitionOf(kUpsamplingModels[2], folder));
}
