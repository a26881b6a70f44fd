// Parameters by stable id. The host addresses an effect's parameters by their
// index in its list; the system addresses them by 16-bit ids that the host
// stores with the project. paramMap maps one to the other; it is filled at
// Params Setup and read by every checkout and visibility rule.
//
// Also here: the ids of the base's "Backend & Performance" group, which the
// effect supplies, the checkout of one parameter value, and the one operation
// that shows or hides a parameter in both hosts.
//
// Locking: none. paramMap is written only during Params Setup, which the host
// never runs while other commands of the effect run.
#pragma once

#include <cstdint>
#include <map>

#include "host_api/effect_api.h"

namespace ombrix {

// Ids of the base's parameters, supplied by the effect (backendParamIds).
struct BackendParamIds {
  int32_t hardwareAcceleration = 0;
  int32_t useLowerPrecision = 0;
  int32_t parallel = 0;
  int32_t samples = 0;
  int32_t computationTiles = 0;
  int32_t groupStart = 0;
  int32_t groupEnd = 0;
  int32_t reserved1 = 0;  // read by nothing
  int32_t reserved2 = 0;  // read by nothing
  int32_t deactivatePrerendering = 0;
  int32_t writeLogs = 0;
  int32_t reserved3 = 0;  // read by nothing
  int32_t reserved4 = 0;  // read by nothing
};

// Parameter id -> host index. Entries are never removed.
extern std::map<int16_t, int16_t> paramMap;

// Enters id -> index; an id already present raises std::runtime_error
// ("key <id> already present in param map") after an error line.
void registerParam(int16_t id, int16_t index);
// The host index of `id`; a missing id raises std::runtime_error
// ("key <id> not present in param map") after logging the same text.
int32_t paramIndex(int16_t id);

// Outcome of one parameter checkout: the first host error of the checkout and
// check-in, and whether the definition holds the parameter's value (the
// checkout itself succeeded; a failed check-in keeps the value read).
struct ParamCheckout {
  PF_Err error = PF_Err_NONE;
  bool valueRead = false;
};

// Checks the parameter `id` out at the command's current time into `def`
// (cleared first) and, when that succeeded, in again. A failed checkout leaves
// `def` cleared. A missing id raises as paramIndex does.
ParamCheckout checkoutParam(PF_InData* inData, int32_t id, PF_ParamDef& def);

// Writes a parameter's display name into its definition with the host's ANSI
// strcpy. A host that refuses the copy (a null result) fails the command with
// error "could not name parameter {}" and std::exception: a parameter without
// its name could not be found again.
void nameParam(PF_InData* inData, PF_ParamDef& def, const char* name);

// Shows or hides the parameter at `index`: in Premiere Pro through
// PF_UpdateParamUI with PF_PUI_INVISIBLE, in After Effects through the
// parameter's stream flag AEGP_DynStreamFlag_HIDDEN. Host errors are ignored
// (the parameter stays as it was); a suite the host cannot supply raises 516.
void setParamVisible(PF_InData* inData, PF_OutData* outData, PF_ParamDef** params, int16_t index,
                     bool visible);

}  // namespace ombrix
