// Prints what the "./env.toml" decoder makes of each file named, one line
// per file, for fuzz/tomllib_diff.py to hold against Python's tomllib:
//   ok TITLE NET_PATH SEND_TIME SEND_INTERVAL   (texts in hex, "-" if empty)
//   err
// Status 2 when a file cannot be read at all.
#include <cstdio>
#include <string>
#include <string_view>

#include "config.h"
#include "file_util.h"

namespace {

std::string hex(std::string_view s) {
  if (s.empty()) return "-";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    auto text = rigscout::readWholeFile(argv[i]);
    if (text.err) {
      std::fprintf(stderr, "%s\n", text.err.Text().c_str());
      return 2;
    }
    auto r = rigscout::decodeConfig(text.value, "./env.toml");
    if (r.err) {
      std::printf("err\n");
      continue;
    }
    std::printf("ok %s %s %lld %lld\n", hex(r.value.Title).c_str(), hex(r.value.Env.NetcfgPath).c_str(),
                static_cast<long long>(r.value.Env.SendTime),
                static_cast<long long>(r.value.Env.SendInterval));
  }
  return 0;
}
