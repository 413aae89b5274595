/*
 * Checks plainReadsAsNonString against two tables written by hand, then against Python. The second
 * test writes random texts one a line to a file, and a script prints 1 or 0 for each, joining
 * PyYAML's resolver, the core schema's pattern and four one-letter booleans. Answers are matched
 * to texts by position alone, so no text may hold a line break.
 */
#include "yaml_types.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <unistd.h>

#include "test_util.h"

namespace rigscout {
namespace {

TEST(YamlTypes, Table) {
  // One schema is enough to put a text here: 1:20 and 0b1_0 are numbers in YAML 1.1, while 0o17,
  // 1e3 and 09 are numbers by the 1.2 core patterns.
  const char* nonString[] = {
      "", "~", "null", "NULL", "y", "N", "yes", "No", "ON", "off", "True", "FALSE", "<<", "=",
      "0", "7", "-7", "+12", "012", "0_7", "09", "1_000", "0b1_0", "-0b1", "0x1F", "0x_f", "0o17",
      "1:20", "-1:20:59", "190:20:30", "1.", "1.5", "-1_0.0_1", "1.5e+3", "1.5e3", "1e3", "+1E-2",
      ".5", ".5e-1", "-.5", "190:20:30.15", ".inf", "-.Inf", "+.INF", ".nan", ".NaN",
      "2001-12-14", "2001-1-4 1:59:43", "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 Z",
      "2001-12-14T21:59:43+5", "2001-12-14\t21:59:43.", "2001-12-14 21:59:43 -05:30"};
  // Near misses: 1:60 fails because a base 60 part stops at 59, 0:20 because such an integer may
  // not begin with 0, and 2001-12-1 because a date without a time needs a two-digit day.
  const char* text[] = {
      "10.201.0.1", "1.2.3", "fe80::1%rig1", "camera", "yesno", "nil", "NaN", "inf", ".in",
      "-", "+", ".", "0x", "0b", "0o", "0o8", "08x", "1:60", "1:2:3a", "0:20", "1e", "1e+",
      "e3", "1_000e", "..5", "1.5.", "2001-12-14 ", "2001-12-1", "2001-12-14x", "2001-12-14 21:59",
      "2001-12-14T21:59:43 ", "2001-12-14T21:59:43+", "2001-12-14T21:59:43+05:3", "12345-01-01",
      "Yes!", "TRUE ", " 1", "1 ", "0x1g", "~~", "<", "==",
  };
  for (auto s : nonString) EXPECT_TRUE(plainReadsAsNonString(s)) << s;
  for (auto s : text) EXPECT_FALSE(plainReadsAsNonString(s)) << s;
}

// Python's resolver (YAML 1.1) or the YAML 1.2 core patterns name a type
// other than string exactly when plainReadsAsNonString says so.
constexpr const char* kPython = R"(
import sys, re, yaml
core12 = re.compile(r'(null|Null|NULL|~|true|True|TRUE|false|False|FALSE'
                    r'|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+'
                    r'|[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?'
                    r'|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))')
yes11 = {'y', 'Y', 'n', 'N'}
r = yaml.resolver.Resolver()
for line in open(sys.argv[1], encoding='utf-8').read().split('\n')[:-1]:
    tag = r.resolve(yaml.ScalarNode, line, (True, False))
    other = tag != 'tag:yaml.org,2002:str' or core12.fullmatch(line) or line in yes11
    print(1 if other else 0)
)";

TEST(YamlTypes, AgreesWithPythonAndTheCoreSchema) {
  if (!testing::havePython()) GTEST_SKIP() << "no python3";
  const unsigned seed = std::random_device{}();
  // The seed is new on each run, so a failure has to show it for the texts to be made again.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // The digits 0 to 5 stand twice and so come up more often. The last two characters are a tab and
  // the letter n, not a line break.
  static const std::string alphabet = "0123456789012345_.:-+eExobfTtZ \tn";
  std::uniform_int_distribution<int> len(1, 14), pick(0, static_cast<int>(alphabet.size()) - 1);
  std::vector<std::string> texts = {"2001-12-14 21:59:43.10 -5", "1:2:3.4", "0o7", "-0o7"};
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    for (int n = len(rng); n > 0; --n) s += alphabet[pick(rng)];
    texts.push_back(s);
  }
  // Shapes that random letters rarely hit.
  std::uniform_int_distribution<int> d(0, 9);
  for (int i = 0; i < 2000; ++i) {
    // Gives texts such as 1994-3-6T7:41:52.1Z. Z and the offset are drawn separately, so some
    // texts carry both and are no timestamps.
    std::string s = std::to_string(1990 + d(rng)) + "-" + std::to_string(d(rng) + 1) + "-" +
                    std::to_string(d(rng) * 3) + (d(rng) < 5 ? "T" : " ") + std::to_string(d(rng)) +
                    ":" + std::to_string(d(rng)) + std::to_string(d(rng)) + ":5" +
                    std::to_string(d(rng)) + (d(rng) < 5 ? ".1" : "") + (d(rng) < 3 ? "Z" : "") +
                    (d(rng) < 3 ? " +1:30" : "");
    texts.push_back(s);
  }
  testing::TempDir dir;
  std::string in;
  for (const auto& t : texts) in += t + "\n";
  testing::writeFile(dir / "in", in);
  const auto [status, out] = testing::runPython(dir, kPython, {dir / "in"});
  ASSERT_EQ(status, 0) << out.substr(0, 500);
  std::istringstream rows(out);
  std::string row;
  int wrong = 0;
  for (const auto& t : texts) {
    ASSERT_TRUE(std::getline(rows, row));
    bool want = row == "1";
    if (plainReadsAsNonString(t) != want && ++wrong <= 10)
      ADD_FAILURE() << "'" << t << "': want " << (want ? "non-string" : "string");
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace rigscout
