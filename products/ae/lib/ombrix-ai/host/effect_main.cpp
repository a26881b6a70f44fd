// The module's two exports. Kept apart from the plug-in base so that programs
// which link the runtime without being a module (tests, tools) need no
// effectInstance of their own.
#include "host_api/effect_api.h"
#include "ombrix-ai/host/plugin.h"

extern "C" {

// Asks the driver of a hybrid-graphics machine to run CUDA work on the
// discrete GPU.
__attribute__((visibility("default"))) int32_t NvOptimusEnablementCuda = 1;

__attribute__((visibility("default"))) PF_Err EffectMain(PF_Cmd cmd, PF_InData* in_data,
                                                         PF_OutData* out_data,
                                                         PF_ParamDef* params[],
                                                         PF_LayerDef* output, void* extra) {
  return ombrix::effectInstance().handleCommand(cmd, in_data, out_data, params, output, extra);
}

}  // extern "C"
