#include "seal.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace discovery {

namespace {

constexpr std::uint8_t kMagic[4] = {'\n', 'r', 's', 'k'};
constexpr std::size_t kHeaderBytes = 4 + 1 + 4 + 1;
constexpr char kIdLabel[] = "rigscout key id";
// What an HMAC costs beyond its bytes (padding, the outer hash), charged
// to the verify budget with each long seal's bytes.
constexpr std::size_t kVerifyFixedBytes = 128;
// Twice the long seals one second verifies at most, whatever its bytes
// would pay for: 4,096 (1.6 MiB of the shortest long seals), in 128 KiB.
constexpr std::size_t kChargedSlots = std::size_t{1} << 13;

// The 4- or 16-byte form of an address as receivers compare it: IPv4 and
// IPv4-mapped addresses in 4 bytes.
IP Canonical(const IP& ip) {
  // Seal and Open both compare through this form, so a mapped address reported by a dual-stack
  // socket still matches the 4 bytes its sender sealed.
  if (auto v4 = To4(ip)) return *v4;
  return ip;
}

}  // namespace

// The state stands in for the key and is just as secret, since it is enough to make tags. Users
// copy it, because update and final would spoil it for the next datagram.
struct KeyRing::Slot {
  std::uint32_t id;
  crypto_auth_hmacsha256_state keyed;  // after init with the key: HMAC of nothing yet
};

Result<SecretBytes> SecretBytes::Make(std::size_t size) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Whole 16-byte units, so that the block, which ends right at the guard
  // page behind it, starts aligned for any record.
  const std::size_t used = (size + 15) / 16 * 16;
  const std::size_t pages = (used + page - 1) / page;
  // One guard page on each side. With 4096-byte pages a size of 100 gives used 112, pages 1 and
  // total 12288; the block starts at offset 8080 and ends at 8192, where the rear guard begins.
  const std::size_t total = (pages + 2) * page;
  // Everything starts inaccessible and only the middle is opened below, so running into either
  // guard page faults.
  void* m = ::mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return {{}, SystemError("guarded memory", errno)};
  auto* base = static_cast<std::uint8_t*>(m);
  std::uint8_t* data = base + page;
  if (::mprotect(data, pages * page, PROT_READ | PROT_WRITE) < 0) {
    // Saved first, because munmap may overwrite errno.
    const int err = errno;
    ::munmap(m, total);
    return {{}, SystemError("guarded memory", err)};
  }
  // Kept out of core files (MADV_DONTDUMP) and out of swap where the
  // process may lock memory; a refused lock still leaves it out of cores.
  (void)sodium_mlock(data, pages * page);
  SecretBytes b;
  b.map_ = base;
  b.mapBytes_ = total;
  b.p_ = data + pages * page - used;
  b.size_ = size;
  return {std::move(b), {}};
}

// Does nothing on an empty or moved-from object, so assignment and the destructor can both call
// it. The length without the two guard pages is the range Make opened; zeroing a guard page would
// fault.
void SecretBytes::Free() {
  if (!map_) return;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Zeroes the block before it unlocks it.
  (void)sodium_munlock(map_ + page, mapBytes_ - 2 * page);
  ::munmap(map_, mapBytes_);
  map_ = p_ = nullptr;
  mapBytes_ = size_ = 0;
}

SecretBytes::~SecretBytes() { Free(); }

