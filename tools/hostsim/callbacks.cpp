// The interaction and utility callbacks of the simulated host (in_data's inter and utils):
// parameter checkout and check-in, add_param, progress and abort, copy, platform data and the
// ANSI helpers. Each finds its command through effect_ref, counts the call and answers any fault
// injected into it before it does its work.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "hostsim/host_impl.h"

namespace hostsim {

namespace {

// The three ARGB layouts with 8, 16 and 32 bits per channel; copyWorld turns down worlds in other
// formats.
bool isHostMemoryFormat(PF_PixelFormat format) {
  return format == PF_PixelFormat_ARGB32 || format == PF_PixelFormat_ARGB64 ||
         format == PF_PixelFormat_ARGB128;
}

// Empty entries are kept, so the result has one entry more than there are bars: "A||B" gives
// three, and an empty string gives one. addParam compares this count with the declared one.
std::vector<std::string> splitChoices(const std::string& names) {
  std::vector<std::string> choices;
  std::string current;
  for (char c : names) {
    if (c == '|') {
      choices.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  choices.push_back(current);
  return choices;
}

// Decodes UTF-8 into wide characters; a byte that does not start a valid sequence is taken as is.
std::wstring widen(const std::string& text) {
  std::wstring out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The number of continuation bytes the lead byte announces. Stray continuation bytes and
    // values from 0xF8 up get 0, so they stand for themselves.
    int extra = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (c >= 0xF8 || (c >= 0x80 && c < 0xC0)) extra = 0;
    // Masks off the length bits of the lead byte. For C3 A9, extra is 1 and the mask 0x1F, which
    // leaves 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
    uint32_t code = extra == 0 ? c : (c & (0x3F >> extra));
    // The last continuation byte must lie inside the text, so a sequence cut off at the end is
    // invalid. With no continuation bytes the test always holds.
    bool valid = i + extra < text.size() + (extra == 0 ? 1 : 0);
    for (int k = 1; valid && k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (next & 0x3F);
    }
    // Only the lead byte is consumed, so the bytes after it are decoded afresh and a valid
    // character among them survives.
    if (!valid) {
      out += static_cast<wchar_t>(c);
      ++i;
      continue;
    }
    out += static_cast<wchar_t>(code);
    i += extra + 1;
  }
  return out;
}

}  // namespace

// The reference is really a Call pointer handed back by the effect. It is looked up among the
// active host's live calls before anything is read through it, so a null or outdated one yields
// null.
Call* Host::Impl::liveCall(PF_ProgPtr ref) {
  Impl* host = gActive.load();
  auto* call = reinterpret_cast<Call*>(ref);
  if (!host || !call || !host->isLive(call)) return nullptr;
  return call;
}

// Hands out a copy of the stored definition under a new mark, adding pixels for a layer. The copy
// is made under the lock, the frame is prepared without it, and the lock is taken again to record
// the checkout.
PF_Err Host::Impl::checkoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long what_time,
                                 A_long /*time_step*/, A_u_long time_scale, PF_ParamDef* param) {
  Call* call = liveCall(ref);
  if (!call) return PF_Err_BAD_CALLBACK_PARAM;
  Impl* host = call->host;
  PF_Err code;
  if (host->fault(Callback::checkoutParam, &code)) return code;
  if (!param) return PF_Err_BAD_CALLBACK_PARAM;
  PF_ParamDef def;
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    if (index < 0 || index >= static_cast<PF_ParamIndex>(host->slots.size()))
      return PF_Err_BAD_CALLBACK_PARAM;
    def = host->slots[index].def;
  }
  // Changes only the local copy; the slot keeps its full-size point for later checkouts.
  if (call->job) call->job->downsamplePoint(def);
  std::unique_ptr<World> layer;
  if (def.param_type == PF_Param_LAYER) {
    // A layer starts out as a zeroed world and stays so when there is no job or no frame at that
    // time. The checkout still succeeds and has to be checked in like the others.
    std::memset(&def.u.ld, 0, sizeof def.u.ld);
    Job* job = call->job;
    if (job) {
      auto frame = job->frameAt(job->clipTime(what_time, time_scale));
      if (frame) {
        const PF_PixelFormat format = job->format;
        layer = makeWorld(frameRegion(*frame, format, job->width, job->height,
                                      {0, 0, job->width, job->height},
                                      job->options.rowPadPixels));
        job->trackGpu(*layer);
        // This copies the world's description, while the World object itself moves into the
        // checkout record below and lives there until check-in.
        def.u.ld = layer->def;
      }
    }
  }
  std::lock_guard<std::mutex> lock(host->mutex);
  // The mark travels inside the effect's copy and is the key checkinParam looks up, so the effect
  // must hand back a definition with this field intact.
  def.reserved_checkout = host->nextCheckoutMark++;
  ParamCheckout& checkout = host->paramCheckouts[def.reserved_checkout];
  checkout.index = index;
  checkout.owner = call;
  checkout.cmd = call->cmd;
  checkout.layer = std::move(layer);
  *param = def;
  return PF_Err_NONE;
}

