#include "session/net/body.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace tarnwick::net {

namespace {

// The page boundaries at or after, and at or before, an address.
std::size_t page_size() {
  static const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
  return page;
}
char* page_start(char* p) {
  return reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(p) + page_size() - 1) & ~(std::uintptr_t(page_size()) - 1));
}
char* page_floor(char* p) {
  return reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(p) & ~(std::uintptr_t(page_size()) - 1));
}
std::size_t whole_pages(std::size_t n) { return (n + page_size() - 1) & ~(page_size() - 1); }

std::atomic<BodyBlockMaker> g_block_maker{nullptr};

}  // namespace

void set_body_block_maker(BodyBlockMaker maker) { g_block_maker.store(maker, std::memory_order_release); }

void Prefaulter::start(char* data, std::size_t capacity) {
  done_ = 0;
  moved(data, capacity);
}

void Prefaulter::moved(char* data, std::size_t capacity) {
  data_ = data;
  capacity_ = capacity >= kFrom ? capacity : 0;
  done_ = std::min(done_, capacity_);
}

void Prefaulter::upto(std::size_t end) {
  constexpr std::size_t kStep = std::size_t(8) << 20;
  end = std::min(end, capacity_);
  while (done_ < end) {
    const std::size_t to = std::min(end, done_ + kStep);
    char* from = page_start(data_ + done_);
    char* until = page_floor(data_ + to);
    // Advice only: a kernel without it leaves the pages to fault in as
    // they are written.
    if (until > from) ::madvise(from, std::size_t(until - from), MADV_POPULATE_WRITE);
    done_ = to;
  }
}

Body::Body(Body&& other) noexcept
    : string_(std::move(other.string_)),
      map_(std::exchange(other.map_, nullptr)),
      block_(std::exchange(other.block_, nullptr)),
      map_room_(std::exchange(other.map_room_, 0)),
      map_size_(std::exchange(other.map_size_, 0)),
      most_reserved_(std::exchange(other.most_reserved_, 0)),
      prefault_(std::exchange(other.prefault_, Prefaulter{})) {
  other.string_.clear();
}

Body& Body::operator=(Body&& other) noexcept {
  if (this != &other) {
    unmap();
    string_ = std::move(other.string_);
    other.string_.clear();
    map_ = std::exchange(other.map_, nullptr);
    block_ = std::exchange(other.block_, nullptr);
    map_room_ = std::exchange(other.map_room_, 0);
    map_size_ = std::exchange(other.map_size_, 0);
    most_reserved_ = std::exchange(other.most_reserved_, 0);
    prefault_ = std::exchange(other.prefault_, Prefaulter{});
  }
  return *this;
}

void Body::unmap() {
  if (block_) block_->release();
  else if (map_) ::munmap(map_, map_room_);
  block_ = nullptr;
  map_ = nullptr;
  map_room_ = map_size_ = 0;
}

void Body::reserve(std::size_t room, bool whole) {
  if (room <= capacity()) return;
  if (block_) {
    try {
      block_->grow(room);
    } catch (...) {
      // A block that lost its bytes leaves the body empty.
      if (!block_->data()) unmap();
      throw;
    }
    map_ = block_->data();
    map_room_ = block_->room();
    prefault_.moved(map_, map_room_);
  } else if (map_) {
    const std::size_t pages = whole_pages(room);
    void* grown = ::mremap(map_, map_room_, pages, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    map_ = static_cast<char*>(grown);
    map_room_ = pages;
    prefault_.moved(map_, map_room_);
  } else if (whole || room <= kMapFrom) {
    // The new room is backed before the bytes so far are copied in, so the
    // copy does not fault its way through it page by page.
    std::string grown;
    grown.reserve(room);
    prefault_.start(grown.data(), grown.capacity());
    prefault_.upto(string_.size());
    grown.append(string_);
    string_.swap(grown);
  } else {
    if (BodyBlockMaker maker = g_block_maker.load(std::memory_order_acquire)) block_ = maker(room);
    if (block_) {
      map_ = block_->data();
      map_room_ = block_->room();
    } else {
      const std::size_t pages = whole_pages(room);
      void* mapped = ::mmap(nullptr, pages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped == MAP_FAILED) throw std::bad_alloc();
      map_ = static_cast<char*>(mapped);
      map_room_ = pages;
    }
    prefault_.start(map_, map_room_);
    prefault_.upto(string_.size());
    std::memcpy(map_, string_.data(), string_.size());
    map_size_ = string_.size();
    std::string().swap(string_);
  }
  most_reserved_ = std::max(most_reserved_, capacity());
}

void Body::append(const char* bytes, std::size_t n) {
  if (map_) {
    std::memcpy(map_ + map_size_, bytes, n);
    map_size_ += n;
  } else {
    string_.append(bytes, n);
  }
}

// The spare room of a string's last doubling stays when it is under the
// body's own size: it was never backed past the prefault distance, and
// giving it back would copy the whole body. Mapped pages past the bytes go
// back without a copy; a block learns the body's size and gives back what
// it can.
void Body::trim() {
  if (block_) {
    if (map_size_ == 0) {
      unmap();
      return;
    }
    block_->finish(map_size_);
    map_ = block_->data();
    map_room_ = block_->room();
    return;
  }
  if (map_) {
    const std::size_t pages = whole_pages(map_size_);
    if (pages == 0) {
      unmap();
    } else if (pages < map_room_) {
      ::munmap(map_ + pages, map_room_ - pages);
      map_room_ = pages;
    }
    return;
  }
  const std::size_t spare = string_.capacity() - string_.size();
  if (spare > (std::size_t(1) << 20) && spare > string_.size()) string_.shrink_to_fit();
}

void Body::clear() {
  if (map_ || string_.capacity() > (std::size_t(1) << 20)) {
    release();
    return;
  }
  string_.clear();
  most_reserved_ = 0;
  prefault_ = Prefaulter{};
}

void Body::release() {
  unmap();
  std::string().swap(string_);
  most_reserved_ = 0;
  prefault_ = Prefaulter{};
}

}  // namespace tarnwick::net
