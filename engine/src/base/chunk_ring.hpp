// A bounded ring that hands items from one producing thread to a fixed set of
// consuming threads, each of which sees every item, in the order pushed.
//
// An item is a small value (an Item); it may carry one of the ring's byte
// buffers, so bulk data changes threads by handing over a buffer, never by a
// copy. Buffers are handed out in turn and come back once every consumer has
// released the item that carried them. Memory is fixed at construction:
// `items` slots and `buffers` x `buffer_bytes` bytes.
//
// Threads: exactly one thread (the producer) calls buffer(), push() and
// close(); consumer c's thread alone calls next(c) and release(c). Every wait
// also ends when the stop token given to it is stopped.
//
// Wake-ups: a side sleeps only when it must wait for the other. With
// Wake::kAtOnce a sleeping side is woken by every hand-over; with
// Wake::kInBatches only once there is half a ring of work (or room) for it,
// or the ring has drained, for hand-overs so small that a wake-up each would
// cost about as much as the work. Either way the producer wakes a sleeping
// consumer before it sleeps itself, and close() wakes everyone, so the two
// sides never both sleep with work pending.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace qx {

enum class Wake : std::uint8_t { kAtOnce, kInBatches };

struct RingShape {
  std::size_t items = 1;         // items in flight at most (>= 1)
  std::size_t buffers = 0;       // buffers in flight at most
  std::size_t buffer_bytes = 0;  // size of each buffer
  std::size_t consumers = 1;     // every item goes to each of them (>= 1)
  Wake wake = Wake::kAtOnce;
};

template <class Item>
class ChunkRing {
 public:
  // What next() hands a consumer: the item and the buffer it carries (null
  // when it carries none). No item (null) once the ring is closed and this
  // consumer has released every item, or its stop token was stopped.
  struct Taken {
    Item* item = nullptr;
    std::uint8_t* buffer = nullptr;
    explicit operator bool() const { return item != nullptr; }
  };

  explicit ChunkRing(const RingShape& shape)
      : shape_(shape),
        bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(shape.buffers * shape.buffer_bytes)),
        slots_(shape.items),
        items_released_(shape.consumers, 0),
        buffers_released_(shape.consumers, 0) {}
  ChunkRing(const ChunkRing&) = delete;
  ChunkRing& operator=(const ChunkRing&) = delete;

  // Producer: the next free buffer (buffer_bytes long), waiting while every
  // buffer is in flight. The same buffer until a push() carries it. Null
  // when stopped.
  std::uint8_t* buffer(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (!wait_for_room(lock, stop, [&] { return buffers_pending() < shape_.buffers; })) return nullptr;
    return buffer_at(buffers_pushed_);
  }

  // Producer: hands `item` to every consumer, with the buffer that buffer()
  // returned when `with_buffer`; waits while every item slot is in flight.
  // False (nothing pushed) when stopped.
  bool push(Item item, bool with_buffer, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (!wait_for_room(lock, stop, [&] { return items_pending() < shape_.items; })) return false;
    Slot& slot = slots_[items_pushed_ % shape_.items];
    slot.item = std::move(item);
    slot.buffer = with_buffer ? buffer_at(buffers_pushed_++) : nullptr;
    ++items_pushed_;
    const bool wake = consumers_waiting_ > 0 &&
                      (shape_.wake == Wake::kAtOnce || items_pending() >= shape_.items / 2 ||
                       (shape_.buffers > 0 && buffers_pending() >= shape_.buffers / 2));
    lock.unlock();
    if (wake) filled_.notify_all();
    return true;
  }

  // Producer: no more items. Consumers still get every item pushed before.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    filled_.notify_all();
  }

  // Consumer `consumer`: its next item, waiting for one. The same item until
  // release(); item and buffer stay valid until then.
  Taken next(std::size_t consumer, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return items_pushed_ > items_released_[consumer] || closed_; };
    if (!ready()) {
      ++consumers_waiting_;
      const bool woken = filled_.wait(lock, stop, ready);
      --consumers_waiting_;
      if (!woken) return {};
    }
    if (items_pushed_ == items_released_[consumer]) return {};  // closed and drained
    Slot& slot = slots_[items_released_[consumer] % shape_.items];
    return {&slot.item, slot.buffer};
  }

  // Consumer `consumer`: done with the item next() returned (and its buffer).
  void release(std::size_t consumer) {
    std::unique_lock lock(mutex_);
    if (slots_[items_released_[consumer] % shape_.items].buffer != nullptr) ++buffers_released_[consumer];
    ++items_released_[consumer];
    if (!producer_waiting_) return;
    const std::uint64_t items = items_pending();
    const bool wake = shape_.wake == Wake::kAtOnce || items == 0 ||
                      (items <= shape_.items / 2 && buffers_pending() <= shape_.buffers / 2);
    lock.unlock();
    if (wake) freed_.notify_all();
  }

 private:
  struct Slot {
    Item item{};
    std::uint8_t* buffer = nullptr;
  };

  std::uint8_t* buffer_at(std::uint64_t n) { return bytes_.get() + (n % shape_.buffers) * shape_.buffer_bytes; }

  // Counts against the slowest consumer; mutex_ held.
  std::uint64_t items_pending() const {
    return items_pushed_ - *std::min_element(items_released_.begin(), items_released_.end());
  }
  std::uint64_t buffers_pending() const {
    return buffers_pushed_ - *std::min_element(buffers_released_.begin(), buffers_released_.end());
  }

  // The producer's wait; a sleeping consumer is woken first, whatever the batch.
  template <class Ready>
  bool wait_for_room(std::unique_lock<std::mutex>& lock, std::stop_token& stop, Ready ready) {
    if (ready()) return true;
    if (consumers_waiting_ > 0) filled_.notify_all();
    producer_waiting_ = true;
    const bool woken = freed_.wait(lock, stop, ready);
    producer_waiting_ = false;
    return woken;
  }

  const RingShape shape_;
  const std::unique_ptr<std::uint8_t[]> bytes_;
  std::vector<Slot> slots_;  // slot contents belong to whichever side the counts below give them to

  // State below is guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable_any filled_;  // consumers wait here
  std::condition_variable_any freed_;   // the producer waits here
  std::uint64_t items_pushed_ = 0;
  std::uint64_t buffers_pushed_ = 0;
  std::vector<std::uint64_t> items_released_;    // per consumer
  std::vector<std::uint64_t> buffers_released_;  // per consumer
  std::size_t consumers_waiting_ = 0;
  bool producer_waiting_ = false;
  bool closed_ = false;
};

}  // namespace qx
