#include "stop_chan.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace discovery {

// An unbuffered hand-off: a sender takes a ticket and waits until a
// receiver has served it, so a value is never left lying in the queue.
struct StopChan::State {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t next_ticket = 0;  // tickets handed to senders
  std::uint64_t served = 0;       // tickets taken by receivers
  bool closed = false;
};

StopChan StopChan::Make() {
  StopChan c;
  c.state_ = std::make_shared<State>();
  return c;
}

bool StopChan::Send() const {
  if (!state_) return false;
  std::unique_lock lk(state_->mu);
  if (state_->closed) return false;
  const std::uint64_t ticket = state_->next_ticket++;
  state_->cv.notify_all();
  state_->cv.wait(lk, [&] { return state_->served > ticket || state_->closed; });
  return state_->served > ticket;
}

void StopChan::Close() const {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
}

bool StopChan::ReceiveUntil(std::chrono::steady_clock::time_point deadline) const {
  if (!state_) {
    // Nobody can send on an absent queue; only the deadline ends the wait.
    std::this_thread::sleep_until(deadline);
    return false;
  }
  std::unique_lock lk(state_->mu);
  const bool ready = state_->cv.wait_until(lk, deadline, [&] {
    return state_->closed || state_->served < state_->next_ticket;
  });
  if (!ready) return false;
  if (!state_->closed) {
    ++state_->served;
    state_->cv.notify_all();
  }
  return true;
}

}  // namespace discovery
