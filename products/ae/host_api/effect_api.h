/*
 * The host effect API as this project speaks it: the records, command numbers, callbacks, suites,
 * flags and error codes through which a compositing host (After Effects, Premiere Pro, or our
 * simulated host in tools/hostsim) drives an effect module through its one entry point EffectMain.
 *
 * Written by us from what the effect relies on. Numbers that the host fixes (commands, error codes,
 * flag bits, suite names and versions, the application id of Premiere Pro) are the host's; parameter
 * type codes, pixel format codes and the layout of the records are our own. Plain C so that both the
 * module and any host can include it.
 *
 * Callers: the plug-in base (ombrix host layer) and the simulated host. Every callback taking an
 * effect_ref must be given the effect_ref of the command being run: the host uses it to find the
 * command's own records, which is what makes concurrent renders safe.
 */
#ifndef KORVANE_HOST_API_EFFECT_API_H
#define KORVANE_HOST_API_EFFECT_API_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Basic types ---------------------------------------------------------------------------- */

typedef int32_t A_long;
typedef uint32_t A_u_long;
typedef int16_t A_short;
typedef uint16_t A_u_short;
typedef char A_char;
typedef uint8_t A_Boolean;
typedef uint8_t PF_Boolean;
typedef int32_t PF_Err;
typedef int32_t A_Err;
typedef int32_t PF_Cmd;
typedef int32_t PF_Fixed; /* 16.16 fixed point */
typedef double PF_FpLong;
typedef float PF_FpShort;
typedef int32_t PF_ParamIndex;
typedef int32_t PF_ParamValue;
typedef int32_t PF_ParamType;
typedef int32_t PF_ParamFlags;
typedef int32_t PF_ParamUIFlags;
typedef int32_t PF_OutFlags;
typedef int32_t PF_OutFlags2;
typedef int32_t PF_PixelFormat;
typedef int32_t PF_GPU_Framework;
typedef int16_t PF_RenderOutputFlags;
typedef int32_t PF_PlatDataID;
typedef size_t A_HandleSize;
typedef void* PF_PixelPtr;

/* A movable block of host memory: the handle points at the host's pointer to the block, so the
 * block's address can be read through the handle without locking it. */
typedef void** PF_Handle;

/* Opaque reference to the command being run; the host decides what it points at. */
typedef struct PF_ProgressInfo* PF_ProgPtr;

typedef struct A_Time {
  A_long value;
  A_u_long scale;
} A_Time;

typedef struct PF_RationalScale {
  A_long num;
  A_u_long den;
} PF_RationalScale;

/* Rectangles are half-open: [left, right) x [top, bottom). */
typedef struct PF_LRect {
  A_long left;
  A_long top;
  A_long right;
  A_long bottom;
} PF_LRect;
typedef PF_LRect PF_Rect;
typedef PF_LRect PF_UnionableRect;

typedef struct PF_Point {
  A_long h;
  A_long v;
} PF_Point;

/* Opaque state of a parameter over a time span: equal states mean equal content. */
typedef struct PF_State {
  A_long reserved[4];
} PF_State;

/* ---- Commands ------------------------------------------------------------------------------- */

