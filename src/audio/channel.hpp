// An unbounded first-in first-out channel with any number of senders and one
// receiver. It closes for the receiver when the last sender is gone, and for the
// senders when the receiver is gone. Used for the engine's and the decoder's
// command messages (never by the output callback).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quelp::audio::chan {

namespace detail {
template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {
    std::lock_guard l(s_->mutex);
    ++s_->senders;
  }
  Sender(const Sender& o) : Sender(o.s_) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (the message is dropped).
  bool send(T value) const {
    if (!s_) return false;
    std::lock_guard l(s_->mutex);
    if (!s_->receiver) return false;
    s_->queue.push_back(std::move(value));
    s_->ready.notify_one();
    return true;
  }
  void reset() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mutex);
      if (--s_->senders == 0) s_->ready.notify_all();
    }
    s_.reset();
  }
  explicit operator bool() const { return bool(s_); }

 private:
  std::shared_ptr<detail::State<T>> s_;
};

enum class Recv { Message, Empty, Closed };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (!s_) return;
    std::lock_guard l(s_->mutex);
    s_->receiver = false;
    s_->queue.clear();
  }

  // Waits at most `timeout` (zero: just looks). Messages already queued are
  // delivered before the closure is reported.
  template <class Rep, class Period>
  Recv recv_for(std::chrono::duration<Rep, Period> timeout, std::optional<T>& out) {
    std::unique_lock l(s_->mutex);
    const auto ready = [&] { return !s_->queue.empty() || s_->senders == 0; };
    // A look never enters the wait: the decoder thread looks once per packet.
    if (timeout <= timeout.zero()) return ready() ? take(out) : Recv::Empty;
    if (!s_->ready.wait_for(l, timeout, ready)) return Recv::Empty;
    return take(out);
  }
  // Whether a queued message satisfies `pred` (the messages stay queued).
  template <class Pred>
  bool any(Pred&& pred) const {
    std::lock_guard l(s_->mutex);
    for (const T& m : s_->queue)
      if (pred(m)) return true;
    return false;
  }
  // Waits without a limit.
  Recv recv(std::optional<T>& out) {
    std::unique_lock l(s_->mutex);
    s_->ready.wait(l, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return take(out);
  }

 private:
  Recv take(std::optional<T>& out) {
    if (s_->queue.empty()) return Recv::Closed;
    out.emplace(std::move(s_->queue.front()));
    s_->queue.pop_front();
    return Recv::Message;
  }
  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make() {
  auto s = std::make_shared<detail::State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace quelp::audio::chan
