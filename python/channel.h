#pragma once
// A channel between threads: any number of senders, one receiver, unbounded. The receiver learns
// when every sender has gone without sending, which is how `start` tells "the runtime thread ended
// without a report" apart from a report, and how the runtime thread sees that its handle was
// dropped without a shutdown message.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vesk::py {

template <class T>
class Channel {
  struct State {
    std::mutex mutex;  // guards the fields below; held only to move a message in or out
    std::condition_variable cv;
    std::deque<T> queue;
    int senders = 1;
    bool receiver_alive = true;
  };

 public:
  class Sender;
  class Receiver;
  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }

  // Releasing the last sender closes the channel.
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { close(); }

    // False when the receiver is gone (or this sender was moved from); the message is dropped.
    bool send(T value) {
      if (!state_) return false;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(value));
      }
      state_->cv.notify_all();
      return true;
    }

    void close() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
      }
      state_->cv.notify_all();
      state_.reset();
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
    }

    // Waits without limit: a message, or nothing once every sender has gone.
    std::optional<T> recv() {
      std::unique_lock lock(state_->mutex);
      state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
      return take_locked();
    }

    enum class Wait { Message, Timeout, Closed };
    // Waits until a message arrives, every sender has gone, or the deadline passes.
    Wait wait_until(std::chrono::steady_clock::time_point deadline) {
      std::unique_lock lock(state_->mutex);
      const bool ready = state_->cv.wait_until(
          lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
      if (!ready) return Wait::Timeout;
      return take_locked() ? Wait::Message : Wait::Closed;
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::optional<T> take_locked() {
      if (state_->queue.empty()) return std::nullopt;
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      return value;
    }
    std::shared_ptr<State> state_;
  };
};

}  // namespace vesk::py
