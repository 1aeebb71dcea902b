#include "base/check.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace qn::check {

void fail(const char* what, const char* file, int line) {
  // The process is in an unknown state: write with stdio and backtrace_symbols_fd,
  // neither of which needs the library's allocator.
  std::fprintf(stderr, "quennel: internal invariant violated: %s\n  at %s:%d\nstack trace:\n", what,
               file, line);
  std::fflush(stderr);
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  std::abort();
}

}  // namespace qn::check
