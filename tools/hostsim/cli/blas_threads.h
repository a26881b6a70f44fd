// How korvane-render keeps OpenBLAS's threads from blocking its end under an address-space limit
// (ulimit -v). OpenCV links OpenBLAS, whose constructor starts its workers before main; see
// blas_threads.cpp. Called by main as its last step.
#pragma once

namespace korvane_render {

// Ends the process with the code, stdio flushed. Under an address-space limit a BLAS worker may
// be retrying a failed allocation for ever and OpenBLAS's exit handler would wait on it, so there
// the process ends without running the exit handlers; otherwise as std::exit does.
[[noreturn]] void endProcess(int code);

}  // namespace korvane_render
