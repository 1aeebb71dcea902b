// Run-time checks of internal invariants (bounds, overflow, narrowing).
//
// A violated invariant is a programming error, never a status: the routine
// below writes a report and a stack trace to standard error and aborts, in
// every build. Input that can really arrive from outside (a damaged file, a
// plugin's span, a bad status code) must be handled as an error value instead.
#ifndef QUENNEL_CORE_SRC_BASE_CHECK_H_
#define QUENNEL_CORE_SRC_BASE_CHECK_H_

#include <concepts>
#include <cstddef>
#include <utility>

namespace qn::check {

[[noreturn]] void fail(const char* what, const char* file, int line);

// Converts an integer to a narrower type, aborting when the value changes.
template <std::integral To, std::integral From>
inline To narrow(From v, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (!std::in_range<To>(v)) fail("narrowing conversion changes the value", file, line);
  return static_cast<To>(v);
}

}  // namespace qn::check

#define QN_CHECK(cond)                                    \
  (__builtin_expect(static_cast<bool>(cond), 1) ? (void)0 \
                                                : ::qn::check::fail(#cond, __FILE__, __LINE__))

#endif  // QUENNEL_CORE_SRC_BASE_CHECK_H_
