// Growable arrays over an allocator handle.
//
// RawList<T> is the bare array (pointer, size, capacity) for places that hold
// many small lists and keep the allocator elsewhere, such as the links of
// every trie node; each operation that allocates takes the allocator.
// List<T> carries its allocator and frees itself in its destructor.
//
// Both are move-only. A failed append or reserve returns OutOfMemory and
// leaves the list exactly as it was. Element access is bounds-checked.
#ifndef QUENNEL_CORE_SRC_BASE_LIST_H_
#define QUENNEL_CORE_SRC_BASE_LIST_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "base/alloc.h"
#include "base/check.h"
#include "base/error.h"

namespace qn {

template <class T, class SizeT = size_t>
class RawList {
  static_assert(std::is_nothrow_move_constructible_v<T>);

 public:
  RawList() = default;
  RawList(const RawList&) = delete;
  RawList& operator=(const RawList&) = delete;
  RawList(RawList&& o) noexcept : data_(o.data_), size_(o.size_), capacity_(o.capacity_) {
    o.data_ = nullptr;
    o.size_ = o.capacity_ = 0;
  }
  // Storage is released only through release(); a list that still owns
  // storage must not be overwritten.
  RawList& operator=(RawList&& o) noexcept {
    QN_CHECK(data_ == nullptr);
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
    return *this;
  }
  ~RawList() = default;

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) {
    QN_CHECK(i < size_);
    return data_[i];
  }
  const T& operator[](size_t i) const {
    QN_CHECK(i < size_);
    return data_[i];
  }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  std::span<T> span() { return {data_, size_}; }
  std::span<const T> span() const { return {data_, size_}; }

  // Makes room for at least n elements in total.
  Result<void> reserve(Allocator a, size_t n) {
    if (n <= capacity_) return {};
    return grow(a, n);
  }

  // v may be an element of this list (list.append(list[0])): growing moves
  // the storage, so the element is found again by its index afterwards.
  Result<void> append(Allocator a, const T& v) {
    const T* from = &v;
    if (size_ == capacity_) {
      const size_t at = indexOf(from);
      QN_TRY(grow(a, nextCapacity()));
      if (at != not_here) from = data_ + at;
    }
    new (data_ + size_) T(*from);
    ++size_;
    return {};
  }
  Result<void> append(Allocator a, T&& v) {
    T* from = &v;
    if (size_ == capacity_) {
      const size_t at = indexOf(from);
      QN_TRY(grow(a, nextCapacity()));
      if (at != not_here) from = data_ + at;
    }
    new (data_ + size_) T(std::move(*from));
    ++size_;
    return {};
  }

  // Appends every element of src, or none of them. src may be a part of this
  // list.
  Result<void> appendAll(Allocator a, std::span<const T> src) {
    if (src.size() > maxSize() - size_) return fail(Error::OutOfMemory);
    const size_t at = src.empty() ? not_here : indexOf(src.data());
    QN_TRY(reserve(a, size_ + src.size()));
    const T* from = at == not_here ? src.data() : data_ + at;
    const size_t n = src.size();
    for (size_t i = 0; i < n; ++i) {
      new (data_ + size_ + i) T(from[i]);
    }
    size_ = static_cast<SizeT>(size_ + n);
    return {};
  }

  // Makes room for one more element, growing as append would, so that the
  // append that follows cannot fail.
  Result<void> reserveOneMore(Allocator a) {
    if (size_ < capacity_) return {};
    return grow(a, nextCapacity());
  }

  // Grows the size by n within the room already reserved and returns the
  // first of the new elements, which hold no value until written (so only
  // for trivially copyable T). Cannot fail. Precondition (checked):
  // n <= capacity() - size().
  T* extendWithinCapacity(size_t n) {
    static_assert(std::is_trivially_copyable_v<T>);
    QN_CHECK(n <= static_cast<size_t>(capacity_) - size_);
    T* first = data_ + size_;
    size_ = static_cast<SizeT>(size_ + n);
    return first;
  }

