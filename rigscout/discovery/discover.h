// The entry point of the discovery engine: describe one run in a Settings
// record, call Discover, get back one Discovered per other host heard.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "network.h"
#include "seal.h"
#include "stop_chan.h"
#include "transport.h"
#include "wire.h"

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

// What a Delay or a TimeLimit of 0 stands for.
inline constexpr Duration kDefaultDelay = std::chrono::seconds(1);
inline constexpr Duration kDefaultTimeLimit = std::chrono::seconds(10);

inline constexpr std::size_t kDefaultMaxHosts = 1024;
inline constexpr std::size_t kDefaultMaxPayloadBytes = std::size_t{2} << 20;
// A first payload this short always fits while there is room for its host,
// whatever MaxPayloadBytes has left.
inline constexpr std::size_t kAlwaysFitsPayloadBytes = 256;

// What the budget of one run refused. hosts counts distinct source hosts
// exactly up to 16384 of them and is a lower bound beyond.
struct Dropped {
  std::uint64_t hosts = 0;      // new hosts refused at least once
  std::uint64_t datagrams = 0;  // datagrams from such hosts, none of them notified
  std::uint64_t bytes = 0;      // their payload bytes
};

// One announcement that did not go out on one interface.
struct SendFailure {
  std::string Interface;  // the interface's name
  Error Err;              // the system's error, errno included
};

// A callback of a run. Two compare equal when both are set or both are
// unset: what a callback does cannot be compared, only whether there is one.
// Keep a copy as a Hook: a std::function made from one wraps it whole, and
// is not empty even when the Hook is.
template <typename Sig>
struct Hook : std::function<Sig> {
  using std::function<Sig>::function;
  using std::function<Sig>::operator=;
  Hook() = default;
  friend bool operator==(const Hook& a, const Hook& b) { return static_cast<bool>(a) == static_cast<bool>(b); }
};

// One discovery run. Zero fields take the defaults of initialize().
// Compared field by field, callbacks by whether they are set.
struct Settings {
  std::int32_t Limit = 0;                  // > 0: end once this many hosts were heard
  std::string Port;                        // kPort (wire.h); digits, 0 to 65535
  std::string MulticastAddress;            // kGroup4 / kGroup6 (wire.h)
  Bytes Payload;                           // "hi"
  Hook<Bytes()> PayloadFunc;              // called before every announcement
  Duration Delay{0};                       // 1 s; negative is refused
  Duration TimeLimit{0};                   // 10 s; negative: no time limit
  discovery::StopChan StopChan;            // a fresh queue of its own
  bool AllowSelf = false;
  bool DisableBroadcast = false;
  // When true, the run opens no listener: it only announces, and returns an
  // empty list. What arrives meanwhile is never read, so it costs nothing.
  bool DisableListen = false;
  discovery::IPVersion IPVersion = 0;      // 4
  Hook<void(const Discovered&)> Notify;  // on the listener task

  // What one run keeps; 0 takes the default. A datagram from a new host that
  // does not fit is dropped (no entry, no Notify) and counted.
  std::size_t MaxHosts = 0;         // 1024: four times the largest rig
  // Total bytes of the stored first payloads; 2 MiB: 250 nodes with identity
  // texts of 8 KiB each, far beyond any real one. Payloads of up to
  // kAlwaysFitsPayloadBytes are counted but never refused for want of bytes,
  // so a flood of large datagrams cannot crowd out the short identity texts
  // of a real rig; all stored payloads together stay below MaxPayloadBytes +
  // MaxHosts * kAlwaysFitsPayloadBytes (2.25 MiB by default).
  std::size_t MaxPayloadBytes = 0;
  // Called once on the caller's task when the run ends, if the budget dropped
  // anything. Throwing from it makes Discover return that error.
  Hook<void(const Dropped&)> OnDropped;
  // Called on the caller's task for every failed send of an announcement
  // (one interface, one tick). Throwing from it makes Discover return that error.
  Hook<void(const SendFailure&)> OnSendError;
  // The names of the interfaces the run announces and listens on; empty
  // means every interface. A datagram that arrives on another interface is
  // not taken, also when some other socket of the host joined the group
  // there.
  std::vector<std::string> Interfaces;
  // Called on the listener task, once per interface, when the group cannot
  // be joined there (before the first datagram is read). What it throws is
  // ignored: the listener hears the interfaces it did join.
  Hook<void(const JoinFailure&)> OnJoinError;

  // The rig's keys (seal.h). With a ring, every announcement goes out
  // sealed for its interface's source address, and a datagram is a peer
  // only when it opens with a key of the ring: any other takes no place in
  // the budget, gets no entry and no Notify, and is counted in Refused;
  // Notify and the result carry the opened identity texts. Without one the
  // payload goes out bare, as always.
  std::shared_ptr<const KeyRing> Keys;
  // HMAC bytes of seals longer than kAlwaysVerifiedTextBytes verified per
  // second, at most one such seal per source and second; 0 takes
  // kDefaultMaxVerifyBytes. Shorter seals are always verified. What is left
  // unverified is refused and counted, never dropped by the budget: a seal
  // that fails is no node's, and a node repeats every interval.
  std::size_t MaxVerifyBytes = 0;
  // Called once on the caller's task when the run ends, if a keyed run
  // refused anything. Throwing from it makes Discover return that error.
  Hook<void(const Refused&)> OnRefused;
  // Called on the listener task, before it reads, when the system gave its
  // socket a smaller receive buffer than the engine asks for (without
  // CAP_NET_ADMIN, net.core.rmem_max caps it): the bytes asked and got, as
  // setsockopt counts them. What it throws is ignored.
  Hook<void(int asked, int got)> OnSmallReceiveBuffer;
  // Called once on the caller's task when the run ends, if its listener
  // stopped before it with an error (its sockets could not be had, a read
  // or Notify failed): the run announces and returns what it heard until
  // then all the same. Throwing from it makes Discover return that error.
  Hook<void(const Error&)> OnListenError;

  // Where the run finds its interfaces, sockets and own addresses; the
  // system's (SystemNetwork()) when unset.
  std::shared_ptr<Network> Net;

  // Internal: computed by initialize(); callers leave them unset.
  int portNum = 0;
  IP multicastAddressNumbers;

  bool operator==(const Settings&) const = default;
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
  // What the budget refused; written by the listener alone, read once it has
  // ended.
  Dropped dropped;
  // What a keyed run refused; written by the listener alone, read once it
  // has ended.
  Refused refused;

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
// a port that ParsePort refuses (wire.h), a negative Delay.
struct Initialized {
  std::shared_ptr<peerDiscovery> pd;
  Error err;
};
Initialized initialize(Settings s);

// Internal: the group and port as both sockets of a run are opened at,
// "GROUP:PORT", an IPv6 group in brackets.
std::string localAddressText(const Settings& s);

// Runs one discovery with the first of settings (all defaults when empty).
// Returns the hosts heard, or an error with no list when the run could not
// start. When it returns, the run's listener has ended and its sockets are
// closed.
Result<std::vector<Discovered>> Discover(std::span<const Settings> settings = {});
Result<std::vector<Discovered>> Discover(const Settings& s);

}  // namespace discovery
