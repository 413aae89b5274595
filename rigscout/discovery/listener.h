// The receiving half of a discovery run: the listener task and the set of
// the host's own addresses that its self filter compares against. The
// listener starts from that set and adds every address the host gains
// during the run; the unspecified address is never a peer.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <thread>

#include "discover.h"
#include "transport.h"

namespace discovery {

// Runs pd->listen() on a thread of its own. Ending the task (End() or the
// destructor) tells the listener to stop and waits until it has: no thread,
// socket or callback of the run outlives it.
class ListenerTask {
 public:
  // Returns an error when the task cannot be started (no descriptor or
  // thread left).
  static Result<std::unique_ptr<ListenerTask>> Start(std::shared_ptr<peerDiscovery> pd);
  ~ListenerTask() { (void)End(); }
  // Stops the listener and waits for it; returns the error it stopped
  // with, if it stopped early (absent when it stopped as asked).
  Error End();

  ListenerTask(Fd cancel) : cancel_(std::move(cancel)) {}
  ListenerTask(const ListenerTask&) = delete;
  ListenerTask& operator=(const ListenerTask&) = delete;

 private:
  Fd cancel_;  // an eventfd; readable once the listener is to end
  std::thread thread_;
  Error err_;  // written by the thread alone, read once it is joined
};

}  // namespace discovery