PF_Err Host::Impl::checkinParam(PF_ProgPtr ref, PF_ParamDef* param) {
  Call* call = liveCall(ref);
  if (!call) return PF_Err_BAD_CALLBACK_PARAM;
  Impl* host = call->host;
  PF_Err code;
  if (host->fault(Callback::checkinParam, &code)) return code;
  if (!param) return PF_Err_BAD_CALLBACK_PARAM;
  // Declared before the lock so that it is destroyed after it: the pixels are released once the
  // mutex is free again.
  std::unique_ptr<World> layer;
  std::lock_guard<std::mutex> lock(host->mutex);
  auto it = host->paramCheckouts.find(param->reserved_checkout);
  // A second check-in of the same parameter also ends here, because the first one erased its mark.
  if (it == host->paramCheckouts.end()) {
    host->violations.push_back("check-in of a parameter that is not checked out (mark " +
                               std::to_string(param->reserved_checkout) + ")");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  layer = std::move(it->second.layer);
  host->paramCheckouts.erase(it);
  return PF_Err_NONE;
}

PF_Err Host::Impl::addParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDefPtr def) {
  Call* call = liveCall(ref);
  if (!call) return PF_Err_BAD_CALLBACK_PARAM;
  Impl* host = call->host;
  if (call->cmd != PF_Cmd_PARAMS_SETUP) {
    host->violation("add_param outside Params Setup");
    return PF_Err_INVALID_CALLBACK;
  }
  PF_Err code;
  if (host->fault(Callback::addParam, &code)) return code;
  if (!def) return PF_Err_BAD_CALLBACK_PARAM;
  std::lock_guard<std::mutex> lock(host->mutex);
  const auto next = static_cast<PF_ParamIndex>(host->slots.size());
  // Parameters can only be appended: with three slots present, the index must be 3 or -1.
  if (index != -1 && index != next) return PF_Err_INVALID_INDEX;
  ParamSlot slot;
  slot.def = *def;
  // The name is read as a C string just below, so it must end within its array even if the effect
  // filled it completely.
  slot.def.name[sizeof slot.def.name - 1] = '\0';
  slot.def.reserved_checkout = 0;
  ParamInfo& info = slot.info;
  info.index = next;
  info.id = def->uu.id;
  info.type = def->param_type;
  info.name = slot.def.name;
  info.flags = def->flags;
  switch (def->param_type) {
    case PF_Param_POPUP: {
      if (!def->u.pd.namesptr) return PF_Err_BAD_CALLBACK_PARAM;
      // The slot keeps its own copy of the text, so the effect's pointer is not needed after this
      // call. The string sits behind a unique_ptr because the slot is moved into a vector that can
      // grow: the string object stays put, and so does the pointer stored in the definition.
      slot.names = std::make_unique<std::string>(def->u.pd.namesptr);
      slot.def.u.pd.namesptr = slot.names->c_str();
      info.choices = splitChoices(*slot.names);
      // A wrong count is recorded as a violation, but the popup is still added, with the choices
      // its names give.
      if (static_cast<size_t>(def->u.pd.num_choices) != info.choices.size())
        host->violations.push_back("popup \"" + info.name + "\" declares " +
                                   std::to_string(def->u.pd.num_choices) + " choices and names " +
                                   std::to_string(info.choices.size()));
      break;
    }
    case PF_Param_CHECKBOX:
      slot.label = std::make_unique<std::string>(def->u.bd.nameptr ? def->u.bd.nameptr : "");
      slot.def.u.bd.nameptr = slot.label->c_str();
      info.label = *slot.label;
      break;
    case PF_Param_LAYER:
    case PF_Param_SLIDER:
    case PF_Param_FLOAT_SLIDER:
    case PF_Param_POINT:
    case PF_Param_GROUP_START:
    case PF_Param_GROUP_END:
    case PF_Param_NO_DATA:
      break;
    default:
      return PF_Err_UNRECOGNIZED_PARAM_TYPE;
  }
  slot.hidden = (def->ui_flags & PF_PUI_INVISIBLE) != 0;
  // Must follow the switch, so that the pointers copied here are the slot's own strings and not
  // the effect's.
  info.definition = slot.def;
  host->slots.push_back(std::move(slot));
  return PF_Err_NONE;
}

// Progress and abort calls share one counter per job. With cancelAtProgressCall at 3, the first
// two calls pass and the third and later ones cancel; 0 or less never cancels. A call answered by
// an injected fault is not counted.
PF_Err Host::Impl::progressOrAbort(PF_ProgPtr ref, Callback callback) {
  Call* call = liveCall(ref);
  if (!call) return PF_Err_BAD_CALLBACK_PARAM;
  PF_Err code;
  if (call->host->fault(callback, &code)) return code;
  if (call->job) {
    const int n = ++call->job->progressCalls;
    const int cancelAt = call->job->options.cancelAtProgressCall;
    if (cancelAt > 0 && n >= cancelAt) return PF_Interrupt_CANCEL;
  }
  return PF_Err_NONE;
}

