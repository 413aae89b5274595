// Datagrams of any bytes through the sealed-datagram parser and a keyed
// run's opener: nothing is read out of bounds, nothing opens that the ring
// did not seal, and whatever the ring seals opens to the same text.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "check.h"
#include "seal.h"
#include "wire.h"

namespace {

// A fixed two-key ring for the fuzzer alone: the first key is the one the
// seed corpus was sealed with (32 bytes of 0x11), the second 32 of 0x22.
std::shared_ptr<const discovery::KeyRing> ring;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  discovery::Bytes keys(2 * discovery::kKeyBytes, 0x11);
  std::fill(keys.begin() + discovery::kKeyBytes, keys.end(), 0x22);
  auto r = discovery::KeyRing::Make(keys);
  if (r.err) fuzz::broken("no ring", r.err.Text());
  ring = r.value;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> d(data, size);
  const auto v = discovery::ParseSealed(d);
  discovery::IP source = {10, 201, 0, 2};
  if (v) {
    const std::size_t header = 10 + v->address.size();
    if (v->body.size() + v->tag.size() != size || v->tag.size() != discovery::kSealTagBytes ||
        header + v->text.size() != v->body.size() || v->text.data() != data + header)
      fuzz::broken("the parts of a sealed datagram do not add up");
    if (data[0] != '\n') fuzz::broken("a seal that does not begin with a line feed");
    source = v->address;
  }
  const discovery::UDPAddr src{source, discovery::kPort, ""};
  const std::string host = discovery::IPString(source);
  discovery::Opener o(ring, 1 << 20, 8);
  const auto text = o.Open(src, host, d, nullptr);
  if (text) {
    // Only a datagram the ring made opens: sealing the text again with the
    // key it names gives the same bytes.
    if (!v) fuzz::broken("an unparsed datagram opened");
    if (v->keyId == ring->Id(0) && ring->Seal(source, *text) != discovery::Bytes(d.begin(), d.end()))
      fuzz::broken("a datagram opened that the first key did not seal");
    const discovery::Bytes first(text->begin(), text->end());
    if (!o.Open(src, host, d, &first)) fuzz::broken("the same datagram again is refused");
  } else if (o.refused().Total() != 1) {
    fuzz::broken("a refusal not counted once");
  }
  // The input as an identity text: sealed, it opens to itself; one flipped
  // bit anywhere makes it refused.
  const discovery::Bytes sealed = ring->Seal(source, d);
  discovery::Opener fresh(ring, 1 << 20, 8);
  const auto back = fresh.Open(src, host, sealed, nullptr);
  if (!back || !std::equal(back->begin(), back->end(), d.begin(), d.end()))
    fuzz::broken("a sealed text does not open to itself");
  discovery::Bytes flipped = sealed;
  flipped[size % flipped.size()] ^= static_cast<std::uint8_t>(1u << (size % 8));
  if (fresh.Open(src, host, flipped, nullptr)) fuzz::broken("a datagram with a flipped bit opened");
  return 0;
}