  // Destroys the elements from index n on; the storage stays. Precondition
  // (checked): n <= size().
  void truncate(size_t n) {
    QN_CHECK(n <= size_);
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (size_t i = n; i < size_; ++i) {
        data_[i].~T();
      }
    }
    size_ = static_cast<SizeT>(n);
  }

  // Destroys the elements and keeps the storage.
  void clear() {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (size_t i = 0; i < size_; ++i) {
        data_[i].~T();
      }
    }
    size_ = 0;
  }

  // Destroys the elements and frees the storage.
  void release(Allocator a) {
    clear();
    if (data_ != nullptr) a.release(data_, static_cast<size_t>(capacity_) * sizeof(T), alignof(T));
    data_ = nullptr;
    capacity_ = 0;
  }

 private:
  static constexpr size_t not_here = std::numeric_limits<size_t>::max();

  // The index of the element p points at, or not_here when p lies outside
  // the list (std::less gives a total order over unrelated pointers).
  size_t indexOf(const T* p) const {
    std::less<const T*> below;
    if (data_ == nullptr || below(p, data_) || !below(p, data_ + size_)) return not_here;
    return static_cast<size_t>(p - data_);
  }

  static constexpr size_t maxSize() {
    size_t by_bytes = std::numeric_limits<size_t>::max() / sizeof(T);
    size_t by_index = std::numeric_limits<SizeT>::max();
    return by_bytes < by_index ? by_bytes : by_index;
  }

  size_t nextCapacity() const {
    if (capacity_ == 0) return 4;
    size_t c = capacity_;
    return c > maxSize() / 2 ? maxSize() : c * 2;
  }

  Result<void> grow(Allocator a, size_t n) {
    if (n > maxSize() || n <= capacity_) return fail(Error::OutOfMemory);
    size_t old_bytes = static_cast<size_t>(capacity_) * sizeof(T);
    size_t new_bytes = n * sizeof(T);
    T* p;
    if constexpr (std::is_trivially_copyable_v<T>) {
      p = static_cast<T*>(data_ == nullptr ? a.allocate(new_bytes, alignof(T))
                                           : a.resize(data_, old_bytes, new_bytes, alignof(T)));
      if (p == nullptr) return fail(Error::OutOfMemory);
    } else {
      p = static_cast<T*>(a.allocate(new_bytes, alignof(T)));
      if (p == nullptr) return fail(Error::OutOfMemory);
      for (size_t i = 0; i < size_; ++i) {
        new (p + i) T(std::move(data_[i]));
        data_[i].~T();
      }
      if (data_ != nullptr) a.release(data_, old_bytes, alignof(T));
    }
    data_ = p;
    capacity_ = static_cast<SizeT>(n);
    return {};
  }

  T* data_ = nullptr;
  SizeT size_ = 0;
  SizeT capacity_ = 0;
};

// A RawList that owns its allocator handle and frees itself.
template <class T>
class List {
 public:
  explicit List(Allocator a) : allocator_(a) {}
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  List(List&& o) noexcept : allocator_(o.allocator_), raw_(std::move(o.raw_)) {}
  List& operator=(List&& o) noexcept {
    if (this != &o) {
      raw_.release(allocator_);
      allocator_ = o.allocator_;
      raw_ = std::move(o.raw_);
    }
    return *this;
  }
  ~List() { raw_.release(allocator_); }

  Allocator allocator() const { return allocator_; }
  size_t size() const { return raw_.size(); }
  size_t capacity() const { return raw_.capacity(); }
  bool empty() const { return raw_.empty(); }
  T* data() { return raw_.data(); }
  const T* data() const { return raw_.data(); }
  T& operator[](size_t i) { return raw_[i]; }
  const T& operator[](size_t i) const { return raw_[i]; }
  T& back() { return raw_.back(); }
  const T& back() const { return raw_.back(); }
  T* begin() { return raw_.begin(); }
  T* end() { return raw_.end(); }
  const T* begin() const { return raw_.begin(); }
  const T* end() const { return raw_.end(); }
  std::span<T> span() { return raw_.span(); }
  std::span<const T> span() const { return raw_.span(); }

  Result<void> reserve(size_t n) { return raw_.reserve(allocator_, n); }
  Result<void> append(const T& v) { return raw_.append(allocator_, v); }
  Result<void> append(T&& v) { return raw_.append(allocator_, std::move(v)); }
  Result<void> appendAll(std::span<const T> src) { return raw_.appendAll(allocator_, src); }
  Result<void> reserveOneMore() { return raw_.reserveOneMore(allocator_); }
  T* extendWithinCapacity(size_t n) { return raw_.extendWithinCapacity(n); }
  void truncate(size_t n) { raw_.truncate(n); }
  void clear() { raw_.clear(); }
  void release() { raw_.release(allocator_); }

 private:
  Allocator allocator_;
  RawList<T> raw_;
};

}  // namespace qn

#endif  // QUENNEL_CORE_SRC_BASE_LIST_H_
