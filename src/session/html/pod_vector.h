// A growable array of trivially copyable values kept in malloc'd memory.
// Growing and trimming go through realloc, which moves a large block by
// remapping its pages rather than copying them, so a store that grows to
// hundreds of megabytes costs no copy, and trimming the unused tail of a
// generous reservation costs none either.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

namespace tarnwick::html {

template <class T>
class PodVector {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  PodVector() = default;
  PodVector(const PodVector&) = delete;
  PodVector& operator=(const PodVector&) = delete;
  PodVector(PodVector&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  PodVector& operator=(PodVector&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~PodVector() { std::free(data_); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  void reserve(std::size_t n) {
    if (n > cap_) reallocate(n);
  }
  // Gives back the capacity beyond the size. Keeps it when the smaller
  // block cannot be had: the values are all there either way.
  void shrink_to_fit() noexcept {
    if (cap_ <= size_) return;
    if (size_ == 0) {
      reallocate(0);
    } else if (void* p = std::realloc(data_, size_ * sizeof(T))) {
      data_ = static_cast<T*>(p);
      cap_ = size_;
    }
  }
  T& emplace_back() {
    if (size_ == cap_) reallocate(cap_ < 16 ? 16 : cap_ * 2);
    return *::new (static_cast<void*>(data_ + size_++)) T();
  }
  void push_back(const T& v) {
    if (size_ == cap_) {
      T copy = v;  // `v` may live in the block about to move
      reallocate(cap_ < 16 ? 16 : cap_ * 2);
      data_[size_++] = copy;
      return;
    }
    data_[size_++] = v;
  }
  template <class It>
  void append(It first, It last) {
    for (; first != last; ++first) push_back(*first);
  }

 private:
  void reallocate(std::size_t n) {
    if (n == 0) {
      std::free(data_);
      data_ = nullptr;
      cap_ = 0;
      return;
    }
    void* p = std::realloc(data_, n * sizeof(T));
    if (!p) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    cap_ = n;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace tarnwick::html
