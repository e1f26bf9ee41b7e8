/*
 * Checks that a ring shared between one producer and several consumers hands each consumer the
 * whole sequence, in order, with its buffers intact. The run helper is the producer: it fills a
 * buffer where the item has one, pushes, and closes at the end, while each consumer thread loops
 * over next and release. Each item carries what its buffer should hold, so consumers check the
 * bytes without sharing anything else with the producer. A second test uses a one-slot ring to
 * show that a requested stop ends the waits of both sides.
 */
#include "base/chunk_ring.hpp"

#include <cstdint>
#include <cstring>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qx {
namespace {

// An item says what its buffer holds: `fill` repeated `size` times, or no
// buffer at all when size is 0.
struct Item {
  std::uint64_t seq = 0;
  std::uint8_t fill = 0;
  std::size_t size = 0;
};

// Pushes `count` items, every third without a buffer, then closes; each
// consumer records what it saw and checks every buffer byte.
std::vector<std::vector<std::uint64_t>> run(const RingShape& shape, std::uint64_t count) {
  ChunkRing<Item> ring(shape);
  // Both vectors get their full size before a thread starts, and each consumer writes only to its
  // own element, so they need no lock.
  std::vector<std::vector<std::uint64_t>> seen(shape.consumers);
  std::vector<std::size_t> bad(shape.consumers, 0);
  {
    std::vector<std::jthread> consumers;
    for (std::size_t c = 0; c < shape.consumers; ++c) {
      consumers.emplace_back([&, c] {
        while (const auto taken = ring.next(c)) {
          const Item& item = *taken.item;
          seen[c].push_back(item.seq);
          if ((item.size > 0) != (taken.buffer != nullptr)) ++bad[c];
          for (std::size_t i = 0; i < item.size; ++i) bad[c] += taken.buffer[i] != item.fill;
          if (c == 0 && item.seq % 7 == 0) std::this_thread::yield();  // an uneven pace
          ring.release(c);
        }
      });
    }
    for (std::uint64_t seq = 0; seq < count; ++seq) {
      // The fill wraps at 256: item 10 gives 310 - 256 = 54.
      Item item{seq, static_cast<std::uint8_t>(seq * 31), 0};
      const bool with_buffer = seq % 3 != 0;
      if (with_buffer) {
        // Sizes run from 1 to the whole buffer: with 64 bytes, item 64 uses 1 and item 127 all 64.
        item.size = 1 + seq % shape.buffer_bytes;
        std::memset(ring.buffer(), item.fill, item.size);
      }
      ring.push(item, with_buffer);
    }
    // Must come before the brace below, which joins the consumers: they leave their loop only once
    // next has nothing more to give.
    ring.close();
  }
  for (std::size_t c = 0; c < shape.consumers; ++c) EXPECT_EQ(bad[c], 0u) << "consumer " << c;
  return seen;
}

TEST(ChunkRingTest, EveryConsumerSeesEveryItemInOrderWithItsBytes) {
  // Either limit can be reached first: nine items in flight would need six buffers where there are
  // four, while three items never use up eight.
  const std::vector<RingShape> shapes = {
      {.items = 4, .buffers = 4, .buffer_bytes = 64, .consumers = 1, .wake = Wake::kAtOnce},
      {.items = 4, .buffers = 4, .buffer_bytes = 64, .consumers = 2, .wake = Wake::kAtOnce},
      {.items = 9, .buffers = 4, .buffer_bytes = 16, .consumers = 1, .wake = Wake::kInBatches},
      {.items = 3, .buffers = 8, .buffer_bytes = 16, .consumers = 2, .wake = Wake::kInBatches},
      {.items = 1, .buffers = 1, .buffer_bytes = 8, .consumers = 1, .wake = Wake::kInBatches},
  };
  constexpr std::uint64_t kCount = 20000;
  std::vector<std::uint64_t> want(kCount);
  for (std::uint64_t i = 0; i < kCount; ++i) want[i] = i;
  for (const RingShape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << "items " << shape.items << " buffers " << shape.buffers << " consumers "
                                    << shape.consumers << " batches " << (shape.wake == Wake::kInBatches));
    for (const auto& seen : run(shape, kCount)) EXPECT_EQ(seen, want);
  }
}

TEST(ChunkRingTest, StopEndsEveryWait) {
  ChunkRing<int> ring({.items = 1, .buffers = 1, .buffer_bytes = 8});
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(ring.next(0, stopped.get_token())) << "empty ring";
  ASSERT_NE(ring.buffer(), nullptr);
  // Takes the only slot and the only buffer, so both calls below would have to wait.
  ASSERT_TRUE(ring.push(1, true));
  EXPECT_EQ(ring.buffer(stopped.get_token()), nullptr) << "every buffer in flight";
  EXPECT_FALSE(ring.push(2, false, stopped.get_token())) << "every item slot in flight";
  // What was pushed is still handed over, then a closed ring has no more.
  const auto taken = ring.next(0, stopped.get_token());
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken.item, 1);
  ring.release(0);
  ring.close();
  EXPECT_FALSE(ring.next(0));
}

}  // namespace
}  // namespace qx
