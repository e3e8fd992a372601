#pragma once
// Tests only: handlers with scripted behaviour, a gate that holds a handler inside its call, and
// waiting on conditions with a generous time-out.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "heap.h"

namespace vesk::test_support {

// Polls `pred` until it holds or `limit` passes; true when it held.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Holds every handler call that passes it until opened.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// A handler whose outcome for the n-th call (from 1) comes from `behaviour`. Records every call.
class ScriptedHandler : public TimerHandler {
 public:
  using Outcome = std::expected<void, std::string>;
  using Behaviour = std::function<Outcome(int call)>;

  explicit ScriptedHandler(Behaviour behaviour, std::string name = "job") : behaviour_(std::move(behaviour)), name_(std::move(name)) {}

  Outcome invoke(const TimerId& timer_id, const RunId& run_id) override {
    int n;
    {
      std::lock_guard lock(mutex_);
      n = static_cast<int>(calls_.size()) + 1;
      calls_.push_back({timer_id, run_id});
    }
    struct Finish {
      ScriptedHandler& h;
      ~Finish() {
        std::lock_guard lock(h.mutex_);
        ++h.finished_;
      }
    } finish{*this};
    return behaviour_(n);
  }
  std::string name() const override { return name_; }

  int finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  std::vector<std::pair<TimerId, RunId>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  static Behaviour succeed() {
    return [](int) { return Outcome{}; };
  }
  static Behaviour fail(std::string error) {
    return [error](int) { return Outcome(std::unexpect, error); };
  }
  static Behaviour fail_first(int n, std::string error) {
    return [n, error](int call) { return call <= n ? Outcome(std::unexpect, error) : Outcome{}; };
  }
  static Behaviour gated(Gate& gate, Behaviour then = succeed()) {
    return [&gate, then](int call) {
      gate.pass();
      return then(call);
    };
  }

 private:
  Behaviour behaviour_;
  std::string name_;
  std::mutex mutex_;
  std::vector<std::pair<TimerId, RunId>> calls_;
  int finished_ = 0;
};

}  // namespace vesk::test_support
