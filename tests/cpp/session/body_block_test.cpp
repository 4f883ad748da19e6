// A body that outgrows its first room goes into a block of the installed
// maker: its bytes survive every move of the block, the block learns the
// final size, and it is let go exactly once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "session/net/body.h"

using namespace tarnwick;

namespace {

struct Record {
  int made = 0;
  int grown = 0;
  int released = 0;
  std::size_t finished = 0;
  bool fail_growth = false;
  bool lose_bytes = false;  // a failed growth takes the bytes with it
  bool refuse = false;      // the maker makes no block
};
Record record;

// Grows by realloc, so every growth may move the bytes.
class FakeBlock final : public net::BodyBlock {
 public:
  explicit FakeBlock(std::size_t room) {
    data_ = static_cast<char*>(std::malloc(room));
    room_ = room;
  }
  void grow(std::size_t room) override {
    if (record.fail_growth) {
      if (record.lose_bytes) {
        std::free(data_);
        data_ = nullptr;
        room_ = 0;
      }
      throw std::bad_alloc();
    }
    // A fresh block every time, so a body that kept the old address reads
    // freed memory.
    char* moved = static_cast<char*>(std::malloc(room));
    std::memcpy(moved, data_, room_);
    std::free(data_);
    data_ = moved;
    room_ = room;
    ++record.grown;
  }
  void finish(std::size_t size) override {
    record.finished = size;
    room_ = size;
  }
  void release() override {
    ++record.released;
    std::free(data_);
    delete this;
  }

 private:
  ~FakeBlock() = default;
};

net::BodyBlock* make_fake(std::size_t room) {
  if (record.refuse) return nullptr;
  ++record.made;
  return new FakeBlock(room);
}

class BodyBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    record = Record{};
    net::set_body_block_maker(&make_fake);
  }
  void TearDown() override { net::set_body_block_maker(nullptr); }
};

constexpr std::size_t kMB = std::size_t(1) << 20;

// `n` bytes that differ from their neighbours, so a misplaced byte shows.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 4093) & 0xFF);
  return s;
}

// Receives `bytes` as a transfer does: room first, then growth by doubling.
void receive(net::Body& body, std::string_view bytes, std::size_t step) {
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    const std::size_t n = std::min(step, bytes.size() - at);
    if (body.size() + n > body.capacity()) body.reserve(std::max(body.size() + n, 2 * body.capacity()), false);
    body.append(bytes.data() + at, n);
  }
}

}  // namespace

TEST_F(BodyBlocks, ABodyPastItsFirstRoomLivesInABlockThatIsLetGoOnce) {
  const std::string bytes = pattern(21 * kMB + 123);
  {
    net::Body body;
    body.reserve(kMB, false);
    receive(body, bytes, 256 * 1024);
    EXPECT_EQ(record.made, 1);
    EXPECT_GE(record.grown, 1);
    body.trim();
    EXPECT_EQ(record.finished, bytes.size());
    ASSERT_NE(body.block(), nullptr);
    EXPECT_EQ(body.string(), nullptr);
    EXPECT_EQ(body.capacity(), bytes.size());
    EXPECT_TRUE(body.view() == bytes);

    net::Body moved(std::move(body));
    EXPECT_EQ(body.block(), nullptr);
    EXPECT_TRUE(body.empty());
    net::Body assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(assigned.view() == bytes);
    EXPECT_EQ(record.released, 0);
  }
  EXPECT_EQ(record.released, 1);

  // A body whose room was made once, and one that stays small, keep their
  // strings.
  net::Body whole;
  whole.reserve(bytes.size(), true);
  whole.append(bytes.data(), bytes.size());
  net::Body small;
  receive(small, std::string_view(bytes).substr(0, kMB), 4096);
  EXPECT_EQ(record.made, 1);
  EXPECT_TRUE(whole.string() && small.string());
}

TEST_F(BodyBlocks, AFailedGrowthLeavesTheBodyItsBytesOrNone) {
  const std::string bytes = pattern(9 * kMB);
  for (bool lose : {false, true}) {
    record = Record{};
    net::Body body;
    receive(body, bytes, kMB);
    ASSERT_NE(body.block(), nullptr);
    record.fail_growth = true;
    record.lose_bytes = lose;
    EXPECT_THROW(body.reserve(64 * kMB, false), std::bad_alloc);
    if (lose) {
      EXPECT_TRUE(body.empty()) << "a lost block leaves nothing to read";
      EXPECT_EQ(body.block(), nullptr);
      EXPECT_EQ(record.released, 1);
    } else {
      EXPECT_TRUE(body.view() == bytes);
    }
    body.release();
    EXPECT_EQ(record.released, 1);
  }
}

TEST_F(BodyBlocks, WithoutABlockTheBodyTakesPagesOfItsOwn) {
  record.refuse = true;
  const std::string bytes = pattern(9 * kMB + 5);
  net::Body body;
  receive(body, bytes, kMB);
  body.trim();
  EXPECT_EQ(body.block(), nullptr);
  EXPECT_EQ(body.string(), nullptr);
  EXPECT_TRUE(body.view() == bytes);
}
