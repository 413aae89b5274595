// Peers may announce any bytes: every text of the layout written (each row
// of kLayoutFields and kCameraFields) must read back as exactly the same
// bytes. The record is filled from the tables, so a new field is fuzzed too.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

#include "check.h"
#include "layout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  rigscout::Netconfig nc;
  const int cameras = in.ConsumeIntegralInRange(0, 6);
  for (const auto& field : rigscout::kLayoutFields) nc.*field.member = in.ConsumeRandomLengthString(256);
  for (int i = 0; i < cameras; ++i) {
    rigscout::CameraNet& c = nc.Camera.emplace_back();
    for (const auto& field : rigscout::kCameraFields) c.*field.member = in.ConsumeRandomLengthString(256);
  }
  fuzz::roundTrip(nc);
  return 0;
}
