// The entry point of the discovery engine: describe one run in a Settings
// record, call Discover, get back one Discovered per other host heard.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "stop_chan.h"
#include "transport.h"

namespace discovery {

// Arbitrary bytes; not necessarily text.
using Bytes = std::vector<std::uint8_t>;
// Signed 64-bit nanoseconds.
using Duration = std::chrono::nanoseconds;

// 4 selects IPv4, any other value IPv6; it also names the network "udp%d".
using IPVersion = unsigned;
inline constexpr discovery::IPVersion IPv4 = 4;
inline constexpr discovery::IPVersion IPv6 = 6;

struct Discovered;

// One discovery run. Zero fields take the defaults of initialize().
struct Settings {
  std::int32_t Limit = 0;                  // > 0: end once this many hosts were heard
  std::string Port;                        // "19999"
  std::string MulticastAddress;            // "239.255.255.250" / "ff02::c"
  Bytes Payload;                           // "hi"
  std::function<Bytes()> PayloadFunc;      // called before every announcement
  Duration Delay{0};                       // 1 s; negative is refused
  Duration TimeLimit{0};                   // 10 s; negative: no time limit
  discovery::StopChan StopChan;            // a fresh queue of its own
  bool AllowSelf = false;
  bool DisableBroadcast = false;
  discovery::IPVersion IPVersion = 0;      // 4
  std::function<void(const Discovered&)> Notify;  // on the listener task

  // Internal: computed by initialize(); callers leave them unset.
  int portNum = 0;
  IP multicastAddressNumbers;
};

// One host heard during a run.
struct Discovered {
  std::string Address;  // host text, no port
  Bytes Payload;        // the first payload accepted from it

  // "address: %s, payload: %s", the payload printed byte for byte.
  std::string String() const;
};

// The run record shared by Discover and its listener task.
class peerDiscovery {
 public:
  Settings settings;
  std::map<std::string, Bytes> received;  // guarded by the lock
  bool exit = false;                      // written by Discover under Lock()

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }
  // So that std::unique_lock / std::shared_lock can hold the record.
  void lock() { Lock(); }
  void unlock() { Unlock(); }
  void lock_shared() { RLock(); }
  void unlock_shared() { RUnlock(); }

  // The receiving half of the run (listener.cc). Reads until a stop test
  // holds after an accepted datagram or cancel_fd becomes readable; returns
  // the error that ended it, or none.
  Error listen(int cancel_fd);

 private:
  std::shared_mutex mu_;
};

// A fresh run record with the defaults applied to its own copy of s. The
// record is returned also with an error: a multicast address that is no IP,
// a port that is no decimal number, a negative Delay.
struct Initialized {
  std::shared_ptr<peerDiscovery> pd;
  Error err;
};
Initialized initialize(Settings s);

// Internal: the group and port as both sockets of a run are opened at,
// "239.255.255.250:19999" or "[ff02::c]:19999".
std::string localAddressText(const Settings& s);

// Runs one discovery with the first of settings (all defaults when empty).
// Returns the hosts heard, or an error with no list when the run could not
// start. When it returns, the run's listener has ended and its sockets are
// closed.
Result<std::vector<Discovered>> Discover(std::span<const Settings> settings = {});
Result<std::vector<Discovered>> Discover(const Settings& s);

}  // namespace discovery
