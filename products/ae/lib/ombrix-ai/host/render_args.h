// The record every render reads its parameters into once, at its start, and
// carries to its end: in After Effects from Smart Pre-Render (where it becomes
// the host's pre-render data) to the end of the matching Smart Render, in
// Premiere Pro within one Render command. It lives inside a host handle; the
// plug-in base makes, fills and releases it (checkoutRenderArgs, cleanupArgs).
//
// Each render owns its record; nothing in it is shared between renders.
#pragma once

#include <cstdlib>
#include <new>
#include <type_traits>

#include "ombrix-ai/foundation/settings.h"
#include "ombrix-ai/host/plugin.h"

namespace ombrix {

struct RenderArgs {
  InferenceArgs inference;
  CommonArgs common;
  // The effect's own argument record, plain memory owned by this record: made
  // with makeEffectArgs, freed by cleanupArgs.
  void* effectArgs = nullptr;
  // Owned: made by checkoutInputLayers, deleted (and nulled) by cleanupLayerMap.
  LayerCheckoutMap* layers = nullptr;
  // Set while the record is the host's pre-render data: the host's suites, for
  // the delete function the host calls once it is done with the data (it
  // carries no in_data). The handle is then disposed there and nowhere else.
  const PF_SuiteBroker* preRenderSuites = nullptr;
};

// The record sits in host memory that is disposed without destructor calls.
static_assert(std::is_trivially_destructible_v<RenderArgs>);

// Makes the effect's argument record T, zero-filled and then value-initialised,
// and hands it to `args`, which owns it from then on (a previous one is freed).
// T must need no destructor: cleanupArgs frees it as plain memory.
template <typename T>
T* makeEffectArgs(RenderArgs& args) {
  static_assert(std::is_trivially_destructible_v<T>, "freed as plain memory");
  void* memory = std::calloc(1, sizeof(T));
  if (!memory) throw PFOutOfMemoryException();
  std::free(args.effectArgs);
  args.effectArgs = memory;
  return new (memory) T();
}

}  // namespace ombrix
