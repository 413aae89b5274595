// What a run's Notify callback saw, for the engine's tests: safe to read
// while the listener runs, and counting calls that came after the test
// declared the run over.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "discover.h"

namespace discovery {

struct NotifyLog {
  std::mutex mu;
  std::vector<Discovered> all;
  std::atomic<bool> over{false};  // set by the test once the run has ended
  std::atomic<int> late{0};       // calls made while over was set

  std::function<void(const Discovered&)> Notify() {
    return [this](const Discovered& d) {
      if (over) ++late;
      std::lock_guard lk(mu);
      all.push_back(d);
    };
  }
  std::size_t Count() {
    std::lock_guard lk(mu);
    return all.size();
  }
};

}  // namespace discovery
