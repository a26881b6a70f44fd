// The parameters of the simulated host as a user sees them: looking one up by display name,
// setting a value from text (a choice, on/off, a number, "x,y") or by index within its range, and
// reading values back. korvane-render and the tests set parameters through these between renders.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "hostsim/host_impl.h"

namespace hostsim {

namespace {

constexpr double kFixedOne = 65536.0;  // 1.0 in the host's 16.16 fixed point

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be. It works byte by byte, so multi-byte characters are not case-folded
// as characters.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The whole text has to be a number. strtod stops at the first character it can't use, so "12px"
// leaves end short of the text's end and gives nullopt. Leading spaces are skipped by strtod and
// therefore accepted, trailing ones are not; "inf" and "nan" parse but fail the isfinite test.
std::optional<double> parseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<int> parseSwitch(const std::string& text) {
  const std::string t = lower(text);
  if (t == "on" || t == "true" || t == "yes" || t == "1") return 1;
  if (t == "off" || t == "false" || t == "no" || t == "0") return 0;
  return std::nullopt;
}

// A stream's default precision is six significant digits, so 0.12345678 becomes "0.123457". Use
// paramDef where the exact stored value matters.
std::string formatNumber(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

}  // namespace

// Returns copies made under the lock, so the list is a snapshot that later changes to the slots
// don't reach.
std::vector<ParamInfo> Host::params() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<ParamInfo> out;
  for (const ParamSlot& slot : impl_->slots) out.push_back(slot.info);
  return out;
}

// An exact match wins even when a slot differing only in case comes earlier; with duplicate exact
// names the first slot wins. A match that ignores case counts only if it is the sole one: with
// "Blur" and "BLUR" present, "blur" finds nothing.
std::optional<PF_ParamIndex> Host::findParam(const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::optional<PF_ParamIndex> loose;
  int looseCount = 0;
  for (const ParamSlot& slot : impl_->slots) {
    const PF_ParamType type = slot.info.type;
    // Group markers hold no value, so one that shares its name with a real parameter must neither
    // hide it nor make the loose match ambiguous.
    if (type == PF_Param_GROUP_START || type == PF_Param_GROUP_END) continue;
    if (slot.info.name == name) return slot.info.index;
    if (lower(slot.info.name) == lower(name)) {
      loose = slot.info.index;
      ++looseCount;
    }
  }
  if (looseCount == 1) return loose;
  return std::nullopt;
}

// Turns the text into a number or a pair and hands it to setParamValue or setPointValue, which do
// the range checks and the write. Failures at either stage arrive as std::invalid_argument.
void Host::setParam(const std::string& name, const std::string& value) {
  const auto index = findParam(name);
  if (!index) throw std::invalid_argument("no parameter named \"" + name + "\"");
  PF_ParamType type;
  std::vector<std::string> choices;
  {
    // The lock covers just this copy. findParam has already released the mutex and the setters
    // lock it again; std::mutex is not recursive, so holding it across those calls would deadlock.
    // The lookup relies on info.index being the slot's position in slots.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    type = impl_->slots[*index].info.type;
    choices = impl_->slots[*index].info.choices;
  }
  switch (type) {
    case PF_Param_POPUP: {
      // Choices are tried as exact text, then ignoring case, then as a position counted from 1.
      // With choices "Low" and "High", "high" matches at i = 1 and stores 2, and so does "2". Text
      // comes first so that a choice whose own name is a number can still be picked by name.
      for (size_t i = 0; i < choices.size(); ++i)
        if (choices[i] == value) return setParamValue(*index, static_cast<double>(i + 1));
      for (size_t i = 0; i < choices.size(); ++i)
        if (lower(choices[i]) == lower(value)) return setParamValue(*index, static_cast<double>(i + 1));
      const auto position = parseNumber(value);
      // Only wholeness is tested here; a position such as 0 or one past the last choice is refused
      // by setParamValue.
      if (position && *position == std::floor(*position)) return setParamValue(*index, *position);
      std::string list;
      for (const std::string& c : choices) list += (list.empty() ? "" : ", ") + c;
      throw std::invalid_argument("\"" + value + "\" is not a choice of \"" + name + "\" (" + list +
                                  ")");
    }
    case PF_Param_CHECKBOX: {
      const auto on = parseSwitch(value);
      if (!on) throw std::invalid_argument("\"" + name + "\" takes on or off, not \"" + value + "\"");
      return setParamValue(*index, *on);
    }
    case PF_Param_SLIDER:
    case PF_Param_FLOAT_SLIDER: {
      const auto number = parseNumber(value);
      // The two slider types share this case and differ in one point: "2.5" is refused for
      // PF_Param_SLIDER and accepted for PF_Param_FLOAT_SLIDER.
      const bool whole = type == PF_Param_SLIDER;
      if (!number || (whole && *number != std::floor(*number)))
        throw std::invalid_argument("\"" + name + "\" takes " + (whole ? "a whole number" : "a number") +
                                    ", not \"" + value + "\"");
      return setParamValue(*index, *number);
    }
    case PF_Param_POINT: {
      // Splits at the first comma, so "10,20,30" leaves "20,30" for y, which is no number, and
      // throws. "10, 20" works because parseNumber allows leading spaces.
      const size_t comma = value.find(',');
      const auto x = comma == std::string::npos ? std::nullopt : parseNumber(value.substr(0, comma));
      const auto y = comma == std::string::npos ? std::nullopt : parseNumber(value.substr(comma + 1));
      if (!x || !y) throw std::invalid_argument("\"" + name + "\" takes x,y, not \"" + value + "\"");
      return setPointValue(*index, *x, *y);
    }
    default:
      throw std::invalid_argument("\"" + name + "\" has no value to set");
  }
}

// Only slot.def is changed, and each check comes before its write, so a throw leaves the old value
// in place.
void Host::setParamValue(PF_ParamIndex index, double value) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (index < 0 || index >= static_cast<PF_ParamIndex>(impl_->slots.size()))
    throw std::invalid_argument("no parameter at index " + std::to_string(index));
  ParamSlot& slot = impl_->slots[index];
  PF_ParamDef& def = slot.def;
  const std::string& name = slot.info.name;
  // Builds the exception without throwing it, leaving a visible throw in each case of the switch.
  auto outside = [&](double low, double high) {
    return std::invalid_argument(formatNumber(value) + " is outside " + formatNumber(low) + ".." +
                                 formatNumber(high) + " of \"" + name + "\"");
  };
  switch (def.param_type) {
    case PF_Param_POPUP:
      // Positions run from 1 to num_choices, both included. The check has to precede the cast,
      // since converting a double that doesn't fit the integer type is undefined.
      if (value != std::floor(value) || value < 1 || value > def.u.pd.num_choices)
        throw outside(1, def.u.pd.num_choices);
      def.u.pd.value = static_cast<PF_ParamValue>(value);
      return;
    case PF_Param_CHECKBOX:
      def.u.bd.value = value != 0 ? 1 : 0;
      return;
    case PF_Param_SLIDER:
      // Wholeness is tested again because callers can come here by index without passing through
      // setParam.
      if (value != std::floor(value) || value < def.u.sd.valid_min || value > def.u.sd.valid_max)
        throw outside(def.u.sd.valid_min, def.u.sd.valid_max);
      def.u.sd.value = static_cast<PF_ParamValue>(value);
      return;
    case PF_Param_FLOAT_SLIDER:
      if (value < def.u.fs_d.valid_min || value > def.u.fs_d.valid_max)
        throw outside(def.u.fs_d.valid_min, def.u.fs_d.valid_max);
      def.u.fs_d.value = value;
      return;
    default:
      throw std::invalid_argument("\"" + name + "\" has no single value to set");
  }
}

