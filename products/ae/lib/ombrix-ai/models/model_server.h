// The registry of the process's models and the runner of model calls. Models are
// registered by name from their definitions and never removed; a call names the
// model, hands over its inputs, settings and content hash, and gets all of the
// model's outputs, from the result cache when the same call was made before.
// A failed run is retried once after the memory of every model is freed.
// Global Setup makes the one server of the process on the process-wide cache;
// the effect registers its models, InferenceOp nodes and guided upsampling run
// them, node hashing asks for model hashes, and Global Setdown unloads them.
//
// Locking: `modelServerMutex` (recursive) is held for the whole of
// registerModel, find, modelHash, moveAllToCpu and unloadAll; run holds it only
// while it looks its model up, never while a model runs. It may be held while
// `modelMutex` is taken, never the reverse.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ombrix-ai/foundation/hash.h"
#include "ombrix-ai/foundation/settings.h"
#include "ombrix-ai/models/model.h"

namespace ombrix {

class CacheServer;

class ModelServer {
 public:
  explicit ModelServer(std::shared_ptr<CacheServer> cache);
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  // Registers a model under its definition's name; a name already present keeps
  // its first definition.
  void registerModel(std::shared_ptr<OmbrixModel::ModelDefinition> definition);
  // The model registered under `name`. The pointer stays valid for the life of
  // the server.
  bool find(const std::string& name, OmbrixModel*& model);
  // The content hash of the named model; throws for an unregistered name.
  OpHash modelHash(const std::string& name);
  std::shared_ptr<CacheServer> cacheServer() const { return cache; }

  void moveAllToCpu();
  void unloadAll();
  // Every model to the CPU, the cache emptied, CUDA's cached memory released.
  void freeMemory();

  // One call by args.mode: forward, multisampled or sliced.
  std::vector<OmbrixIValue> runByMode(OmbrixModel* model, std::vector<OmbrixIValue> inputs,
                                      const CommonArgs& common, const InferenceArgs& args,
                                      const std::string& method);
  // All outputs of one model call: the cached ones under `key`, else computed
  // (one retry after freeMemory) and, when `store`, cached under `key`.
  // Failures the user must see are MessageToUserException.
  std::vector<OmbrixIValue> run(std::string name, std::vector<OmbrixIValue> inputs,
                                CommonArgs common, InferenceArgs args, OpHash key,
                                std::string method, bool store);

 private:
  std::map<std::string, std::unique_ptr<OmbrixModel>> models;
  std::shared_ptr<CacheServer> cache;
};

extern std::recursive_mutex modelServerMutex;
// Empty until Global Setup makes the process's server.
extern std::shared_ptr<ModelServer> globalModelServer;
// The server guided-upsampling nodes name; empty until that is set up.
extern std::shared_ptr<ModelServer> upsamplingModelServer;

}  // namespace ombrix
