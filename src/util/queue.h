#pragma once
// Queues between tasks and threads: bounded or unbounded, many senders, one
// receiver. Senders may wait asynchronously for room, not wait at all, block a
// plain thread, or reserve a slot first. The queue closes for the receiver when
// every sender is gone (after the queued items are taken) and for the senders
// as soon as the receiver is gone.

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "util/notify.h"

namespace qrd {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

enum class SendStatus { Sent, Full, Closed };
enum class RecvStatus { Item, Empty, Closed };

// Something a coroutine can wait to become ready without taking anything from
// it, so that a wait over several of them never loses an item.
class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual bool poll_ready() = 0;
  virtual void watch(const std::shared_ptr<Notify>& n) = 0;
  virtual void unwatch(const std::shared_ptr<Notify>& n) = 0;
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex m;
  std::condition_variable changed;  // for plain threads that block
  std::deque<T> items;
  std::size_t capacity;
  std::size_t reserved = 0;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::shared_ptr<Notify> rx_waker;
  std::vector<std::shared_ptr<Notify>> room_wakers;

  bool has_room() const { return items.size() + reserved < capacity; }
  bool rx_ready() const { return !items.empty() || senders == 0; }

  // Call with the lock held; wakes after it is released.
  struct Wakes {
    std::shared_ptr<Notify> rx;
    std::vector<std::shared_ptr<Notify>> room;
    void run() {
      if (rx) rx->notify();
      for (auto& n : room) n->notify();
    }
  };
  Wakes take_rx_wake() {
    Wakes w;
    w.rx = rx_waker;
    changed.notify_all();
    return w;
  }
  Wakes take_room_wakes() {
    Wakes w;
    w.room = room_wakers;
    changed.notify_all();
    return w;
  }
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class Sender;

// A reserved slot: sending through it never waits and never finds the queue full.
template <class T>
class Permit {
 public:
  Permit(Permit&& o) noexcept : st_(std::move(o.st_)) {}
  Permit& operator=(Permit&& o) noexcept {
    release();
    st_ = std::move(o.st_);
    return *this;
  }
  ~Permit() { release(); }

  // Sends into the reserved slot; Closed when the receiver is gone.
  SendStatus send(T item) {
    auto st = std::move(st_);
    std::unique_lock lk(st->m);
    st->reserved--;
    if (!st->receiver_alive) return SendStatus::Closed;
    st->items.push_back(std::move(item));
    auto w = st->take_rx_wake();
    lk.unlock();
    w.run();
    return SendStatus::Sent;
  }

 private:
  friend class Sender<T>;
  explicit Permit(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  void release() {
    if (!st_) return;
    std::unique_lock lk(st_->m);
    st_->reserved--;
    auto w = st_->take_room_wakes();
    lk.unlock();
    w.run();
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lk(st_->m);
      st_->senders++;
    }
  }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return st_ != nullptr; }

