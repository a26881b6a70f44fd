// A minimal in-process host for calling the render side's functions directly
// (pixel transfer, watermark, input node, layer checkout): the records of one
// command, the suites those functions acquire, and worlds over
// hostsim::Image pixels. Everything a callback does is counted, and the answer
// of each can be set. One FakeHost at a time per thread of the test binary:
// the C callbacks find it through a thread-local pointer. BarePlugin is a
// plug-in to hand such records to.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "host_api/effect_api.h"
#include "hostsim/hostsim.h"
#include "ombrix-ai/host/layer_checkout.h"
#include "ombrix-ai/host/plugin.h"
#include "ombrix-ai/host/render_args.h"

namespace korvane_test {

// A world over the pixels of an image; GPU-format worlds keep their memory in
// reserved0 (GetGPUWorldData hands it out) and a null data pointer.
inline PF_EffectWorld worldOf(hostsim::Image& image) {
  PF_EffectWorld world{};
  world.width = image.width;
  world.height = image.height;
  world.rowbytes = static_cast<A_long>(image.rowbytes);
  world.reserved_pixel_format = image.format;
  if (image.format == PF_PixelFormat_GPU_BGRA128) {
    world.reserved0 = image.bytes.data();
  } else {
    world.data = image.bytes.data();
  }
  return world;
}

// A plug-in with every operation the effect must supply answering success
// and doing nothing; tests override what they look at.
class BarePlugin : public ombrix::OmbrixPlugin {
 public:
  ombrix::CommandResult about(ombrix::EffectContext&) override { return {}; }
  ombrix::CommandResult globalSetup(ombrix::EffectContext&) override { return {}; }
  int32_t paramsSetup(ombrix::EffectContext&) override { return 0; }
  void renderTensor(ombrix::RenderResult&, ombrix::EffectContext&) override {}
  ombrix::CommandResult updateParamsUI(ombrix::EffectContext&) override { return {}; }
  ombrix::CommandResult checkoutArgs(ombrix::EffectContext&) override { return {}; }
  ombrix::CommandResult frameOffsets(const void*, std::vector<int32_t>& offsets) override {
    offsets = {0};
    return {};
  }
  int32_t effectArgsSize() override { return 0; }
  void backendParamIds(ombrix::BackendParamIds&) override {}
  ombrix::CommandResult registerModels(PF_InData*) override { return {}; }
};

class FakeHost {
 public:
  PF_InData in{};
  PF_OutData out{};
  PF_UtilCallbacks utils{};
  ombrix::RenderArgs args;
  ombrix::LayerCheckoutMap layers;
  ombrix::EffectContext context;
  PF_SmartRenderInput smartInput{};
  PF_SmartRenderCallbacks smartCallbacks{};
  PF_SmartRenderExtra smartExtra{&smartInput, &smartCallbacks};

  // Answers of the callbacks; counts of their calls.
  PF_Err pixelFormatError = PF_Err_NONE;
  PF_Err checkoutPixelsError = PF_Err_NONE;
  PF_Err currentStateError = PF_Err_NONE;
  PF_Err checkoutParamError = PF_Err_NONE;
  PF_EffectWorld* pixelsToHandOut = nullptr;
  PF_State stateToHandOut{};
  PF_LayerDef layerToHandOut{};
  A_Time inPoint{0, 24};
  A_Time duration{240, 24};
  std::map<std::string, int> calls;
  std::vector<std::string> missingSuites;

  FakeHost() {
    current() = this;
    in.appl_id = PF_APPL_ID_AFTER_EFFECTS;
    in.suites = &broker;
    in.utils = &utils;
    in.effect_ref = reinterpret_cast<PF_ProgPtr>(this);
    in.time_scale = 24;
    in.time_step = 1;
    in.downsample_x = {1, 1};
    in.downsample_y = {1, 1};
    in.inter.checkout_param = &checkoutParam;
    in.inter.checkin_param = &checkinParam;
    utils.copy = &copyWorld;
    smartCallbacks.checkout_layer_pixels = &checkoutLayerPixels;
    smartCallbacks.checkin_layer_pixels = &checkinLayerPixels;
    args.layers = &layers;
    context.inData = &in;
    context.outData = &out;
    context.args = &args;
    context.extra = &smartExtra;
  }
  ~FakeHost() {
    args.layers = nullptr;
    current() = nullptr;
  }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  void premierePro() { in.appl_id = PF_APPL_ID_PREMIERE_PRO; }