enum {
  PF_Cmd_ABOUT = 0,
  PF_Cmd_GLOBAL_SETUP = 1,
  PF_Cmd_UNUSED_0 = 2,
  PF_Cmd_GLOBAL_SETDOWN = 3,
  PF_Cmd_PARAMS_SETUP = 4,
  PF_Cmd_SEQUENCE_SETUP = 5,
  PF_Cmd_SEQUENCE_RESETUP = 6,
  PF_Cmd_SEQUENCE_FLATTEN = 7,
  PF_Cmd_SEQUENCE_SETDOWN = 8,
  PF_Cmd_DO_DIALOG = 9,
  PF_Cmd_FRAME_SETUP = 10,
  PF_Cmd_RENDER = 11,
  PF_Cmd_FRAME_SETDOWN = 12,
  PF_Cmd_USER_CHANGED_PARAM = 13,
  PF_Cmd_UPDATE_PARAMS_UI = 14,
  PF_Cmd_EVENT = 15,
  PF_Cmd_GET_EXTERNAL_DEPENDENCIES = 16,
  PF_Cmd_COMPLETELY_GENERAL = 17,
  PF_Cmd_QUERY_DYNAMIC_FLAGS = 18,
  PF_Cmd_AUDIO_RENDER = 19,
  PF_Cmd_AUDIO_SETUP = 20,
  PF_Cmd_AUDIO_SETDOWN = 21,
  PF_Cmd_ARBITRARY_CALLBACK = 22,
  PF_Cmd_SMART_PRE_RENDER = 23,
  PF_Cmd_SMART_RENDER = 24,
  PF_Cmd_RESERVED1 = 25,
  PF_Cmd_RESERVED2 = 26,
  PF_Cmd_RESERVED3 = 27,
  PF_Cmd_GET_FLATTENED_SEQUENCE_DATA = 28,
  PF_Cmd_TRANSLATE_PARAMS_TO_PREFS = 29,
  PF_Cmd_RESERVED4 = 30,
  PF_Cmd_SMART_RENDER_GPU = 31,
  PF_Cmd_GPU_DEVICE_SETUP = 32,
  PF_Cmd_GPU_DEVICE_SETDOWN = 33,
  PF_Cmd_NUM_CMDS = 34
};

/* ---- Error codes ---------------------------------------------------------------------------- */

enum {
  PF_Err_NONE = 0,
  PF_Err_OUT_OF_MEMORY = 4,
  PF_Err_MISSING_SUITE = 13, /* an effect suite that the host cannot supply */
  PF_Err_INTERNAL_STRUCT_DAMAGED = 512,
  PF_Err_INVALID_INDEX = 513,
  PF_Err_UNRECOGNIZED_PARAM_TYPE = 514,
  PF_Err_INVALID_CALLBACK = 515,
  PF_Err_BAD_CALLBACK_PARAM = 516,
  PF_Interrupt_CANCEL = 517
};

/* ---- Flags handed to the host at Global Setup ----------------------------------------------- */

enum {
  PF_OutFlag_NONE = 0,
  PF_OutFlag_WIDE_TIME_INPUT = 1 << 1,
  PF_OutFlag_SEQUENCE_DATA_NEEDS_FLATTENING = 1 << 4,
  PF_OutFlag_DISPLAY_ERROR_MESSAGE = 0x100, /* show out_data return_msg when the command returns */
  PF_OutFlag_DEEP_COLOR_AWARE = 1 << 25,
  PF_OutFlag_SEND_UPDATE_PARAMS_UI = 1 << 26
};

enum {
  PF_OutFlag2_NONE = 0,
  PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG = 0x8,
  PF_OutFlag2_SUPPORTS_SMART_RENDER = 0x400,
  PF_OutFlag2_FLOAT_COLOR_AWARE = 0x1000,
  PF_OutFlag2_AUTOMATIC_WIDE_TIME_INPUT = 0x20000,
  PF_OutFlag2_SUPPORTS_GET_FLATTENED_SEQUENCE_DATA = 0x800000,
  PF_OutFlag2_SUPPORTS_GPU_RENDER_F32 = 0x2000000,
  PF_OutFlag2_SUPPORTS_THREADED_RENDERING = 0x8000000
};

/* The application id (in_data appl_id) is four characters read as one big-endian word. */
#define PF_APPL_ID(a, b, c, d) \
  ((A_long)(((A_u_long)(a) << 24) | ((A_u_long)(b) << 16) | ((A_u_long)(c) << 8) | (A_u_long)(d)))
#define PF_APPL_ID_PREMIERE_PRO PF_APPL_ID('P', 'r', 'M', 'r')
#define PF_APPL_ID_AFTER_EFFECTS PF_APPL_ID('F', 'X', 'T', 'C')

/* ---- Worlds (frame buffers) ----------------------------------------------------------------- */