// The block held so far is wiped and unmapped before the new one is taken over. The source is left
// empty, so its destructor cannot unmap the block a second time.
SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    Free();
    map_ = std::exchange(o.map_, nullptr);
    mapBytes_ = std::exchange(o.mapBytes_, 0);
    p_ = std::exchange(o.p_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

// Takes the keys end to end. Their order matters: the first one seals, the others only verify, so
// a new key should reach the receivers before it moves to the front at a sender.
Result<std::shared_ptr<const KeyRing>> KeyRing::Make(std::span<const std::uint8_t> keys) {
  const std::size_t count = keys.size() / kKeyBytes;
  if (keys.size() % kKeyBytes != 0 || count == 0 || count > kMaxKeys)
    return {nullptr, Error("a key ring holds 1 to " + std::to_string(kMaxKeys) + " keys of " +
                           std::to_string(kKeyBytes) + " bytes")};
  auto slots = SecretBytes::Make(count * sizeof(Slot));
  if (slots.err) return {nullptr, slots.err};
  for (std::size_t i = 0; i < count; ++i) {
    // The block is raw memory, so each Slot's lifetime is started here.
    Slot* s = std::construct_at(reinterpret_cast<Slot*>(slots.value.data() + i * sizeof(Slot)));
    crypto_auth_hmacsha256_init(&s->keyed, keys.data() + i * kKeyBytes, kKeyBytes);
    crypto_auth_hmacsha256_state st = s->keyed;
    std::uint8_t mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(kIdLabel), sizeof kIdLabel - 1);
    crypto_auth_hmacsha256_final(&st, mac);
    // The first four bytes of the label's HMAC, high byte first: 12 34 56 78 in hex becomes
    // 0x12345678. Both ends derive the id from the key alone.
    s->id = std::uint32_t{mac[0]} << 24 | std::uint32_t{mac[1]} << 16 | std::uint32_t{mac[2]} << 8 | mac[3];
    sodium_memzero(&st, sizeof st);
  }
  return {std::make_shared<const KeyRing>(std::move(slots.value), count), {}};
}

const KeyRing::Slot& KeyRing::At(std::size_t i) const {
  return *reinterpret_cast<const Slot*>(slots_.data() + i * sizeof(Slot));
}

std::uint32_t KeyRing::Id(std::size_t i) const { return At(i).id; }

bool KeyRing::Knows(std::uint32_t id) const {
  for (std::size_t i = 0; i < count_; ++i)
    if (At(i).id == id) return true;
  return false;
}

// The source must be the address receivers will see on the packet, in 4 or 16 bytes, or Open
// refuses the result. As the tag covers it, the datagram cannot be passed on from another address.
Bytes KeyRing::Seal(const IP& source, std::span<const std::uint8_t> text) const {
  const IP addr = Canonical(source);
  const Slot& key = At(0);
  // Sized once and filled in place: the body, then room for the tag.
  Bytes out(kHeaderBytes + addr.size() + text.size() + kSealTagBytes);
  std::uint8_t* p = std::copy(std::begin(kMagic), std::end(kMagic), out.data());
  *p++ = kSealVersion;
  for (int shift = 24; shift >= 0; shift -= 8) *p++ = static_cast<std::uint8_t>(key.id >> shift);
  *p++ = static_cast<std::uint8_t>(addr.size());
  p = std::copy(addr.begin(), addr.end(), p);
  p = std::copy(text.begin(), text.end(), p);
  const std::size_t body = static_cast<std::size_t>(p - out.data());
  crypto_auth_hmacsha256_state st = key.keyed;
  crypto_auth_hmacsha256_update(&st, out.data(), body);
  crypto_auth_hmacsha256_final(&st, out.data() + body);
  sodium_memzero(&st, sizeof st);
  return out;
}

bool KeyRing::Verify(std::uint32_t id, std::span<const std::uint8_t> body, std::span<const std::uint8_t> tag) const {
  // crypto_verify_32 reads 32 bytes whatever the span's length, so the size is settled first. It
  // compares in constant time, giving no hint of how many bytes matched.
  if (tag.size() != kSealTagBytes) return false;
  // Ids may collide: every key with this id is tried.
  for (std::size_t i = 0; i < count_; ++i) {
    const Slot& key = At(i);
    if (key.id != id) continue;
    crypto_auth_hmacsha256_state st = key.keyed;
    std::uint8_t mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_update(&st, body.data(), body.size());
    crypto_auth_hmacsha256_final(&st, mac);
    sodium_memzero(&st, sizeof st);
    const bool same = crypto_verify_32(mac, tag.data()) == 0;
    sodium_memzero(mac, sizeof mac);
    if (same) return true;
  }
  return false;
}