PF_Err Host::Impl::abortCallback(PF_ProgPtr ref) { return progressOrAbort(ref, Callback::abort); }

PF_Err Host::Impl::progressCallback(PF_ProgPtr ref, A_long, A_long) {
  return progressOrAbort(ref, Callback::progress);
}

// A missing rectangle means the whole world. Nothing is scaled or converted: from a 100 by 50
// source to an 80 by 60 target, the top left 80 by 50 pixels are copied.
PF_Err Host::Impl::copyWorld(PF_ProgPtr ref, PF_EffectWorld* src, PF_EffectWorld* dst,
                             PF_Rect* src_r, PF_Rect* dst_r) {
  Call* call = liveCall(ref);
  if (!call) return PF_Err_BAD_CALLBACK_PARAM;
  PF_Err code;
  if (call->host->fault(Callback::copy, &code)) return code;
  if (!src || !dst || !src->data || !dst->data) return PF_Err_BAD_CALLBACK_PARAM;
  const PF_PixelFormat format = src->reserved_pixel_format;
  if (format != dst->reserved_pixel_format || !isHostMemoryFormat(format))
    return PF_Err_BAD_CALLBACK_PARAM;
  const int bpp = Image::bytesPerPixel(format);
  const PF_LRect sr = intersect(src_r ? *src_r : PF_LRect{0, 0, src->width, src->height},
                                {0, 0, src->width, src->height});
  const PF_LRect dr = intersect(dst_r ? *dst_r : PF_LRect{0, 0, dst->width, dst->height},
                                {0, 0, dst->width, dst->height});
  const int width = std::min(sr.right - sr.left, dr.right - dr.left);
  const int height = std::min(sr.bottom - sr.top, dr.bottom - dr.top);
  for (int y = 0; y < height; ++y) {
    // Goes row by row because rowbytes may include padding and differ between the worlds. The
    // ptrdiff_t cast keeps the row offset from overflowing an int, and memmove allows a row to
    // overlap itself.
    std::memmove(static_cast<uint8_t*>(dst->data) + (dr.top + y) * static_cast<ptrdiff_t>(dst->rowbytes) +
                     dr.left * bpp,
                 static_cast<const uint8_t*>(src->data) +
                     (sr.top + y) * static_cast<ptrdiff_t>(src->rowbytes) + sr.left * bpp,
                 static_cast<size_t>(width) * bpp);
  }
  return PF_Err_NONE;
}

// The buffer must hold PF_PLATFORM_PATH_LEN characters of the requested kind. Longer paths are cut
// to leave room for the terminator; in the wide form the limit counts characters after decoding.
PF_Err Host::Impl::getPlatformData(PF_ProgPtr ref, PF_PlatDataID which, void* data) {
  Call* call = liveCall(ref);
  if (!call) return PF_Err_BAD_CALLBACK_PARAM;
  PF_Err code;
  if (call->host->fault(Callback::getPlatformData, &code)) return code;
  if (!data) return PF_Err_BAD_CALLBACK_PARAM;
  const std::string& path = call->host->path;
  if (which == PF_PlatData_EXE_FILE_PATH_DEPRECATED) {
    const size_t n = std::min(path.size(), static_cast<size_t>(PF_PLATFORM_PATH_LEN - 1));
    std::memcpy(data, path.data(), n);
    static_cast<char*>(data)[n] = '\0';
    return PF_Err_NONE;
  }
  if (which == PF_PlatData_EXE_FILE_PATH_W) {
    const std::wstring wide = widen(path);
    const size_t n = std::min(wide.size(), static_cast<size_t>(PF_PLATFORM_PATH_LEN - 1));
    std::wmemcpy(static_cast<wchar_t*>(data), wide.data(), n);
    static_cast<wchar_t*>(data)[n] = L'\0';
    return PF_Err_NONE;
  }
  return PF_Err_BAD_CALLBACK_PARAM;
}

// There is no effect_ref here, so the active host is used, and without one the copy still works.
// The caller must provide a large enough destination.
A_char* Host::Impl::ansiStrcpy(A_char* dest, const A_char* src) {
  Impl* host = gActive.load();
  PF_Err code;
  if (host && host->fault(Callback::ansiStrcpy, &code)) return nullptr;
  if (!dest || !src) return nullptr;
  return std::strcpy(dest, src);
}

A_long Host::Impl::ansiSprintf(A_char* buffer, const A_char* format, ...) {
  CallbackTimer timer;  // variadic: not wrapped by timed<>
  Impl* host = gActive.load();
  PF_Err code;
  if (host && host->fault(Callback::ansiSprintf, &code)) return -1;
  if (!buffer || !format) return -1;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, PF_MAX_EFFECT_MSG_LEN + 1, format, args);
  va_end(args);
  // vsnprintf returns the length the full text would have had, so a cut message reports the length
  // actually stored. A negative error result passes through unchanged.
  return std::min(n, PF_MAX_EFFECT_MSG_LEN);
}

}  // namespace hostsim