/* Our pixel format codes. Host-memory formats store channels A, R, G, B per pixel; the GPU format
 * stores B, G, R, A floats in device memory (reach it with "PF GPU Device Suite"). */
enum {
  PF_PixelFormat_INVALID = 0,
  PF_PixelFormat_ARGB32 = 1,      /* 8 bits per channel, 0..255 */
  PF_PixelFormat_ARGB64 = 2,      /* 16 bits per channel, 0..32768 */
  PF_PixelFormat_ARGB128 = 3,     /* 32-bit float per channel, 1.0 is white */
  PF_PixelFormat_GPU_BGRA128 = 4  /* 32-bit float per channel, in device memory */
};

/* A frame buffer. rowbytes may exceed width * bytes per pixel: the columns past width are padding.
 * For a GPU world data is null; its memory comes from GetGPUWorldData. */
typedef struct PF_LayerDef {
  void* reserved0;
  void* reserved1;
  A_long world_flags;
  PF_PixelPtr data;
  A_long rowbytes;
  A_long width;
  A_long height;
  PF_UnionableRect extent_hint;
  void* platform_ref;
  PF_RationalScale pix_aspect_ratio;
  A_long origin_x;
  A_long origin_y;
  /* The host's own record of the world's format; effects ask PF_GetPixelFormat instead. */
  PF_PixelFormat reserved_pixel_format;
  A_long dephault;
} PF_LayerDef;
typedef PF_LayerDef PF_EffectWorld;

/* ---- Parameters ----------------------------------------------------------------------------- */

/* Our parameter type codes. */
enum {
  PF_Param_RESERVED = -1,
  PF_Param_LAYER = 0,
  PF_Param_SLIDER = 1,
  PF_Param_CHECKBOX = 4,
  PF_Param_POINT = 6,
  PF_Param_POPUP = 7,
  PF_Param_NO_DATA = 9,
  PF_Param_FLOAT_SLIDER = 10,
  PF_Param_GROUP_START = 13,
  PF_Param_GROUP_END = 14
};

enum {
  PF_ParamFlag_START_COLLAPSED = 0x1,
  PF_ParamFlag_CANNOT_TIME_VARY = 0x2,
  PF_ParamFlag_SUPERVISE = 0x40
};

enum {
  PF_PUI_NONE = 0,
  PF_PUI_INVISIBLE = 0x200 /* in ui_flags: the parameter is hidden (Premiere Pro) */
};

enum {
  PF_ValueDisplayFlag_NONE = 0,
  PF_ValueDisplayFlag_PERCENT = 1
};

/* Integer slider. */
typedef struct PF_SliderDef {
  PF_ParamValue value;
  A_char value_str[32];
  A_char value_desc[32];
  PF_ParamValue valid_min;
  PF_ParamValue valid_max;
  PF_ParamValue slider_min;
  PF_ParamValue slider_max;
  PF_ParamValue dephault;
} PF_SliderDef;

typedef struct PF_FloatSliderDef {
  PF_FpLong value;
  PF_FpLong phase;
  A_char value_desc[32];
  PF_FpShort valid_min;
  PF_FpShort valid_max;
  PF_FpShort slider_min;
  PF_FpShort slider_max;
  PF_FpShort dephault;
  A_short precision;     /* decimal places shown */
  A_short display_flags; /* PF_ValueDisplayFlag_... */
  A_long fs_flags;
  PF_FpShort curve_tolerance;
  PF_Boolean useExponent;
  PF_FpShort exponent;
} PF_FloatSliderDef;

/* Checkbox: value 0 or 1; nameptr is the label beside the box (copied by the host at add time). */
typedef struct PF_CheckBoxDef {
  PF_ParamValue value;
  PF_Boolean dephault;
  A_char reserved;
  A_short reserved1;
  const A_char* nameptr;
} PF_CheckBoxDef;

/* Popup: value and dephault are 1-based choice positions; namesptr holds the choices separated by
 * '|' (copied by the host at add time). */
typedef struct PF_PopupDef {
  PF_ParamValue value;
  A_short num_choices;
  A_short dephault;
  const A_char* namesptr;
} PF_PopupDef;