void Host::setPointValue(PF_ParamIndex index, double x, double y) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (index < 0 || index >= static_cast<PF_ParamIndex>(impl_->slots.size()) ||
      impl_->slots[index].def.param_type != PF_Param_POINT)
    throw std::invalid_argument("no point parameter at index " + std::to_string(index));
  // A point is held in 16.16 fixed point: a coordinate past its range would wrap (65836 to 300)
  // and move the point without a word.
  auto fixed = [&](double value, const char* axis) {
    const double scaled = std::round(value * kFixedOne);
    constexpr double low = std::numeric_limits<PF_Fixed>::min();
    constexpr double high = std::numeric_limits<PF_Fixed>::max();
    // Written as a negated "inside" test so that NaN, for which both comparisons are false, is
    // refused too. At the edges, -32768 scales to exactly the lowest value and passes, while 32768
    // scales to 2147483648, one past the highest, and throws.
    if (!(scaled >= low && scaled <= high))
      throw std::invalid_argument("\"" + impl_->slots[index].info.name + "\": " + axis + " " +
                                  formatNumber(value) + " is outside what the host's 16.16 " +
                                  "fixed-point coordinates hold (-32768 to under 32768)");
    return static_cast<PF_Fixed>(scaled);
  };
  // Both axes are converted before either is stored, so a bad y can't leave the point with a new x
  // and an old y.
  const PF_Fixed fixedX = fixed(x, "x");
  const PF_Fixed fixedY = fixed(y, "y");
  PF_PointDef& point = impl_->slots[index].def.u.td;
  point.x_value = fixedX;
  point.y_value = fixedY;
}

PF_ParamDef Host::paramDef(PF_ParamIndex index) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (index < 0 || index >= static_cast<PF_ParamIndex>(impl_->slots.size()))
    throw std::invalid_argument("no parameter at index " + std::to_string(index));
  return impl_->slots[index].def;
}

// Gives the text form of the stored value. Types without one, such as group markers, yield an
// empty string, while an index out of range throws.
std::string Host::paramValueText(PF_ParamIndex index) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (index < 0 || index >= static_cast<PF_ParamIndex>(impl_->slots.size()))
    throw std::invalid_argument("no parameter at index " + std::to_string(index));
  const ParamSlot& slot = impl_->slots[index];
  const PF_ParamDef& def = slot.def;
  switch (def.param_type) {
    case PF_Param_POPUP: {
      const int position = def.u.pd.value;
      // The stored position counts from 1 and the vector from 0. A position with no matching
      // choice text is shown as its number.
      if (position >= 1 && static_cast<size_t>(position) <= slot.info.choices.size())
        return slot.info.choices[position - 1];
      return std::to_string(position);
    }
    case PF_Param_CHECKBOX: return def.u.bd.value ? "on" : "off";
    case PF_Param_SLIDER: return std::to_string(def.u.sd.value);
    case PF_Param_FLOAT_SLIDER: return formatNumber(def.u.fs_d.value);
    case PF_Param_POINT:
      // Shows what is really held after rounding to 1/65536: a coordinate set to 0.1 is stored as
      // 6554 and reads back as 0.100006.
      return formatNumber(def.u.td.x_value / kFixedOne) + "," +
             formatNumber(def.u.td.y_value / kFixedOne);
    default: return "";
  }
}

// An unknown index throws, as in the other lookups by index, so false does mean a parameter that
// exists and is not hidden.
bool Host::paramHidden(PF_ParamIndex index) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (index < 0 || index >= static_cast<PF_ParamIndex>(impl_->slots.size()))
    throw std::invalid_argument("no parameter at index " + std::to_string(index));
  return impl_->slots[index].hidden;
}

}  // namespace hostsim
