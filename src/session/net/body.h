// The bytes of a response body, and the memory behind them while they come in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::net {

// Backs a large buffer with memory ahead of its writes, a step at a time:
// one call instead of a page fault for every 4 KB. Ordinary pages only:
// huge pages were quick only from 2 MB blocks given back moments before;
// fresh ones, zeroed (and on a virtual machine backed by the host) on
// first touch, made the 2nd and 3rd big GET of a process up to twice as
// slow as the first.
class Prefaulter {
 public:
  // A new buffer; one under `kFrom` bytes is left to fault in as it is
  // written.
  void start(char* data, std::size_t capacity);
  // The same buffer, grown (and perhaps moved) with its pages: what was
  // backed stays backed.
  void moved(char* data, std::size_t capacity);
  // Backs the buffer up to `end` bytes from its start.
  void upto(std::size_t end);
  std::size_t done() const { return done_; }

  static constexpr std::size_t kFrom = std::size_t(4) << 20;

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t done_ = 0;
};

// Room for a body's bytes that another layer owns. The Python module keeps
// big bodies in bytes objects from their first byte on, so that handing a
// body to Python copies nothing. A block is made and grown on the thread
// that receives the body, and let go from any thread.
class BodyBlock {
 public:
  char* data() const { return data_; }
  std::size_t room() const { return room_; }

  // Room for `room` bytes in all, the bytes so far kept (the block may
  // move). Throws std::bad_alloc; the bytes may then be gone.
  virtual void grow(std::size_t room) = 0;
  // The bytes are all in: the first `size` of the room. Spare room may be
  // given back.
  virtual void finish(std::size_t size) = 0;
  // Lets go of the block and its bytes, now or later.
  virtual void release() = 0;

 protected:
  ~BodyBlock() = default;
  char* data_ = nullptr;
  std::size_t room_ = 0;
};

// Makes a block with room for `room` bytes; none leaves the body in pages
// of its own. Throws std::bad_alloc.
using BodyBlockMaker = BodyBlock* (*)(std::size_t room);
// Every body made from now on that would go into pages of its own asks
// `maker` first (none: pages of its own, as without a maker).
void set_body_block_maker(BodyBlockMaker maker);

// A body is held in a string while it is small or its room was made once
// for its announced length (a text can then share the string). A body that
// outgrows the room first made for it moves, once, into pages mapped for it
// alone, which grow by remapping (mremap): the pages keep their bytes
// wherever they land, so nothing is copied to make room and old and new
// room are never held at once. With a block maker set, such a body moves
// into a block instead, which grows the same way when its owner's memory
// does.
class Body {
 public:
  Body() = default;
  explicit Body(std::string bytes) : string_(std::move(bytes)) {}
  Body(Body&& other) noexcept;
  Body& operator=(Body&& other) noexcept;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  ~Body() { unmap(); }

  const char* data() const { return map_ ? map_ : string_.data(); }
  std::size_t size() const { return map_ ? map_size_ : string_.size(); }
  bool empty() const { return size() == 0; }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }
  // The room held now.
  std::size_t capacity() const { return map_ ? map_room_ : string_.capacity(); }
  // The string that holds the bytes, if one does.
  const std::string* string() const { return map_ ? nullptr : &string_; }
  // The largest room made while the bytes came in.
  std::size_t most_reserved() const { return most_reserved_; }
  // The block that holds the bytes, if one does.
  const BodyBlock* block() const { return block_; }

  // Room for `room` bytes in all, backed up to the bytes already in.
  // `whole`: the room is all the body will need. Throws std::bad_alloc.
  void reserve(std::size_t room, bool whole);
  // Backs the room with memory up to `end` bytes from its start.
  void back_upto(std::size_t end) { prefault_.upto(end); }
  std::size_t backed() const { return prefault_.done(); }
  // Appends within the room.
  void append(const char* bytes, std::size_t n);
  // Gives back room the bytes fell far short of.
  void trim();
  // Empty again; a small string keeps its room for the next body.
  void clear();
  // Empty again, with no room.
  void release();

  // Past this, a body that needs more room than was first made moves into
  // mapped pages.
  static constexpr std::size_t kMapFrom = Prefaulter::kFrom;

 private:
  void unmap();

  std::string string_;
  char* map_ = nullptr;  // pages of the body's own, or the block's room
  BodyBlock* block_ = nullptr;
  std::size_t map_room_ = 0;  // whole pages, or the block's room
  std::size_t map_size_ = 0;
  std::size_t most_reserved_ = 0;
  Prefaulter prefault_;
};

inline bool operator==(const Body& body, std::string_view bytes) { return body.view() == bytes; }

}  // namespace tarnwick::net