/* Point in layer pixels, 16.16 fixed point. */
typedef struct PF_PointDef {
  PF_Fixed x_value;
  PF_Fixed y_value;
  A_char reserved[3];
  PF_Boolean restrict_bounds;
  PF_Fixed x_dephault;
  PF_Fixed y_dephault;
} PF_PointDef;

typedef union PF_ParamDefUnion {
  PF_LayerDef ld;
  PF_SliderDef sd;
  PF_FloatSliderDef fs_d;
  PF_CheckBoxDef bd;
  PF_PopupDef pd;
  PF_PointDef td;
} PF_ParamDefUnion;

typedef struct PF_ParamDef {
  union {
    A_long id; /* the effect's stable parameter id, set at add_param */
    A_long change_flags;
  } uu;
  PF_ParamUIFlags ui_flags;
  A_short ui_width;
  A_short ui_height;
  PF_ParamType param_type;
  A_char name[32];
  PF_ParamFlags flags;
  /* The host's own mark of a checked-out definition; effects keep it as checked out, so that the
   * host can match the check-in. */
  A_long reserved_checkout;
  PF_ParamDefUnion u;
} PF_ParamDef;
typedef PF_ParamDef* PF_ParamDefPtr;
typedef PF_ParamDef** PF_ParamList;

/* ---- Callbacks in in_data ------------------------------------------------------------------- */

typedef struct PF_InteractCallbacks {
  /* Fills *param with the parameter's definition and value at what_time; the value (and for a layer
   * parameter its pixels, in u.ld) stays valid until checkin_param. */
  PF_Err (*checkout_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long what_time,
                           A_long time_step, A_u_long time_scale, PF_ParamDef* param);
  PF_Err (*checkin_param)(PF_ProgPtr effect_ref, PF_ParamDef* param);
  /* Params Setup only: appends a definition (index -1) to the effect's list. */
  PF_Err (*add_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDefPtr def);
  /* PF_Interrupt_CANCEL when the user cancelled the render. */
  PF_Err (*abort)(PF_ProgPtr effect_ref);
  /* Reports count of total done; answers PF_Interrupt_CANCEL when the user cancelled the render. */
  PF_Err (*progress)(PF_ProgPtr effect_ref, A_long count, A_long total);
} PF_InteractCallbacks;

/* C-library text functions of the host. sprintf writes at most PF_MAX_EFFECT_MSG_LEN + 1 bytes,
 * terminator included: its one use is the return message. */
typedef struct PF_ANSICallbacks {
  A_char* (*strcpy)(A_char* dest, const A_char* src);
  A_long (*sprintf)(A_char* buffer, const A_char* format, ...);
} PF_ANSICallbacks;

enum {
  PF_PlatData_EXE_FILE_PATH_DEPRECATED = 1, /* the module's path as narrow text */
  PF_PlatData_EXE_FILE_PATH_W = 7           /* the module's path as wide text (wchar_t) */
};
/* Size in characters of the buffers that get_platform_data fills with a path. */
#define PF_PLATFORM_PATH_LEN 260

typedef struct PF_UtilCallbacks {
  /* Copies src into dst (same pixel format); null rectangles mean the whole world. */
  PF_Err (*copy)(PF_ProgPtr effect_ref, PF_EffectWorld* src, PF_EffectWorld* dst, PF_Rect* src_r,
                 PF_Rect* dst_r);
  /* Writes the datum `which` into data (a path: at most PF_PLATFORM_PATH_LEN characters,
   * terminator included). */
  PF_Err (*get_platform_data)(PF_ProgPtr effect_ref, PF_PlatDataID which, void* data);
  PF_ANSICallbacks ansi;
} PF_UtilCallbacks;

/* Suites are acquired by name and version and released with the same pair. A suite the host cannot
 * supply gives a non-zero result and a null pointer. */
