// Internal error values and the result type every fallible operation returns.
//
// The library never throws. Each fallible routine returns Result<T>, which
// holds either its value or one Error; the C boundary turns the Error into a
// status code.
#ifndef QUENNEL_CORE_SRC_BASE_ERROR_H_
#define QUENNEL_CORE_SRC_BASE_ERROR_H_

#include <cstdint>
#include <expected>

namespace qn {

enum class Error : uint8_t {
  OutOfMemory = 1,
  InvalidUtf8,
  Io,            // a dictionary file could not be read or is malformed
  Plugin,        // a plugin failed or proposed an invalid candidate
  NoPath,        // the decoder found no complete path
  FileNotFound,  // a plugin library could not be opened
  InvalidState,  // an operation refused in a state no library caller creates
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(e);
}

}  // namespace qn

// Evaluates a Result<...> expression and returns its error from the enclosing
// function when it failed.
#define QN_TRY(expr)                                                \
  do {                                                              \
    auto&& qn_try_result_ = (expr);                                 \
    if (!qn_try_result_) return ::qn::fail(qn_try_result_.error()); \
  } while (0)

#endif  // QUENNEL_CORE_SRC_BASE_ERROR_H_
