#pragma once
// A Go-style queue: capacity 0 hands each value straight to a receiver (the sender waits
// until it is taken; a receiver already waiting takes it at once, so the sender goes on without
// sleeping), capacity N holds up to N values. Both sides honour a stop token and the sender a
// time limit; a value whose send failed is never delivered, and one handed over is received.
// A send on a token already stopped fails, even with room: nobody may be left to take it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace core {

enum class SendResult { kSent, kTimeout, kStopped, kClosed };

template <typename T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // timeout < 0 waits without limit.
  SendResult Send(T value, std::stop_token st = {},
                  std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1)) {
    std::unique_lock lock(m_);
    const bool limited = timeout.count() >= 0;
    const auto deadline = limited ? Clock::now() + timeout : Clock::time_point::max();
    auto waitTaken = [&](auto pred) {
      return limited ? taken_.wait_until(lock, st, deadline, pred) : taken_.wait(lock, st, pred);
    };
    if (capacity_ > 0) {
      if (!waitTaken([&] { return closed_ || items_.size() < capacity_; })) {
        return st.stop_requested() ? SendResult::kStopped : SendResult::kTimeout;
      }
      if (closed_) return SendResult::kClosed;
      // The wait reports room even when the stop came first.
      if (st.stop_requested()) return SendResult::kStopped;
      items_.emplace_back(nextId_++, std::move(value));
      lock.unlock();
      ready_.notify_all();
      return SendResult::kSent;
    }
    if (closed_) return SendResult::kClosed;
    if (st.stop_requested()) return SendResult::kStopped;
    if (!waiting_.empty()) {
      // Shared, so the receiver may take the value and return before it is woken here.
      std::shared_ptr<Waiter> w = std::move(waiting_.front());
      waiting_.pop_front();
      w->value.emplace(std::move(value));
      lock.unlock();
      w->cv.notify_one();
      return SendResult::kSent;
    }
    const uint64_t id = nextId_++;
    items_.emplace_back(id, std::move(value));
    // Woken outside the lock, the receiver does not wake only to wait for it.
    lock.unlock();
    ready_.notify_all();
    lock.lock();
    if (waitTaken([&] { return taken(id) || closed_; }) && taken(id)) return SendResult::kSent;
    if (taken(id)) return SendResult::kSent;
    withdraw(id);
    if (closed_) return SendResult::kClosed;
    return st.stop_requested() ? SendResult::kStopped : SendResult::kTimeout;
  }

  // Waits for a value; nullopt when stopped, or closed with nothing left.
  std::optional<T> Receive(std::stop_token st = {}) {
    std::unique_lock lock(m_);
    if (capacity_ > 0 || closed_ || !items_.empty()) {
      if (!ready_.wait(lock, st, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
      return popAndUnlock(lock);
    }
    // Without room, wait where a sender can hand the value over directly. A value handed over
    // is returned even when the stop came at the same moment, so it is never lost.
    auto w = std::make_shared<Waiter>();
    waiting_.push_back(w);
    w->cv.wait(lock, st, [&] { return w->value.has_value() || closed_; });
    if (w->value) return std::move(w->value);
    std::erase(waiting_, w);
    return popAndUnlock(lock);
  }

  std::optional<T> TryReceive() {
    std::unique_lock lock(m_);
    return popAndUnlock(lock);
  }

  // Wakes every waiter; senders then fail with kClosed, receivers drain what is left.
  void Close() {
    {
      std::lock_guard lock(m_);
      closed_ = true;
      for (const auto& w : waiting_) w->cv.notify_one();
    }
    ready_.notify_all();
    taken_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lock(m_);
    return items_.size();
  }

  // Receivers of a channel without room that wait for a value now.
  size_t WaitingReceivers() const {
    std::lock_guard lock(m_);
    return waiting_.size();
  }

 private:
  // A receiver of a channel without room, waiting for a sender to hand it a value.
  struct Waiter {
    std::optional<T> value;
    std::condition_variable_any cv;
  };

  bool taken(uint64_t id) const {
    for (const auto& item : items_) {
      if (item.first == id) return false;
    }
    return true;
  }
  void withdraw(uint64_t id) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == id) {
        items_.erase(it);
        return;
      }
    }
  }
  std::optional<T> popAndUnlock(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front().second));
    items_.pop_front();
    lock.unlock();
    taken_.notify_all();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex m_;
  std::condition_variable_any ready_;  // receivers: a value came, or the channel closed
  std::condition_variable_any taken_;  // senders: a value was taken, or the channel closed
  std::deque<std::pair<uint64_t, T>> items_;
  std::deque<std::shared_ptr<Waiter>> waiting_;  // receivers without a value yet, first come first served
  uint64_t nextId_ = 0;
  bool closed_ = false;
};

}  // namespace core
