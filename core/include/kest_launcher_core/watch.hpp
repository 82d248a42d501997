#pragma once
// The single-value channel between tasks of the core's runtime (task.hpp). Thread-safe; no lock
// is held across a wait of another primitive.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "kest_launcher_core/task.hpp"

namespace kest_launcher_core::task {

// A single-value channel with versions. Every send replaces the value and bumps the version;
// a receiver remembers the version it has last seen. The channel closes when the last Sender
// is gone; a value sent before that is still reported as a change first.
namespace watch {

namespace detail {
template <class T>
struct Shared {
  explicit Shared(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  std::condition_variable_any changed;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t receivers = 1;
};
}  // namespace detail

template <class T>
class Receiver;

// The sending end. Copies share the channel; the channel closes when the last copy is gone.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) noexcept : shared_(other.shared_) { add(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { drop(); }

  // Replaces the value and wakes the receivers. Without any receiver left the value is
  // discarded; the result says whether it was stored and may be ignored.
  bool send(T value) const {
    std::lock_guard lock(shared_->mutex);
    if (shared_->receivers == 0) return false;
    shared_->value = std::move(value);
    ++shared_->version;
    shared_->changed.notify_all();
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) noexcept
      : shared_(std::move(shared)) {}

  void add() noexcept {
    if (shared_ == nullptr) return;
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  void drop() noexcept {
    if (shared_ == nullptr) return;
    std::lock_guard lock(shared_->mutex);
    if (--shared_->senders == 0) shared_->changed.notify_all();
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

// The receiving end. A copy starts with the same last-seen version.
template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) noexcept : shared_(other.shared_), seen_(other.seen_) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
  }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(shared_, other.shared_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~Receiver() {
    if (shared_ == nullptr) return;
    std::lock_guard lock(shared_->mutex);
    --shared_->receivers;
  }

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }
  // A copy of the current value, marking its version seen (one step under the lock).
  T borrow_and_update() {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->version;
    return shared_->value;
  }
  // True when a version newer than the last seen one exists.
  bool has_changed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->version != seen_;
  }
  // Waits until a version newer than the last seen one exists, marks it seen and gives true.
  // Gives false when the channel is closed with no unseen version left, or when cancelled.
  bool changed(std::stop_token stop) {
    std::unique_lock lock(shared_->mutex);
    const auto ready = [&] { return shared_->version != seen_ || shared_->senders == 0; };
    if (!ready()) {
      const task::detail::CountedWait counted;
      shared_->changed.wait(lock, stop, ready);
    }
    if (stop.stop_requested()) return false;
    if (shared_->version == seen_) return false;  // closed
    seen_ = shared_->version;
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  Receiver(std::shared_ptr<detail::Shared<T>> shared, std::uint64_t seen) noexcept
      : shared_(std::move(shared)), seen_(seen) {}

  std::shared_ptr<detail::Shared<T>> shared_;
  std::uint64_t seen_;
};

// A channel holding `initial`, which the receiver counts as seen.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto shared = std::make_shared<detail::Shared<T>>(std::move(initial));
  return {Sender<T>(shared), Receiver<T>(shared, 0)};
}

}  // namespace watch

}  // namespace kest_launcher_core::task