typedef struct PF_SuiteBroker {
  A_Err (*acquire_suite)(const A_char* name, A_long version, const void** suite);
  A_Err (*release_suite)(const A_char* name, A_long version);
} PF_SuiteBroker;

/* ---- In and out records of every command ---------------------------------------------------- */

typedef struct PF_InData {
  PF_InteractCallbacks inter;
  PF_UtilCallbacks* utils;
  PF_ProgPtr effect_ref;
  A_long version;
  A_long appl_id; /* PF_APPL_ID_PREMIERE_PRO marks Premiere Pro */
  A_long num_params;
  A_long current_time; /* in units of time_scale */
  A_long time_step;    /* duration of one frame */
  A_long total_time;
  A_long local_time_step;
  A_u_long time_scale;
  A_long width; /* the input layer's full-resolution size */
  A_long height;
  PF_Rect extent_hint;
  A_long output_origin_x;
  A_long output_origin_y;
  PF_RationalScale downsample_x;
  PF_RationalScale downsample_y;
  PF_RationalScale pixel_aspect_ratio;
  PF_Handle global_data;
  PF_Handle sequence_data;
  PF_Handle frame_data;
  const PF_SuiteBroker* suites;
} PF_InData;

#define PF_MAX_EFFECT_MSG_LEN 255

typedef struct PF_OutData {
  A_u_long my_version;
  A_char name[32];
  PF_Handle global_data;
  A_long num_params;
  PF_Handle sequence_data; /* the effect's new sequence data, when it makes one */
  A_long flat_sdata_size;
  PF_Handle frame_data;
  A_long width;
  A_long height;
  PF_Point origin;
  PF_OutFlags out_flags;
  A_char return_msg[PF_MAX_EFFECT_MSG_LEN + 1]; /* shown when PF_OutFlag_DISPLAY_ERROR_MESSAGE */
  PF_OutFlags2 out_flags2;
} PF_OutData;

/* The extra record of User Changed Param: which parameter the user changed. */
typedef struct PF_UserChangedParamExtra {
  PF_ParamIndex param_index;
} PF_UserChangedParamExtra;

/* ---- Smart Pre-Render and Smart Render ------------------------------------------------------ */

enum {
  PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS = 1,
  PF_RenderOutputFlag_GPU_RENDER_POSSIBLE = 2
};

enum {
  PF_GPU_Framework_NONE = 0,
  PF_GPU_Framework_OPENCL = 1,
  PF_GPU_Framework_METAL = 2,
  PF_GPU_Framework_CUDA = 3
};

typedef struct PF_RenderRequest {
  PF_LRect rect; /* the pixels wanted, in downsampled layer coordinates */
  A_long field;
  A_long channel_mask;
  PF_Boolean preserve_rgb_of_zero_alpha;
  A_char unused[3];
  A_long reserved[4];
} PF_RenderRequest;

typedef struct PF_CheckoutResult {
  PF_LRect result_rect;     /* the pixels the checked-out frame will hold */
  PF_LRect max_result_rect; /* the most it could hold */
  PF_RationalScale par;
  A_long solid;
  PF_Boolean opaque;
  PF_Boolean reserved[3];
  A_long ref_width; /* the layer's full-resolution size */
  A_long ref_height;
  A_long reserved2[6];
} PF_CheckoutResult;

typedef void (*PF_DeletePreRenderDataFunc)(void* pre_render_data);

typedef struct PF_PreRenderInput {
  PF_RenderRequest output_request;
  A_short bitdepth;
  const void* gpu_data;
  PF_GPU_Framework what_gpu;
  A_u_long device_index;
} PF_PreRenderInput;

typedef struct PF_PreRenderOutput {
  PF_LRect result_rect;
  PF_LRect max_result_rect;
  PF_Boolean solid;
  PF_Boolean reserved;
  PF_RenderOutputFlags flags;
  /* Given back in the matching Smart Render's input; the host calls the delete function (when set)
   * once it no longer needs the data. */
  void* pre_render_data;
  PF_DeletePreRenderDataFunc delete_pre_render_data_func;
} PF_PreRenderOutput;