// Checks the layout only; nothing is proven until Verify accepts body and tag. The address is
// copied, but text, body and tag point into d and live no longer than it does.
std::optional<SealedView> ParseSealed(std::span<const std::uint8_t> d) {
  if (d.size() < kHeaderBytes || !std::equal(std::begin(kMagic), std::end(kMagic), d.begin())) return std::nullopt;
  if (d[4] != kSealVersion) return std::nullopt;
  const std::size_t alen = d[9];
  if (alen != 4 && alen != 16) return std::nullopt;
  if (d.size() < kHeaderBytes + alen + kSealTagBytes) return std::nullopt;
  SealedView v;
  v.keyId = std::uint32_t{d[5]} << 24 | std::uint32_t{d[6]} << 16 | std::uint32_t{d[7]} << 8 | d[8];
  v.address.assign(d.begin() + kHeaderBytes, d.begin() + kHeaderBytes + alen);
  // The tag is found from the end, and what lies between address and tag is text, possibly empty.
  // For 100 bytes with a 4-byte address and a 32-byte tag, tagAt is 68 and the text is the 54
  // bytes from offset 14.
  const std::size_t tagAt = d.size() - kSealTagBytes;
  v.text = d.subspan(kHeaderBytes + alen, tagAt - kHeaderBytes - alen);
  v.body = d.first(tagAt);
  v.tag = d.subspan(tagAt);
  return v;
}

bool Opener::Charge(const std::string& host, std::size_t cost, Clock::time_point now) {
  if (!second_ || now - *second_ >= std::chrono::seconds(1) || now < *second_) {
    second_ = now;
    left_ = perSecond_;
    // Slots of earlier seconds count as free: no table to clear.
    ++generation_;
    chargedCount_ = 0;
  }
  if (cost > left_) return false;
  if (charged_.empty()) charged_.assign(kChargedSlots, {});
  // FNV-1a. Two sources that share a hash share one verification a second:
  // a later seal, not a lost peer.
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : host) h = (h ^ c) * 1099511628211ull;
  for (std::size_t i = h & (kChargedSlots - 1);; i = (i + 1) & (kChargedSlots - 1)) {
    Charged& slot = charged_[i];
    if (slot.generation == generation_ && slot.hash == h) return false;
    if (slot.generation != generation_) {
      if (chargedCount_ == kChargedSlots / 2) return false;
      slot = {h, generation_};
      ++chargedCount_;
      break;
    }
  }
  left_ -= cost;
  return true;
}

std::optional<std::span<const std::uint8_t>> Opener::Open(const UDPAddr& src, const std::string& host,
                                                          std::span<const std::uint8_t> datagram,
                                                          const Bytes* first, Clock::time_point now) {
  auto v = ParseSealed(datagram);
  if (!v) {
    ++refused_.noSeal;
    return std::nullopt;
  }
  if (v->address != Canonical(src.ip)) {
    ++refused_.wrongAddress;
    return std::nullopt;
  }
  if (!ring_->Knows(v->keyId)) {
    ++refused_.unknownKey;
    return std::nullopt;
  }
  // The announcement a node repeats every tick: the same bytes as the one
  // opened last from this source, so already verified.
  if (first) {
    auto it = last_.find(host);
    if (it != last_.end() && it->second.keyId == v->keyId && std::ranges::equal(v->text, *first) &&
        std::ranges::equal(v->tag, it->second.tag))
      return v->text;
  }
  // Left unverified, a genuine node's long seal comes again at its next
  // announcement, and the budget's next second verifies it.
  if (v->text.size() > kAlwaysVerifiedTextBytes && !Charge(host, v->body.size() + kVerifyFixedBytes, now)) {
    ++refused_.unverified;
    return std::nullopt;
  }
  if (!ring_->Verify(v->keyId, v->body, v->tag)) {
    ++refused_.badTag;
    return std::nullopt;
  }
  // Only the first text of a source is kept, so only its datagram is
  // worth remembering.
  if (!first && (last_.size() < maxSources_ || last_.contains(host))) {
    Last& l = last_[host];
    l.keyId = v->keyId;
    std::copy(v->tag.begin(), v->tag.end(), l.tag.begin());
  }
  return v->text;
}

void broadcastSealed(NetPacketConn& conn, Network& net, const KeyRing& ring, std::span<const std::uint8_t> text,
                     std::span<const Interface> ifaces, const UDPAddr& dst, const SendFailed& failed) {
  for (const Interface& ifi : ifaces) {
    auto src = net.SourceAddress(ifi, dst);
    if (src.err) {
      if (failed) failed(ifi, src.err);
      continue;
    }
    const Bytes sealed = ring.Seal(src.value, text);
    broadcast(conn, sealed, std::span<const Interface>(&ifi, 1), dst, failed);
  }
}

}  // namespace discovery
