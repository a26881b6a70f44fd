// OpenBLAS's threads in korvane-render (see blas_threads.h). OpenCV links OpenBLAS, whose
// constructor (gotoblas_init, then blas_thread_init) runs before main, starts a worker per core
// and gives each a 128 MiB buffer. Under an address-space limit (ulimit -v) the buffers of a
// 15-core machine alone exceed 2 GiB; a worker whose allocation fails retries it for ever, and
// OpenBLAS's exit handler (gotoblas_quit) joins the workers, so the tool never ended; under a
// tighter limit a worker cannot even be made and OpenBLAS stops the process with SIGINT. Two
// steps: a function in the executable's .preinit_array, which runs before every shared library's
// constructor, starts the tool again with OPENBLAS_NUM_THREADS=1 under such a limit unless the
// user chose a count (the environment cannot be changed there: libc sets it afresh after; and
// without a limit OpenBLAS keeps its own choice, as the module's libtorch does its matrix
// products with it); and endProcess leaves out the exit handlers under a limit, in case a worker
// is still retrying.
#include "hostsim/cli/blas_threads.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvane_render {
namespace {

bool addressSpaceLimited() {
  struct rlimit limit;
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

bool named(const char* entry, const char* name) {
  const size_t length = std::strlen(name);
  return std::strncmp(entry, name, length) == 0 && entry[length] == '=';
}

// No allocation here: the C library is not set up yet. When the new image cannot be started the
// tool goes on as it is.
void oneBlasThreadUnderAnAddressSpaceLimit(int, char** argv, char** envp) {
  if (!envp || !addressSpaceLimited()) return;
  static char oneThread[] = "OPENBLAS_NUM_THREADS=1";
  static char* environment[4096];
  size_t count = 0;
  for (; envp[count]; ++count) {
    if (named(envp[count], "OPENBLAS_NUM_THREADS") || named(envp[count], "GOTO_NUM_THREADS")) return;
    if (count + 2 >= sizeof environment / sizeof environment[0]) return;
    environment[count] = envp[count];
  }
  environment[count] = oneThread;
  environment[count + 1] = nullptr;
  execve("/proc/self/exe", argv, environment);
}

__attribute__((section(".preinit_array"), used)) void (*const kOneBlasThread)(int, char**, char**) =
    oneBlasThreadUnderAnAddressSpaceLimit;

}  // namespace

void endProcess(int code) {
  if (!addressSpaceLimited()) std::exit(code);
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace korvane_render
