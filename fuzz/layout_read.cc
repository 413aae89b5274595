// Layout files of any bytes: getConf reports and goes on, and whatever it
// parsed survives being written again.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "check.h"
#include "layout.h"

namespace {
int file = -1;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // getConf reports on standard output: keep that out of the fuzzer's log.
  std::freopen("/dev/null", "w", stdout);
  file = memfd_create("layout", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = rigscout::parseLayout(text);
  if (!parsed.err) fuzz::roundTrip(parsed.value);

  // The start-up read, from a real file of these bytes.
  if (file >= 0 && ftruncate(file, 0) == 0 && pwrite(file, data, size, 0) == static_cast<ssize_t>(size)) {
    auto conf = rigscout::getConf("/proc/self/fd/" + std::to_string(file));
    if (!parsed.err && conf != parsed.value) fuzz::broken("getConf and parseLayout disagree");
  }
  return 0;
}
