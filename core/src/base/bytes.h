// A read-only view of bytes (UTF-8 text, a dictionary image, a word).
#ifndef QUENNEL_CORE_SRC_BASE_BYTES_H_
#define QUENNEL_CORE_SRC_BASE_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qn {

using Bytes = std::span<const uint8_t>;

inline Bytes asBytes(const char* p, size_t n) {
  return {reinterpret_cast<const uint8_t*>(p), n};
}
inline Bytes asBytes(std::string_view s) {
  return asBytes(s.data(), s.size());
}

}  // namespace qn

#endif  // QUENNEL_CORE_SRC_BASE_BYTES_H_
