// OwnedArray: an array of trivial elements from an allocator, freed with it.
#ifndef QUENNEL_CORE_SRC_BASE_OWNED_ARRAY_H_
#define QUENNEL_CORE_SRC_BASE_OWNED_ARRAY_H_

#include <array>
#include <cstddef>
#include <span>

#include "base/alloc.h"
#include "base/check.h"

namespace qn {

// n elements, uninitialised. Up to inline_count of them are kept in the
// object itself (on the stack, for the short texts of most calls), so that
// those calls allocate nothing; more come from the allocator. ok() is false
// when that allocation failed.
template <class T, size_t inline_count = 0>
class OwnedArray {
 public:
  OwnedArray(Allocator a, size_t n)
      : allocator_(a),
        size_(n),
        data_(inline_count != 0 && n <= inline_count ? inline_.data() : a.allocateArray<T>(n)) {}
  OwnedArray(const OwnedArray&) = delete;
  OwnedArray& operator=(const OwnedArray&) = delete;
  ~OwnedArray() {
    if (data_ != nullptr && data_ != inline_.data()) allocator_.releaseArray(data_, size_);
  }

  bool ok() const { return data_ != nullptr; }
  T* data() { return data_; }
  T& operator[](size_t i) {
    QN_CHECK(i < size_);
    return data_[i];
  }
  std::span<const T> span() const { return {data_, size_}; }

 private:
  Allocator allocator_;
  size_t size_;
  std::array<T, inline_count> inline_;
  T* data_;
};

}  // namespace qn

#endif  // QUENNEL_CORE_SRC_BASE_OWNED_ARRAY_H_
