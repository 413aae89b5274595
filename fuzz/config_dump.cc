// Prints what the "./env.toml" decoder makes of each file named, one line
// per file, for fuzz/tomllib_diff.py to hold against Python's tomllib:
//   ok TITLE FIELD...   (config_line.h: every [env] key in table order)
//   err
// With --keys instead: one line "KEY KIND DEFAULT" per [env] key, in the
// same order (KIND text, integer, boolean, text-list or optional-integer;
// DEFAULT what an absent key leaves, in the ok line's form), so that the
// Python side reads the decoder's own table. Status 2 when a file cannot be
// read at all.
#include <cstdio>
#include <cstring>
#include <string>

#include "config.h"
#include "config_line.h"
#include "file_util.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--keys") == 0) {
    const rigscout::envInfo absent;
    for (const rigscout::EnvField& field : rigscout::kEnvFields)
      std::printf("%.*s %s %s\n", static_cast<int>(field.key.size()), field.key.data(), fuzz::kindName(field.kind),
                  fuzz::fieldText(absent, field).c_str());
    return 0;
  }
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
    std::printf("ok %s\n", fuzz::configLine(r.value).c_str());
  }
  return 0;
}