typedef struct PF_PreRenderCallbacks {
  /* Asks for the layer parameter `index` at what_time; checkout_id names the checkout in the
   * Smart Render that follows. */
  PF_Err (*checkout_layer)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long checkout_id,
                           const PF_RenderRequest* req, A_long what_time, A_long time_step,
                           A_u_long time_scale, PF_CheckoutResult* checkout_result);
} PF_PreRenderCallbacks;

typedef struct PF_PreRenderExtra {
  PF_PreRenderInput* input;
  PF_PreRenderOutput* output;
  PF_PreRenderCallbacks* cb;
} PF_PreRenderExtra;

typedef struct PF_SmartRenderInput {
  PF_RenderRequest output_request;
  A_short bitdepth;
  void* pre_render_data;
  const void* gpu_data;
  PF_GPU_Framework what_gpu;
  A_u_long device_index;
} PF_SmartRenderInput;

typedef struct PF_SmartRenderCallbacks {
  /* The pixels of a pre-render checkout; valid until checkin_layer_pixels or the end of the render.
   * Asking again for the same checkout gives the same world. */
  PF_Err (*checkout_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_id,
                                  PF_EffectWorld** pixels);
  PF_Err (*checkin_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_id);
  /* The output world of this render; asking again gives the same world. */
  PF_Err (*checkout_output)(PF_ProgPtr effect_ref, PF_EffectWorld** output);
} PF_SmartRenderCallbacks;

typedef struct PF_SmartRenderExtra {
  PF_SmartRenderInput* input;
  PF_SmartRenderCallbacks* cb;
} PF_SmartRenderExtra;

/* ---- Suites --------------------------------------------------------------------------------- */

#define kPFHandleSuite "PF Handle Suite"
#define kPFHandleSuiteVersion2 2
/* Handles are not cleared: a new block holds whatever was there. A handle may be disposed while
 * locked. */
typedef struct PF_HandleSuite2 {
  PF_Handle (*host_new_handle)(A_HandleSize size);
  void* (*host_lock_handle)(PF_Handle handle);
  void (*host_unlock_handle)(PF_Handle handle);
  void (*host_dispose_handle)(PF_Handle handle);
  A_HandleSize (*host_get_handle_size)(PF_Handle handle);
} PF_HandleSuite2;

#define kPFANSISuite "PF ANSI Suite"
#define kPFANSISuiteVersion1 1
typedef struct PF_ANSICallbacksSuite1 {
  A_char* (*strcpy)(A_char* dest, const A_char* src);
  /* Writes at most PF_MAX_EFFECT_MSG_LEN + 1 bytes, terminator included. */
  A_long (*sprintf)(A_char* buffer, const A_char* format, ...);
} PF_ANSICallbacksSuite1;

#define kPFParamUtilsSuite "PF Param Utils Suite"
#define kPFParamUtilsSuiteVersion3 3
typedef struct PF_ParamUtilsSuite3 {
  /* Takes the definition's ui_flags (PF_PUI_INVISIBLE) and name for the parameter at index. */
  PF_Err (*PF_UpdateParamUI)(PF_ProgPtr effect_ref, PF_ParamIndex index, const PF_ParamDef* def);
  /* The state of the parameter at index over [start, start + duration). */
  PF_Err (*PF_GetCurrentState)(PF_ProgPtr effect_ref, PF_ParamIndex index, const A_Time* start,
                               const A_Time* duration, PF_State* state);
} PF_ParamUtilsSuite3;

#define kPFWorldSuite "PF World Suite"
#define kPFWorldSuiteVersion2 2
typedef struct PF_WorldSuite2 {
  PF_Err (*PF_GetPixelFormat)(const PF_EffectWorld* world, PF_PixelFormat* format);
} PF_WorldSuite2;

#define kPFGPUDeviceSuite "PF GPU Device Suite"
#define kPFGPUDeviceSuiteVersion1 1
typedef struct PF_GPUDeviceSuite1 {
  /* The device memory of a GPU world. */
  PF_Err (*GetGPUWorldData)(PF_ProgPtr effect_ref, PF_EffectWorld* world, void** data);
} PF_GPUDeviceSuite1;

