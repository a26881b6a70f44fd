// Shared pieces of the depth effect's tests. End-to-end tests drive the
// module through EffectMain with the simulated host (the host tests' fixture:
// fresh private module copies, log capture, ledger checks); the parameter and
// argument tests call the effect class in this process through a small fake of
// the host's parameter callbacks.
#pragma once

// The host tests' fixture loads its test effect by default; here every host
// loads the depth effect's module.
#ifndef KORVANE_TEST_EFFECT_PATH
#define KORVANE_TEST_EFFECT_PATH KORVANE_MODULE_PATH
#endif
#include "../host/effect_fixture.h"

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_api/effect_api.h"
#include "hostsim/hostsim.h"

namespace korvane_test {

// A fresh module copy after Global Setup, Params Setup and Sequence Setup.
inline std::unique_ptr<hostsim::Host> readyHost(hostsim::Mode mode = hostsim::Mode::afterEffects) {
  auto host = freshHost(mode);
  EXPECT_EQ(host->globalSetup().code, PF_Err_NONE);
  EXPECT_EQ(host->paramsSetup().code, PF_Err_NONE);
  EXPECT_EQ(host->sequenceSetup().code, PF_Err_NONE);
  return host;
}

// The host's parameter callbacks in this process: add_param keeps the
// definitions, checkout_param hands them out (by host index; index 0 is the
// layer), checkin_param counts. A host error can be set for the n-th checkout
// or check-in. One at a time per thread.
class ParamHost {
 public:
  PF_InData in{};
  PF_OutData out{};
  PF_UtilCallbacks utils{};
  std::vector<PF_ParamDef> defs{PF_ParamDef{}};  // index 0: the input layer
  std::vector<std::string> choiceLists{std::string()};
  int checkouts = 0;
  int checkins = 0;
  int failCheckoutAt = 0;  // n > 0: the n-th checkout answers 516
  int failCheckinAt = 0;
  int failAddAt = 0;

  ParamHost() {
    current() = this;
    utils.ansi.strcpy = [](A_char* dest, const A_char* src) { return std::strcpy(dest, src); };
    in.utils = &utils;
    in.inter.add_param = &addParam;
    in.inter.checkout_param = &checkoutParam;
    in.inter.checkin_param = &checkinParam;
    in.time_step = 1;
    in.time_scale = 24;
  }
  ~ParamHost() { current() = nullptr; }
  ParamHost(const ParamHost&) = delete;
  ParamHost& operator=(const ParamHost&) = delete;

 private:
  static ParamHost*& current() {
    thread_local ParamHost* host = nullptr;
    return host;
  }
  static PF_Err addParam(PF_ProgPtr, PF_ParamIndex, PF_ParamDefPtr def) {
    ParamHost& host = *current();
    if (host.failAddAt > 0 && static_cast<int>(host.defs.size()) == host.failAddAt)
      return PF_Err_BAD_CALLBACK_PARAM;
    host.defs.push_back(*def);
    host.choiceLists.push_back(def->param_type == PF_Param_POPUP ? def->u.pd.namesptr : "");
    return PF_Err_NONE;
  }
  static PF_Err checkoutParam(PF_ProgPtr, PF_ParamIndex index, A_long, A_long, A_u_long,
                              PF_ParamDef* def) {
    ParamHost& host = *current();
    if (++host.checkouts == host.failCheckoutAt) return PF_Err_BAD_CALLBACK_PARAM;
    if (index < 0 || index >= static_cast<PF_ParamIndex>(host.defs.size()))
      return PF_Err_BAD_CALLBACK_PARAM;
    *def = host.defs[index];
    return PF_Err_NONE;
  }
  static PF_Err checkinParam(PF_ProgPtr, PF_ParamDef*) {
    ParamHost& host = *current();
    return ++host.checkins == host.failCheckinAt ? PF_Err_BAD_CALLBACK_PARAM : PF_Err_NONE;
  }
};

}  // namespace korvane_test
