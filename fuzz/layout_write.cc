// Peers may announce any bytes: every control address and camera name and
// address written must read back as exactly the same bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

#include "check.h"
#include "layout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  rigscout::Netconfig nc;
  const int cameras = in.ConsumeIntegralInRange(0, 6);
  nc.Control = in.ConsumeRandomLengthString(256);
  for (int i = 0; i < cameras; ++i) {
    rigscout::CameraNet c;
    c.Name = in.ConsumeRandomLengthString(256);
    c.IP = in.ConsumeRandomLengthString(64);
    nc.Camera.push_back(std::move(c));
  }
  fuzz::roundTrip(nc);
  return 0;
}