/* AEGP suites: the host's project objects. References obtained here must be disposed. */
typedef A_long AEGP_PluginID;
typedef struct AEGP_LayerOpaque* AEGP_LayerH;
typedef struct AEGP_EffectRefOpaque* AEGP_EffectRefH;
typedef struct AEGP_StreamRefOpaque* AEGP_StreamRefH;
typedef A_short AEGP_LTimeMode;
enum { AEGP_LTimeMode_LayerTime = 0, AEGP_LTimeMode_CompTime = 1 };
typedef A_long AEGP_DynStreamFlags;
enum { AEGP_DynStreamFlag_ACTIVE_EYEBALL = 1, AEGP_DynStreamFlag_HIDDEN = 2 };

#define kAEGPPFInterfaceSuite "AEGP PF Interface Suite"
#define kAEGPPFInterfaceSuiteVersion1 1
typedef struct AEGP_PFInterfaceSuite1 {
  /* The layer the effect is applied to; owned by the host, not disposed. */
  A_Err (*AEGP_GetEffectLayer)(PF_ProgPtr effect_ref, AEGP_LayerH* layer);
  A_Err (*AEGP_GetNewEffectForEffect)(AEGP_PluginID plugin_id, PF_ProgPtr effect_ref,
                                      AEGP_EffectRefH* effect);
} AEGP_PFInterfaceSuite1;

#define kAEGPLayerSuite "AEGP Layer Suite"
#define kAEGPLayerSuiteVersion14 14
typedef struct AEGP_LayerSuite14 {
  A_Err (*AEGP_GetLayerInPoint)(AEGP_LayerH layer, AEGP_LTimeMode time_mode, A_Time* in_point);
  A_Err (*AEGP_GetLayerDuration)(AEGP_LayerH layer, AEGP_LTimeMode time_mode, A_Time* duration);
} AEGP_LayerSuite14;

#define kAEGPStreamSuite "AEGP Stream Suite"
#define kAEGPStreamSuiteVersion7 7
typedef struct AEGP_StreamSuite7 {
  A_Err (*AEGP_GetNewEffectStreamByIndex)(AEGP_PluginID plugin_id, AEGP_EffectRefH effect,
                                          PF_ParamIndex index, AEGP_StreamRefH* stream);
  A_Err (*AEGP_DisposeStream)(AEGP_StreamRefH stream);
} AEGP_StreamSuite7;

#define kAEGPDynamicStreamSuite "AEGP Dynamic Stream Suite"
#define kAEGPDynamicStreamSuiteVersion2 2
typedef struct AEGP_DynamicStreamSuite2 {
  A_Err (*AEGP_SetDynamicStreamFlag)(AEGP_StreamRefH stream, AEGP_DynStreamFlags flag,
                                     A_Boolean undoable, A_Boolean set);
} AEGP_DynamicStreamSuite2;

#define kAEGPEffectSuite "AEGP Effect Suite"
#define kAEGPEffectSuiteVersion2 2
typedef struct AEGP_EffectSuite2 {
  A_Err (*AEGP_DisposeEffect)(AEGP_EffectRefH effect);
} AEGP_EffectSuite2;

/* ---- The entry point ------------------------------------------------------------------------ */

#define PF_EFFECT_EXPORT __attribute__((visibility("default")))

typedef PF_Err (*PF_EffectMainFunc)(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                                    PF_ParamDef* params[], PF_LayerDef* output, void* extra);

/* One call per host command, on host threads. extra: PF_PreRenderExtra* for Smart Pre-Render,
 * PF_SmartRenderExtra* for Smart Render and Smart Render GPU, null otherwise. params is null for
 * Params Setup and the smart render commands; output is null outside Render. */
PF_EFFECT_EXPORT PF_Err EffectMain(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                                   PF_ParamDef* params[], PF_LayerDef* output, void* extra);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_HOST_API_EFFECT_API_H */
