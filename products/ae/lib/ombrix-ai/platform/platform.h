// The operating-system services the runtime needs, behind one small interface:
// a Windows build swaps this file's implementation, nothing else. The log front
// end takes the thread id and the app-data folder from here, the model service
// its aligned buffers, and the host layer and the model service the path
// separator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ombrix::platform {

// Id of the calling thread as the log lines show it.
uint32_t currentThreadId();

// Separator of path components, used both to cut the plug-in folder from the
// module path and to join model file paths.
#ifdef _WIN32
constexpr char pathSeparator = '\\';
#else
constexpr char pathSeparator = '/';
#endif

// Value of an environment variable; empty when it is not set.
std::optional<std::string> environmentVariable(const char* name);

// Per-user application data folder: $LOCALAPPDATA when set, else
// $XDG_STATE_HOME, else $HOME/.local/state.
std::string localAppDataFolder();

// Converts a wide text to the narrow encoding of the system (UTF-8 here).
// A null text gives an empty string.
std::string wideToAnsi(const wchar_t* text);

// Allocation aligned to `alignment` bytes (a power of two, a multiple of
// sizeof(void*)); returns null on failure. Free with alignedFree.
void* alignedAlloc(size_t bytes, size_t alignment);
void alignedFree(void* memory);

// A frame-sized buffer that is made and dropped every frame: the system maps
// such blocks afresh each time, so every page faults on first touch. Backed
// by large pages where the system offers them (Linux: 2 MiB aligned and
// advised for transparent huge pages), which makes those faults 512 times
// fewer. Returns null on failure; free with alignedFree.
void* frameBufferAlloc(size_t bytes);

}  // namespace ombrix::platform
