// The module's parameters as korvane-render presents them: which are hidden whatever the user
// sets (the host never shows them, so the tool refuses to set them) and which other setting
// shows each of the rest, found by asking the module's own visibility rules (Update Parameter UI)
// one changed setting at a time; and the parameter list of --help with units and ranges as the
// user types them. Called by main after Params Setup, before any user value is set.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "hostsim/hostsim.h"

namespace korvane_render {

struct ParamNote {
  bool hidden = false;                 // shown by no single setting
  std::vector<std::string> shownWith;  // e.g. "Mapping mode Guided", "Extra Details on"
};

// " (only with Extra Details on)": the settings that show a parameter; empty when none does.
std::string shownWithText(const ParamNote& note);

// Leaves every value as it found it.
std::map<PF_ParamIndex, ParamNote> probeVisibility(hostsim::Host& host);

void printParams(std::FILE* out, hostsim::Host& host,
                 const std::map<PF_ParamIndex, ParamNote>& notes);

}  // namespace korvane_render
