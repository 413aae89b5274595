// The stop signal of a discovery run: an unbuffered queue of empty values
// shared by every copy of the handle.
#pragma once

#include <chrono>
#include <memory>

namespace discovery {

class StopChan {
 public:
  // An absent signal; initialize() gives a run without one a fresh queue.
  StopChan() = default;
  // A fresh queue that nobody else refers to yet.
  static StopChan Make();

  explicit operator bool() const { return state_ != nullptr; }
  bool operator==(const StopChan& other) const { return state_ == other.state_; }

  // Offers one value and blocks until a receiver takes it. Returns false,
  // without blocking further, when the queue is or becomes closed (or absent).
  bool Send() const;
  // Closes the queue: every present and future receive succeeds at once.
  void Close() const;
  // Waits until a value is taken or the queue is closed (true), or until
  // deadline passes (false).
  bool ReceiveUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace discovery
