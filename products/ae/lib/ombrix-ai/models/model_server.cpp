/*
 * Keeps the registered models by name and answers model calls from a result cache or by running
 * the model. A call enters through run, which looks up the key, then finds and loads the model,
 * runs it in the requested mode and may store the outputs. A failed call frees memory and is tried
 * once more. The registry is guarded by modelServerMutex, which must be recursive because methods
 * holding it call find; run itself holds it only inside find and moveAllToCpu, not during the
 * inference.
 */
#include "ombrix-ai/models/model_server.h"

#include <stdexcept>
#include <utility>

#include "ombrix-ai/foundation/frame_buffers.h"
#include "ombrix-ai/foundation/log.h"
#include "ombrix-ai/graph/cache.h"
#include "ombrix-ai/graph/node.h"
#include "ombrix-ai/platform/cuda.h"

namespace ombrix {

// Process-wide objects, in the order the module constructs them.
std::recursive_mutex modelServerMutex;
std::shared_ptr<ModelServer> globalModelServer;
std::recursive_mutex modelMutex;
std::shared_ptr<ModelServer> upsamplingModelServer;

namespace {

constexpr const char* runFailedText =
    "Running of the ai model failed. This is probably due to insufficient amount of RAM or VRAM.";

// libtorch's c10::cuda::device_synchronize and the caching allocator's
// emptyCache on a CUDA build.
void releaseCudaCache() {
  // The allocator can hand back only blocks no longer in use, so queued GPU work is waited for
  // first.
  platform::cudaDeviceSynchronize();
  platform::cudaEmptyCache();
  platform::cudaDeviceSynchronize();
}

// What a node hashes for a model argument (the graph declares the seam).
OpHash registeredModelHash(ModelServer* server, const std::string& name) {
  return server->modelHash(name);
}

}  // namespace

ModelServer::ModelServer(std::shared_ptr<CacheServer> cache) : cache(std::move(cache)) {
  // A plain function that receives the server as an argument, so every server installs the same
  // pointer and none is tied to the hook.
  installModelHash(&registeredModelHash);
}

ModelServer::~ModelServer() = default;

void ModelServer::registerModel(std::shared_ptr<OmbrixModel::ModelDefinition> definition) {
  if (!definition) {
    logError("cannot register a model without a definition");
    throw std::invalid_argument("cannot register a model without a definition");
  }
  std::lock_guard<std::recursive_mutex> lock(modelServerMutex);
  const std::string name = definition->name;
  OmbrixModel* present = nullptr;
  // The first registration of a name wins; a second one is dropped without an error, even if its
  // definition differs.
  if (find(name, present)) {
    logDebug("model {} already present", name);
    return;
  }
  models.emplace(name, std::make_unique<OmbrixModel>(std::move(definition)));
  logDebug("registered {}", name);
}

// On a miss `model` is left as it was, so callers must test the result. On a hit the pointer is
// borrowed: the registry keeps ownership.
bool ModelServer::find(const std::string& name, OmbrixModel*& model) {
  std::lock_guard<std::recursive_mutex> lock(modelServerMutex);
  const auto found = models.find(name);
  if (found == models.end()) {
    logDebug("model {} not found", name);
    return false;
  }
  model = found->second.get();
  return true;
}

OpHash ModelServer::modelHash(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(modelServerMutex);
  OmbrixModel* model = nullptr;
  if (!find(name, model)) {
    logError("model not found for hash");
    throw std::exception();
  }
  return model->hash();
}

void ModelServer::moveAllToCpu() {
  std::lock_guard<std::recursive_mutex> lock(modelServerMutex);
  // Takes modelMutex while modelServerMutex is held, which is the permitted order. Models that are
  // not loaded ignore the call.
  for (auto& entry : models) entry.second->setDevice(DeviceType::cpu, ModelType::original);
}

void ModelServer::unloadAll() {
  std::lock_guard<std::recursive_mutex> lock(modelServerMutex);
  for (auto& entry : models) entry.second->unload();
}

void ModelServer::freeMemory() {
  moveAllToCpu();
  if (cache) cache->clear();
  // After the cache, so that the frame buffers its results held go too.
  releaseKeptFrameBuffers();
  // Last, because emptyCache releases only memory that no tensor occupies: the modules, cached
  // results and frame buffers have to let go first.
  releaseCudaCache();
}

std::vector<OmbrixIValue> ModelServer::runByMode(OmbrixModel* model,
                                                 std::vector<OmbrixIValue> inputs,
                                                 const CommonArgs& common,
                                                 const InferenceArgs& args,
                                                 const std::string& method) {
  if (model == nullptr) {
    logError("no model to run");
    throw std::invalid_argument("no model to run");
  }
  switch (args.mode) {
    case InferenceMode::forward:
      return model->forward(std::move(inputs), common, args, method);
    case InferenceMode::multisample:
      return model->runMultisampled(std::move(inputs), common, args, method);
    case InferenceMode::sliced:
      return model->runSliced(std::move(inputs), common, args, method);
  }
  // Reached only by a mode value outside the three cases, as each of them returns.
  logDebug("mode not supported");
  logError("mode not supported");
  throw std::exception();
}

std::vector<OmbrixIValue> ModelServer::run(std::string name, std::vector<OmbrixIValue> inputs,
                                           CommonArgs common, InferenceArgs args, OpHash key,
                                           std::string method, bool store) {
  logDebug("run {}", name);
  if (!cache) {
    logError("model server has no cache");
    throw std::runtime_error("model server has no cache");
  }
  // A hit returns before the model is looked up or loaded, and the name is not compared, so the
  // key alone must tell calls apart.
  if (std::shared_ptr<CacheEntry> entry = cache->lookup(key)) {
    logInfo("found entry in model server");
    if (entry->index() != 2) {
      logError("cache contains invalid entry");
      throw std::exception();
    }
    return std::get<2>(*entry);
  }

  logInfo("not cached in model server, compute...");
  OmbrixModel* model = nullptr;
  if (!find(name, model)) throw std::runtime_error("model " + name + " is not registered");
  // Outside the try block, so a load failure goes straight to the caller and is not retried.
  model->load();

  std::vector<OmbrixIValue> outputs;
  try {
    // Gentler than freeMemory: cached results and kept frame buffers survive.
    if (args.freeMemoryFirst) {
      moveAllToCpu();
      releaseCudaCache();
    }
    // The inputs are copied, not moved, because the second attempt needs them intact.
    outputs = runByMode(model, inputs, common, args, method);
  } catch (const ::MessageToUserException&) {
    // This type derives from std::exception, so it must be caught first; otherwise its user text
    // would be lost to a retry.
    throw;
  } catch (const std::exception& first) {
    logError("inference failed on first try...");
    logError("{}", maskDirectory(first.what()));
    // Also empties the result cache, so other calls' stored outputs must be computed again.
    freeMemory();
    try {
      outputs = runByMode(model, inputs, common, args, method);
    } catch (const ::MessageToUserException&) {
      throw;
    } catch (const std::exception& second) {
      logError("failed on second attempt too...");
      logError("{}", maskDirectory(second.what()));
      logError(runFailedText);
      throw ::MessageToUserException(runFailedText);
    }
  }

  // Reached only after a successful attempt, so a failure is never cached. Index 2 matches the
  // check made on a hit.
  if (store) cache->insert(CacheEntry(std::in_place_index<2>, outputs), key);
  return outputs;
}

}  // namespace ombrix
