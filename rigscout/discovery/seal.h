// Sealed announcements: a rig key ring, the sealed datagram that carries an
// identity text with the sender's address under an HMAC-SHA-256 tag, and
// the per-run opener that tells the rig's own nodes from everyone else.
//
// The sealed datagram, all fields back to back:
//
//   "\nrsk"     4 bytes  an identity text never begins with a line feed
//   version     1 byte   1
//   key id      4 bytes  names the ring's key that made the tag
//   addr len    1 byte   4 (IPv4) or 16 (IPv6)
//   address     4 or 16  the source address receivers see for the interface
//   text        rest     the identity text, byte for byte
//   tag         32 bytes HMAC-SHA-256 of everything before it
//
// 46 bytes more than the bare text over IPv4, 58 over IPv6.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "network.h"
#include "transport.h"

namespace discovery {

// Arbitrary bytes, as in discover.h.
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kSealTagBytes = 32;
// The most keys one ring holds: rotation needs two.
inline constexpr std::size_t kMaxKeys = 16;
inline constexpr std::uint8_t kSealVersion = 1;
// What sealing adds to a text: header, address and tag.
constexpr std::size_t SealOverhead(std::size_t addressBytes) { return 4 + 1 + 4 + 1 + addressBytes + kSealTagBytes; }
// A seal whose text is at most this long is always verified: its HMAC
// (a few hash blocks) costs less than the system call that received it, so
// the link's datagram rate bounds what verifying them costs, whatever a
// flood sends. The identity texts of a real rig are far shorter.
inline constexpr std::size_t kAlwaysVerifiedTextBytes = 256;
// HMAC bytes of longer seals one run verifies per second; beyond, they are
// left unverified until the next second. 4 MiB: the first announcements
// of 250 nodes with identity texts of 16 KiB, every second.
inline constexpr std::size_t kDefaultMaxVerifyBytes = std::size_t{4} << 20;

// Bytes kept out of core files and swap, as sodium_malloc keeps them:
// pages of their own between two inaccessible guard pages, locked and
// marked MADV_DONTDUMP (sodium_mlock), zeroed when freed. It needs no
// sodium_init, whose start-up work (CPU probing, seeding a random
// generator) a node would do for nothing. Empty when default-made.
class SecretBytes {
 public:
  SecretBytes() = default;
  // size bytes of guarded memory; an error when it cannot be had.
  static Result<SecretBytes> Make(std::size_t size);
  ~SecretBytes();
  SecretBytes(SecretBytes&& o) noexcept
      : map_(std::exchange(o.map_, nullptr)), mapBytes_(std::exchange(o.mapBytes_, 0)),
        p_(std::exchange(o.p_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  std::uint8_t* data() { return p_; }
  const std::uint8_t* data() const { return p_; }
  std::size_t size() const { return size_; }

 private:
  void Free();
  std::uint8_t* map_ = nullptr;  // the whole mapping, guard pages included
  std::size_t mapBytes_ = 0;
  std::uint8_t* p_ = nullptr;
  std::size_t size_ = 0;
};

// The rig's keys: the first seals, every one verifies. Read-only once made,
// so the announcing task and the listener may share it.
class KeyRing {
 public:
  // A ring of keys.size() / kKeyBytes keys (1 to kMaxKeys, back to back);
  // the ring keeps its own guarded copy. An error when the size is wrong or
  // no guarded memory can be had.
  static Result<std::shared_ptr<const KeyRing>> Make(std::span<const std::uint8_t> keys);

  std::size_t Size() const { return count_; }
  // The 4-byte id of key i: the start of its HMAC of a fixed label, so it
  // names the key without telling anything about it.
  std::uint32_t Id(std::size_t i) const;

  // The sealed datagram announcing text from source (4 or 16 bytes).
  Bytes Seal(const IP& source, std::span<const std::uint8_t> text) const;
  // True when tag is the HMAC of body under the key with this id.
  bool Verify(std::uint32_t id, std::span<const std::uint8_t> body, std::span<const std::uint8_t> tag) const;
  // True when some key has this id.
  bool Knows(std::uint32_t id) const;

  struct Slot;  // one key: its id and its HMAC state after the key
  // Internal: Make builds it over slots already filled.
  KeyRing(SecretBytes slots, std::size_t count) : slots_(std::move(slots)), count_(count) {}

 private:
  const Slot& At(std::size_t i) const;
  SecretBytes slots_;
  std::size_t count_ = 0;
};

// The fields of a datagram that has the shape of a seal; nothing verified.
struct SealedView {
  std::uint32_t keyId = 0;
  IP address;                          // 4 or 16 bytes
  std::span<const std::uint8_t> text;  // the identity text
  std::span<const std::uint8_t> body;  // everything the tag covers
  std::span<const std::uint8_t> tag;
};
// The fields of datagram, or nullopt when it is no sealed datagram of a
// known version (too short, no "\nrsk", another version or address length,
// no room for the tag).
std::optional<SealedView> ParseSealed(std::span<const std::uint8_t> datagram);

// Why a datagram is no peer of a keyed run, counted per run.
struct Refused {
  std::uint64_t noSeal = 0;        // not a sealed datagram at all
  std::uint64_t unknownKey = 0;    // sealed with a key not in the ring
  std::uint64_t badTag = 0;        // the tag does not match
  std::uint64_t wrongAddress = 0;  // sealed for another address than its source
  std::uint64_t unverified = 0;    // a long seal left unverified: the second's verify budget, or its
                                   // source's one verification of the second, was spent
  std::uint64_t Total() const { return noSeal + unknownKey + badTag + wrongAddress + unverified; }
};

// Opens the datagrams of one keyed run, on the listener task alone. The
// checks go from cheap to dear: shape, sealed address against the source,
// key id, and only then the HMAC. A seal of a short text (the rig's own)
// is always verified; a longer one is charged to a budget that renews
// every second, and each source gets at most one such verification a
// second (4,096 sources a second at most), so one source's long forgeries
// cannot spend what others need. A
// datagram equal to the one last opened from its source costs a
// comparison, no HMAC.
class Opener {
 public:
  using Clock = std::chrono::steady_clock;
  Opener(std::shared_ptr<const KeyRing> ring, std::size_t maxVerifyBytesPerSecond, std::size_t maxSources)
      : ring_(std::move(ring)), perSecond_(maxVerifyBytesPerSecond), left_(perSecond_), maxSources_(maxSources) {}

  // The identity text of datagram from source host, or nullopt when it is
  // refused (and counted). first: the text already stored for host, if any.
  // now: when it arrived, which tells the budget's second.
  std::optional<std::span<const std::uint8_t>> Open(const UDPAddr& src, const std::string& host,
                                                    std::span<const std::uint8_t> datagram,
                                                    const Bytes* first, Clock::time_point now = Clock::now());
  const Refused& refused() const { return refused_; }

 private:
  struct Last {
    std::uint32_t keyId;
    std::array<std::uint8_t, kSealTagBytes> tag;
  };
  // True when a long seal of cost HMAC bytes from host may be verified now
  // (and charges it).
  bool Charge(const std::string& host, std::size_t cost, Clock::time_point now);
  std::shared_ptr<const KeyRing> ring_;
  std::size_t perSecond_;
  std::size_t left_;
  std::optional<Clock::time_point> second_;  // when the budget's second began
  // The sources verified in this second: open addressing by a hash of the
  // host, filled to half at most, made on the first long seal. A slot of
  // another generation (an earlier second) is free.
  struct Charged {
    std::uint64_t hash = 0;
    std::uint32_t generation = 0;
  };
  std::vector<Charged> charged_;
  std::uint32_t generation_ = 0;
  std::size_t chargedCount_ = 0;
  std::size_t maxSources_;
  std::map<std::string, Last> last_;
  Refused refused_;
};

// broadcast with the text sealed for each interface's source address, as
// net tells it; an interface without one gets nothing, and failed hears why.
void broadcastSealed(NetPacketConn& conn, Network& net, const KeyRing& ring, std::span<const std::uint8_t> text,
                     std::span<const Interface> ifaces, const UDPAddr& dst, const SendFailed& failed = {});

}  // namespace discovery