  // Drops this sender; the last one closes the queue for the receiver.
  void reset() {
    if (!st_) return;
    std::unique_lock lk(st_->m);
    typename detail::ChannelState<T>::Wakes w;
    if (--st_->senders == 0) w = st_->take_rx_wake();
    lk.unlock();
    w.run();
    st_.reset();
  }

  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    return !st_->receiver_alive;
  }

  // Sends without waiting.
  SendStatus try_send(T item) {
    if (!st_) return SendStatus::Closed;
    std::unique_lock lk(st_->m);
    if (!st_->receiver_alive) return SendStatus::Closed;
    if (!st_->has_room()) return SendStatus::Full;
    st_->items.push_back(std::move(item));
    auto w = st_->take_rx_wake();
    lk.unlock();
    w.run();
    return SendStatus::Sent;
  }

  // Waits asynchronously for room; false when the receiver is gone.
  asio::awaitable<bool> send(T item) {
    auto permit = co_await reserve();
    if (!permit) co_return false;
    co_return permit->send(std::move(item)) == SendStatus::Sent;
  }

  // Blocks the calling plain thread until there is room; false when the
  // receiver is gone. Never call it from a runtime thread.
  bool blocking_send(T item) {
    if (!st_) return false;
    std::unique_lock lk(st_->m);
    st_->changed.wait(lk, [&] { return !st_->receiver_alive || st_->has_room(); });
    if (!st_->receiver_alive) return false;
    st_->items.push_back(std::move(item));
    auto w = st_->take_rx_wake();
    lk.unlock();
    w.run();
    return true;
  }

  std::optional<Permit<T>> try_reserve() {
    if (!st_) return std::nullopt;
    std::lock_guard lk(st_->m);
    if (!st_->receiver_alive || !st_->has_room()) return std::nullopt;
    st_->reserved++;
    return Permit<T>(st_);
  }

  // Waits for room and holds it; nullopt when the receiver is gone, or when
  // the give-up source (see give_up_when) became ready first.
  asio::awaitable<std::optional<Permit<T>>> reserve() { co_return co_await reserve_until(std::nullopt, give_up_); }

  // Waits for room until `deadline` (the give-up source is not watched);
  // false when the item was not queued.
  asio::awaitable<bool> send_until(T item, Clock::time_point deadline) {
    auto permit = co_await reserve_until(deadline, nullptr);
    if (!permit) co_return false;
    co_return permit->send(std::move(item)) == SendStatus::Sent;
  }

  // Waits for room through this sender end, and drop their item, once
  // `source` is ready: the owner has something more urgent to do than wait
  // for a stalled receiver. Copies do not take it over.
  void give_up_when(Waitable* source) { give_up_ = source; }

  // Ready while there is room or the receiver is gone.
  class Room : public Waitable {
   public:
    explicit Room(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
    bool poll_ready() override {
      std::lock_guard lk(st_->m);
      return !st_->receiver_alive || st_->has_room();
    }
    void watch(const std::shared_ptr<Notify>& n) override {
      std::lock_guard lk(st_->m);
      st_->room_wakers.push_back(n);
    }
    void unwatch(const std::shared_ptr<Notify>& n) override {
      std::lock_guard lk(st_->m);
      std::erase(st_->room_wakers, n);
    }

   private:
    std::shared_ptr<detail::ChannelState<T>> st_;
  };
  Room room() const { return Room(st_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  asio::awaitable<std::optional<Permit<T>>> reserve_until(std::optional<Clock::time_point> deadline,
                                                         Waitable* give_up) {
    if (!st_) co_return std::nullopt;
    auto n = Notify::make();
    struct Guard {
      detail::ChannelState<T>* st;
      std::shared_ptr<Notify> n;
      Waitable* give_up;
      bool on = false;
      ~Guard() {
        if (!on) return;
        if (give_up) give_up->unwatch(n);
        std::lock_guard lk(st->m);
        std::erase(st->room_wakers, n);
      }
    } guard{st_.get(), n, give_up};
    for (;;) {
      {
        std::lock_guard lk(st_->m);
        if (!st_->receiver_alive) co_return std::nullopt;
        if (st_->has_room()) {
          st_->reserved++;
          co_return Permit<T>(st_);
        }
        if (!guard.on) {
          st_->room_wakers.push_back(n);
          guard.on = true;
        }
      }
      if (give_up) {
        give_up->watch(n);
        if (give_up->poll_ready()) co_return std::nullopt;
      }
      if (!co_await n->wait_until(deadline)) {
        if (deadline && Clock::now() >= *deadline) co_return std::nullopt;
      }
    }
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
  Waitable* give_up_ = nullptr;
};

template <class T>
class Receiver : public Waitable {
 public:
  Receiver() = default;
  Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    st_ = std::move(o.st_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() override { close(); }

  explicit operator bool() const { return st_ != nullptr; }

  // Gone for the senders: their sends fail at once; queued items are dropped.
  void close() {
    if (!st_) return;
    std::deque<T> dropped;
    std::unique_lock lk(st_->m);
    st_->receiver_alive = false;
    dropped.swap(st_->items);
    auto w = st_->take_room_wakes();
    lk.unlock();
    w.run();
    st_.reset();
  }

  // Item, Empty, or Closed once all senders are gone and nothing is queued.
  RecvStatus try_recv(std::optional<T>& out) {
    if (!st_) return RecvStatus::Closed;
    std::unique_lock lk(st_->m);
    if (st_->items.empty()) return st_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
    out.emplace(std::move(st_->items.front()));
    st_->items.pop_front();
    typename detail::ChannelState<T>::Wakes w;
    if (!st_->room_wakers.empty() || st_->capacity != kUnbounded) w = st_->take_room_wakes();
    lk.unlock();
    w.run();
    return RecvStatus::Item;
  }

  std::optional<T> try_recv() {
    std::optional<T> out;
    (void)try_recv(out);
    return out;
  }

  // The next item; nullopt once the queue is closed and empty.
  asio::awaitable<std::optional<T>> recv() {
    std::optional<T> out;
    (void)co_await recv_until(out, std::nullopt);
    co_return out;
  }

  // Item, Closed, or Empty when the deadline passed first.
  asio::awaitable<RecvStatus> recv_until(std::optional<T>& out,
                                         std::optional<Clock::time_point> deadline) {
    if (!st_) co_return RecvStatus::Closed;
    auto n = Notify::make();
    struct Guard {
      Receiver* r;
      ~Guard() { r->unwatch(nullptr); }
    } guard{this};
    for (;;) {
      auto s = try_recv(out);
      if (s != RecvStatus::Empty) co_return s;
      watch(n);
      s = try_recv(out);
      if (s != RecvStatus::Empty) co_return s;
      if (!co_await n->wait_until(deadline)) {
        s = try_recv(out);
        co_return s;
      }
    }
  }

  // For plain threads: blocks until an item, the close, or the deadline.
  RecvStatus recv_blocking_until(std::optional<T>& out, std::optional<Clock::time_point> deadline) {
    if (!st_) return RecvStatus::Closed;
    {
      std::unique_lock lk(st_->m);
      auto ready = [&] { return st_->rx_ready(); };
      if (deadline) {
        st_->changed.wait_until(lk, *deadline, ready);
      } else {
        st_->changed.wait(lk, ready);
      }
    }
    return try_recv(out);
  }

  bool poll_ready() override {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    return st_->rx_ready();
  }
  void watch(const std::shared_ptr<Notify>& n) override {
    if (!st_) return;
    std::lock_guard lk(st_->m);
    st_->rx_waker = n;
  }
  void unwatch(const std::shared_ptr<Notify>&) override {
    if (!st_) return;
    std::lock_guard lk(st_->m);
    st_->rx_waker.reset();
  }

  // Items queued now.
  std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard lk(st_->m);
    return st_->items.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// capacity kUnbounded makes an unbounded queue.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded() {
  return make_queue<T>(kUnbounded);
}

// A one-shot channel is a queue of one whose single sender sends once.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_oneshot() {
  return make_queue<T>(1);
}

}  // namespace qrd
