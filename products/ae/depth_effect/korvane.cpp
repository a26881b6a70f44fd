// The effect's About text and its part of Global Setup: the version and the
// output flags in force, and the guided-upsampling models.
#include "depth_effect/korvane.h"

#include "host_api/effect_api.h"
#include "ombrix-ai/foundation/log.h"

namespace {

// Version 1, subversion 10, fix level 0, stage develop, build 0.
constexpr A_u_long kVersion = 0xd0000;

constexpr PF_OutFlags kOutFlags = PF_OutFlag_WIDE_TIME_INPUT | PF_OutFlag_DEEP_COLOR_AWARE;
constexpr PF_OutFlags2 kOutFlags2 =
    PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG | PF_OutFlag2_SUPPORTS_SMART_RENDER |
    PF_OutFlag2_FLOAT_COLOR_AWARE | PF_OutFlag2_AUTOMATIC_WIDE_TIME_INPUT |
    PF_OutFlag2_SUPPORTS_THREADED_RENDERING;
static_assert(kOutFlags2 == 0x8021408);

}  // namespace

ombrix::CommandResult Korvane::about(ombrix::EffectContext& context) {
  ombrix::HostSuite<PF_ANSICallbacksSuite1> ansi(context.inData, kPFANSISuite,
                                                 kPFANSISuiteVersion1);
  // No display-message flag: the host shows the text in its About box.
  ansi->sprintf(context.outData->return_msg, "%s v%d.%d\r%s", "Korvane", 1, 10,
                "Creating depth maps");
  return {};
}

ombrix::CommandResult Korvane::globalSetup(ombrix::EffectContext& context) {
  PF_OutData* out = context.outData;
  out->my_version = kVersion;
  out->out_flags = kOutFlags;
  out->out_flags2 = kOutFlags2;
  // Premiere Pro never renders this effect on the GPU.
  if (!ombrix::isPremiere(context.inData)) {
    out->out_flags2 |= PF_OutFlag2_SUPPORTS_GPU_RENDER_F32;
    ombrix::logInfo("gpu enable in global setup");
  }
  korvane::registerUpsamplingModels(context.inData);
  return {};
}
