// Parameter visibility probing and the parameter list of korvane-render's --help (see
// param_help.h).
#include "hostsim/cli/param_help.h"

#include <algorithm>
#include <sstream>

namespace korvane_render {

namespace {

// An integer slider is tried this many steps above its value for a setting that shows others.
constexpr int kSliderSteps = 16;

// Runs the module's visibility command, then reads the hidden flag of each parameter. When the
// command fails, all count as shown; in the baseline of probeVisibility that leaves no parameter
// with a note and none marked hidden.
std::vector<bool> visibility(hostsim::Host& host, size_t count) {
  std::vector<bool> shown(count, true);
  if (host.updateParamsUI().code != PF_Err_NONE) return shown;
  for (size_t i = 0; i < count; ++i) shown[i] = !host.paramHidden(static_cast<PF_ParamIndex>(i));
  return shown;
}

// The 0 for other types is never written back: trials gives those types nothing to try, and
// probeVisibility restores a value only after a trial.
double valueOf(const PF_ParamDef& def) {
  switch (def.param_type) {
    case PF_Param_POPUP: return def.u.pd.value;
    case PF_Param_CHECKBOX: return def.u.bd.value;
    case PF_Param_SLIDER: return def.u.sd.value;
    default: return 0;
  }
}

// The settings to try for one parameter, with the text that names each.
std::vector<std::pair<double, std::string>> trials(const hostsim::ParamInfo& info,
                                                   const PF_ParamDef& def) {
  std::vector<std::pair<double, std::string>> list;
  switch (def.param_type) {
    case PF_Param_POPUP:
      // Popup values count from 1, the choice names from 0. The current value is left out because
      // the baseline already covers it: with value 2 of 3 choices, 1 and 3 are tried. The size
      // test keeps the index within the names.
      for (int i = 1; i <= def.u.pd.num_choices; ++i)
        if (i != def.u.pd.value && static_cast<size_t>(i) <= info.choices.size())
          list.emplace_back(i, info.name + " " + info.choices[static_cast<size_t>(i - 1)]);
      break;
    case PF_Param_CHECKBOX:
      list.emplace_back(def.u.bd.value ? 0 : 1, info.name + (def.u.bd.value ? " off" : " on"));
      break;
    case PF_Param_SLIDER:
      // Value 3 with a maximum of 10 tries 4 to 10; with a maximum of 100 it stops at 19. Values
      // below the current one are not tried.
      for (int v = def.u.sd.value + 1; v <= def.u.sd.valid_max && v <= def.u.sd.value + kSliderSteps; ++v)
        list.emplace_back(v, info.name + " " + std::to_string(v) + " or more");
      break;
    default: break;
  }
  return list;
}

// Stream formatting drops trailing zeros, giving "100" and "0.5" where std::to_string would give
// "100.000000" and "0.500000".
std::string number(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

std::string describe(hostsim::Host& host, const hostsim::ParamInfo& info) {
  const PF_ParamDef& def = info.definition;
  // The current value is printed as the default, which holds only while no user value is set and
  // probeVisibility has put its trial values back.
  const std::string value = host.paramValueText(info.index);
  switch (info.type) {
    case PF_Param_POPUP: {
      std::string text = "choice";
      for (size_t i = 0; i < info.choices.size(); ++i)
        text += (i ? " | " : " ") + std::to_string(i + 1) + " " + info.choices[i];
      return text + " (default " + value + ")";
    }
    case PF_Param_CHECKBOX: return "on/off (default " + value + ")";
    case PF_Param_SLIDER:
      return "whole number " + std::to_string(def.u.sd.valid_min) + " to " +
             std::to_string(def.u.sd.valid_max) + " (default " + value + ")";
    case PF_Param_FLOAT_SLIDER: {
      const std::string range = number(def.u.fs_d.valid_min) + " to " + number(def.u.fs_d.valid_max);
      if (def.u.fs_d.display_flags & PF_ValueDisplayFlag_PERCENT)
        return "percent " + range + ", 100 = 1.0 (default " + value + ")";
      return "number " + range + " (default " + value + ")";
    }
    case PF_Param_POINT:
      return "x,y in pixels of the full-size layer, each -32768 to under 32768 (default " + value +
             ")";
    default: return "";
  }
}

}  // namespace

// Starts with a space so that callers can append it straight to a name. Two settings A and B give
// " (only with A or B)".
std::string shownWithText(const ParamNote& note) {
  std::string text;
  for (size_t i = 0; i < note.shownWith.size(); ++i)
    text += (i == 0 ? " (only with " : " or ") + note.shownWith[i];
  return text.empty() ? text : text + ")";
}

// Changes one control at a time, with all others at their original values, and compares what is
// shown with the baseline. A parameter that needs two settings changed together is therefore found
// by no trial and ends up hidden.
std::map<PF_ParamIndex, ParamNote> probeVisibility(hostsim::Host& host) {
  const std::vector<hostsim::ParamInfo> params = host.params();
  const size_t count = params.size();
  const std::vector<bool> base = visibility(host, count);
  std::map<PF_ParamIndex, ParamNote> notes;
  for (const hostsim::ParamInfo& control : params) {
    const PF_ParamDef def = host.paramDef(control.index);
    const double original = valueOf(def);
    // Reset for each control, so a control adds at most one text per parameter. A slider whose
    // values 4 to 19 all show it is noted once, as "4 or more", because trials lists the lowest
    // value first.
    std::vector<bool> noted(count, false);
    const std::vector<std::pair<double, std::string>> tried = trials(control, def);
    for (const auto& [value, text] : tried) {
      host.setParamValue(control.index, value);
      const std::vector<bool> shown = visibility(host, count);
      for (size_t i = 0; i < count; ++i) {
        // What the baseline already shows needs no condition, even if some trial would hide it.
        if (base[i] || !shown[i] || noted[i]) continue;
        noted[i] = true;
        notes[static_cast<PF_ParamIndex>(i)].shownWith.push_back(text);
      }
    }
    // Restored before the next control is tried, or the trials would add up and a note would name
    // only one of the settings it needs.
    if (!tried.empty()) host.setParamValue(control.index, original);
  }
  // Run for its effect on the host, not its result: the last update saw a trial value, and the
  // hidden flags must match the restored values again.
  visibility(host, count);
  // Index 0 is the input layer. The lookup creates missing entries, so each later parameter has a
  // note afterwards.
  for (size_t i = 1; i < count; ++i) {
    ParamNote& note = notes[static_cast<PF_ParamIndex>(i)];
    note.hidden = !base[i] && note.shownWith.empty();
  }
  return notes;
}

void printParams(std::FILE* out, hostsim::Host& host,
                 const std::map<PF_ParamIndex, ParamNote>& notes) {
  std::fprintf(out, "\nParameters of %s (%s), set with -p \"NAME=VALUE\":\n",
               host.modulePath().c_str(),
               host.mode() == hostsim::Mode::premierePro ? "Premiere Pro" : "After Effects");
  std::fprintf(out, "a choice by its name or its position (counting from 1); hidden parameters "
                    "cannot be set.\n");
  int depth = 0;
  for (const hostsim::ParamInfo& info : host.params()) {
    if (info.index == 0) continue;  // the input layer, given by the inputs
    if (info.type == PF_Param_GROUP_END) {
      // Held at 0 because a group end without a start would otherwise make the depth negative,
      // which turns into a huge indent when cast to size_t.
      depth = std::max(0, depth - 1);
      continue;
    }
    const std::string indent(2 + 2 * static_cast<size_t>(depth), ' ');
    const auto found = notes.find(info.index);
    // A parameter without a note is listed as shown without conditions.
    const ParamNote note = found == notes.end() ? ParamNote{} : found->second;
    if (info.type == PF_Param_GROUP_START) {
      std::fprintf(out, "%s[%s]%s\n", indent.c_str(), info.name.c_str(),
                   note.hidden ? " (hidden)" : shownWithText(note).c_str());
      // Hidden groups count too, since their end marker still lowers the depth.
      ++depth;
      continue;
    }
    if (note.hidden) {
      std::fprintf(out, "%s\"%s\": hidden (no setting shows it here; it cannot be set)\n",
                   indent.c_str(), info.name.c_str());
      continue;
    }
    std::fprintf(out, "%s\"%s\"%s: %s\n", indent.c_str(), info.name.c_str(),
                 shownWithText(note).c_str(), describe(host, info).c_str());
  }
}

}  // namespace korvane_render