  // The current frame (offset 0) as a Premiere Pro record: pixels in hand.
  void setInput(PF_EffectWorld* world) {
    layers[0].world = world;
    layers[0].smartRender = false;
  }

 private:
  static FakeHost*& current() {
    thread_local FakeHost* host = nullptr;
    return host;
  }
  static int& count(const char* name) { return current()->calls[name]; }

  static A_Err acquire(const A_char* name, A_long, const void** suite) {
    FakeHost& host = *current();
    ++host.calls[std::string("acquire ") + name];
    for (const std::string& missing : host.missingSuites) {
      if (missing == name) {
        *suite = nullptr;
        return 1;
      }
    }
    const std::string n = name;
    if (n == kPFWorldSuite) *suite = &worldSuite;
    else if (n == kPFGPUDeviceSuite) *suite = &gpuSuite;
    else if (n == kPFParamUtilsSuite) *suite = &paramUtilsSuite;
    else if (n == kAEGPPFInterfaceSuite) *suite = &pfInterfaceSuite;
    else if (n == kAEGPLayerSuite) *suite = &layerSuite;
    else return 1;
    return 0;
  }
  static A_Err release(const A_char* name, A_long) {
    ++current()->calls[std::string("release ") + name];
    return 0;
  }

  static PF_Err getPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* format) {
    ++count("PF_GetPixelFormat");
    if (current()->pixelFormatError != PF_Err_NONE) return current()->pixelFormatError;
    *format = world->reserved_pixel_format;
    return PF_Err_NONE;
  }
  static PF_Err getGpuWorldData(PF_ProgPtr, PF_EffectWorld* world, void** data) {
    ++count("GetGPUWorldData");
    *data = world ? world->reserved0 : nullptr;
    return *data ? PF_Err_NONE : PF_Err_BAD_CALLBACK_PARAM;
  }
  static PF_Err getCurrentState(PF_ProgPtr, PF_ParamIndex, const A_Time*, const A_Time*,
                                PF_State* state) {
    ++count("PF_GetCurrentState");
    if (current()->currentStateError != PF_Err_NONE) return current()->currentStateError;
    *state = current()->stateToHandOut;
    return PF_Err_NONE;
  }
  static A_Err getEffectLayer(PF_ProgPtr, AEGP_LayerH* layer) {
    *layer = reinterpret_cast<AEGP_LayerH>(current());
    return 0;
  }
  static A_Err getInPoint(AEGP_LayerH, AEGP_LTimeMode, A_Time* time) {
    *time = current()->inPoint;
    return 0;
  }
  static A_Err getDuration(AEGP_LayerH, AEGP_LTimeMode, A_Time* time) {
    *time = current()->duration;
    return 0;
  }
  static PF_Err checkoutLayerPixels(PF_ProgPtr, A_long, PF_EffectWorld** pixels) {
    ++count("checkout_layer_pixels");
    if (current()->checkoutPixelsError != PF_Err_NONE) return current()->checkoutPixelsError;
    *pixels = current()->pixelsToHandOut;
    return PF_Err_NONE;
  }
  static PF_Err checkinLayerPixels(PF_ProgPtr, A_long) {
    ++count("checkin_layer_pixels");
    return PF_Err_NONE;
  }
  static PF_Err checkoutParam(PF_ProgPtr, PF_ParamIndex, A_long, A_long, A_u_long,
                              PF_ParamDef* param) {
    ++count("checkout_param");
    if (current()->checkoutParamError != PF_Err_NONE) return current()->checkoutParamError;
    param->u.ld = current()->layerToHandOut;
    return PF_Err_NONE;
  }
  // Counts the call; the pixels are left alone.
  static PF_Err copyWorld(PF_ProgPtr, PF_EffectWorld*, PF_EffectWorld*, PF_Rect*, PF_Rect*) {
    ++count("copy");
    return PF_Err_NONE;
  }
  static PF_Err checkinParam(PF_ProgPtr, PF_ParamDef*) {
    ++count("checkin_param");
    return PF_Err_NONE;
  }

  static constexpr PF_WorldSuite2 worldSuite{&getPixelFormat};
  static constexpr PF_GPUDeviceSuite1 gpuSuite{&getGpuWorldData};
  static constexpr PF_ParamUtilsSuite3 paramUtilsSuite{nullptr, &getCurrentState};
  static constexpr AEGP_PFInterfaceSuite1 pfInterfaceSuite{&getEffectLayer, nullptr};
  static constexpr AEGP_LayerSuite14 layerSuite{&getInPoint, &getDuration};
  PF_SuiteBroker broker{&acquire, &release};
};

}  // namespace korvane_test
