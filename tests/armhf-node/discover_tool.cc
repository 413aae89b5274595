// One discovery run with the settings given on the command line, then one
// line per host heard. rigscout itself always runs over IPv4; this is how
// the engine's IPv6 path is driven on a node, and how a rig's peers answer.
//
//   discover_tool [-6] [--time S] [--interval MS] [--payload TEXT]
//
// Prints "<address> <payload>" per host, sorted by address; status 0 after a
// run, 1 when the run could not start (its error on standard error), 2 on a
// bad command line.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "discover.h"

namespace {

int usage() {
  std::fputs("usage: discover_tool [-6] [--time S] [--interval MS] [--payload TEXT]\n", stderr);
  return 2;
}

// False when text is not a whole decimal number.
bool parseInt(std::string_view text, long long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

int main(int argc, char** argv) {
  discovery::Settings s;
  s.Limit = -1;
  s.IPVersion = discovery::IPv4;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    long long n = 0;
    if (a == "-6") {
      s.IPVersion = discovery::IPv6;
    } else if (a == "--time" && i + 1 < argc && parseInt(argv[i + 1], n)) {
      s.TimeLimit = std::chrono::seconds(n);
      ++i;
    } else if (a == "--interval" && i + 1 < argc && parseInt(argv[i + 1], n)) {
      s.Delay = std::chrono::milliseconds(n);
      ++i;
    } else if (a == "--payload" && i + 1 < argc) {
      std::string_view p = argv[++i];
      s.Payload.assign(p.begin(), p.end());
    } else {
      return usage();
    }
  }

  auto run = discovery::Discover(s);
  if (run.err) {
    std::fprintf(stderr, "discover_tool: %s\n", run.err.Text().c_str());
    return 1;
  }
  auto& hosts = run.value;
  std::sort(hosts.begin(), hosts.end(),
            [](const auto& a, const auto& b) { return a.Address < b.Address; });
  for (const auto& h : hosts) {
    std::printf("%s %.*s\n", h.Address.c_str(), static_cast<int>(h.Payload.size()),
                reinterpret_cast<const char*>(h.Payload.data()));
  }
  return 0;
}
