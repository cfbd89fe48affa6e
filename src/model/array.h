// Array<T>: a geometry array that either borrows memory owned elsewhere (a plugin's buffers,
// valid until the plugin closes its model) or owns its elements (arrays read from the cache).
// A borrowed array never frees; copying an owned array copies the elements, copying a
// borrowed one copies the reference.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace vyr {

template <class T>
class Array {
 public:
  Array() = default;
  Array(std::initializer_list<T> values) { assign(values.begin(), values.size()); }
  explicit Array(const std::vector<T>& values) { assign(values.data(), values.size()); }

  // Refers to `data` without copying; the caller keeps it alive while this array is used.
  static Array borrow(const T* data, size_t size) {
    Array a;
    a.data_ = data;
    a.size_ = data ? size : 0;
    return a;
  }
  // Owned storage for `size` elements, left uninitialised: the caller fills it through
  // mutableData() (decoders write straight into it).
  static Array allocate(size_t size) {
    Array a;
    if (size == 0) return a;
    a.owned_.reset(new T[size]);
    a.data_ = a.owned_.get();
    a.size_ = size;
    return a;
  }

  Array(const Array& o) {
    if (o.owned_) {
      assign(o.data_, o.size_);
    } else {
      data_ = o.data_;
      size_ = o.size_;
    }
  }
  Array& operator=(const Array& o) {
    if (this != &o) *this = Array(o);
    return *this;
  }
  Array(Array&& o) noexcept : data_(o.data_), size_(o.size_), owned_(std::move(o.owned_)) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  Array& operator=(Array&& o) noexcept {
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    owned_ = std::move(o.owned_);
    return *this;
  }

  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool owned() const { return owned_ != nullptr; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  const T& operator[](size_t i) const { return data_[i]; }
  std::span<const T> span() const { return {data_, size_}; }
  // Writable only when owned; null for a borrowed or empty array.
  T* mutableData() { return owned_.get(); }

  bool operator==(const Array& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }

 private:
  void assign(const T* src, size_t n) {
    *this = allocate(n);
    if (n) std::copy(src, src + n, owned_.get());
  }

  const T* data_ = nullptr;
  size_t size_ = 0;
  std::unique_ptr<T[]> owned_;
};

}  // namespace vyr
