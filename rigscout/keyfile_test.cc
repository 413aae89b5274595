/*
 * Tests the choice and the reading of the key file on real files in temporary folders. Tables of
 * cases pair a content, mode or owner with the ring size or error text expected, and the remaining
 * tests cover paths that hold no regular file, the two spellings of a key and the precedence of
 * the credential. The ownership test needs root and is skipped otherwise.
 */
#include "keyfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_util.h"
#include "wire.h"

namespace rigscout {
namespace {

const std::string kHex1 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kHex2 = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
// 32 bytes of 0x01, in base64.
const std::string kB64 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";

// Accepted cases are judged by the ring's size alone; refused ones by the path prefix, the reason
// and the absence of key digits.
TEST(KeyFile, ReadsRingsAndRefusesWithThePathAlone) {
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    size_t keys;          // when no error
    const char* error;    // non-empty: the error must hold it
  };
  // Several refusals are near misses. The key short of a digit has 63 characters, so it is tried
  // as base64 and overflows the 32 bytes. The line ending in "zz" has the length of hex but stops
  // after 31 bytes. The 31 bytes of base64 take 44 characters, as a real key does, and fail on the
  // byte count. Seventeen keys make 1105 bytes, well below the size limit, so only the key count
  // can refuse them.
  const Case cases[] = {
      {"one hex key", kHex1 + "\n", 0600, 1, ""},
      {"rotation: two keys, comments, blanks, CRLF", "# rig key\n\n" + kHex2 + "\r\n  " + kHex1 + "\t\n", 0400, 2, ""},
      {"base64 with and without padding", kB64 + "\n" + kB64.substr(0, 43), 0600, 2, ""},
      {"upper-case hex", "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF", 0600, 1, ""},
      {"readable by others", kHex1 + "\n", 0604, 0, "readable by group or others (mode 0604)"},
      {"readable by group", kHex1 + "\n", 0640, 0, "readable by group or others (mode 0640)"},
      // Who may write it may add a key of their own to the ring.
      {"writable by others", kHex1 + "\n", 0602, 0, "writable by group or others (mode 0602); allow its owner alone (chmod 600)"},
      {"writable by group and others", kHex1 + "\n", 0622, 0, "writable by group or others (mode 0622)"},
      {"read-only but group-writable", kHex1 + "\n", 0420, 0, "writable by group or others (mode 0420)"},
      {"readable and writable by all", kHex1 + "\n", 0666, 0, "readable and writable by group or others (mode 0666)"},
      {"a key short of a digit", kHex1.substr(1) + "\n", 0600, 0, "line 1 is no key"},
      {"a bad second line", kHex1 + "\n" + kHex2.substr(0, 62) + "zz\n", 0600, 0, "line 2 is no key"},
      {"31 bytes of base64", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ==\n", 0600, 0, "line 1 is no key"},
      {"empty", "", 0600, 0, ": no key"},
      {"comments only", "# nothing\n\n", 0600, 0, ": no key"},
      {"seventeen keys", [] { std::string s; for (int i = 0; i < 17; ++i) s += kHex1 + "\n"; return s; }(), 0600, 0,
       "more than 16 keys"},
      {"too large", std::string(5000, '#'), 0600, 0, "larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string path = dir / "rig.key";
    testing::writeFile(path, c.content);
    // The mode is set after writing, since the umask may alter the mode a file is created with and
    // these cases depend on the exact bits.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto r = readKeyFile(path);
    if (*c.error == '\0') {
      // Must stop the test on an error: the ring pointer is null then, and the next line follows
      // it.
      ASSERT_FALSE(r.err) << c.name << ": " << r.err.Text();
      EXPECT_EQ(r.value->Size(), c.keys) << c.name;
      continue;
    }
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_NE(r.err.Text().find("key file " + path + ": "), std::string::npos) << c.name << ": " << r.err.Text();
    EXPECT_NE(r.err.Text().find(c.error), std::string::npos) << c.name << ": " << r.err.Text();
    // Not one digit of a key, whole or in part, reaches the message.
    for (const std::string& k : {kHex1, kHex2, kB64})
      EXPECT_EQ(r.err.Text().find(k.substr(4, 12)), std::string::npos) << c.name << ": " << r.err.Text();
  }
}

// Owned by someone else than the node's user, a key may be swapped under
// it: refused unless root owns it. Changing owners takes root.
TEST(KeyFile, OwnedByTheNodesUserOrRoot) {
  // Root also opens a file of mode 0600 that belongs to another user, so the second case gets past
  // open and is refused by the owner check.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  testing::TempDir dir;
  const std::string path = dir / "rig.key";
  testing::writeFile(path, kHex1 + "\n");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  struct Case {
    uid_t owner;
    const char* error;  // empty: accepted
  } cases[] = {
      {0, ""},
      {4321, "owned by uid 4321, neither the user this node runs as (uid 0) nor root; give it to one of them (chown 0)"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chown(path.c_str(), c.owner, 0), 0);
    auto r = readKeyFile(path);
    if (*c.error == '\0') {
      EXPECT_FALSE(r.err) << r.err.Text();
    } else {
      ASSERT_TRUE(r.err) << c.owner;
      // Compares the whole text, so a change to the wording in readKeyFile must be made here as
      // well.
      EXPECT_EQ(r.err.Text(), "key file " + path + ": " + c.error);
    }
  }
}

TEST(KeyFile, MissingAndNonRegularFilesAreNamed) {
  testing::TempDir dir;
  auto r = readKeyFile(dir / "absent.key");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "key file " + (dir / "absent.key") + ": No such file or directory");
  ::chmod(dir.path().c_str(), 0700);
  // A directory can be opened for reading, so it is the type check after fstat that refuses it.
  // That check comes before those of mode and owner.
  r = readKeyFile(dir.path());
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("not a regular file"), std::string::npos) << r.err.Text();
}

// The same key spelled in hex and in base64 is one key: each ring opens
// what the other seals.
TEST(KeyFile, HexAndBase64SpellTheSameKey) {
  testing::TempDir dir;
  std::string hex;
  // Gives 64 digits, the same 32 bytes of 0x01 that kB64 spells. Neither file ends in a line feed,
  // so both also test a last line that is cut off by the end of the file.
  for (int i = 0; i < 32; ++i) hex += "01";
  testing::writeFile(dir / "hex", hex);
  testing::writeFile(dir / "b64", kB64);
  ::chmod((dir / "hex").c_str(), 0600);
  ::chmod((dir / "b64").c_str(), 0600);
  auto a = readKeyFile(dir / "hex"), b = readKeyFile(dir / "b64");
  ASSERT_FALSE(a.err || b.err);
  EXPECT_EQ(a.value->Id(0), b.value->Id(0));
  discovery::Opener o(b.value, 1 << 20, 4);
  const discovery::IP src = {10, 1, 2, 3};
  // The message is sealed with the ring read from hex and opened with the one read from base64;
  // the source address is the same on both sides.
  EXPECT_TRUE(o.Open({src, discovery::kPort, ""}, "10.1.2.3", a.value->Seal(src, {}), nullptr));
}

TEST(KeyFile, CredentialWinsOverKeyFile) {
  testing::TempDir dir;
  envInfo env;
  // Never opened: keyFilePath hands this path back without looking for the file, so none has to
  // exist.
  env.KeyFile = "rig.key";
  EXPECT_EQ(keyFilePath(env, nullptr), "rig.key");
  EXPECT_EQ(keyFilePath(env, ""), "rig.key");
  // A credentials folder without the credential: key_file still counts.
  EXPECT_EQ(keyFilePath(env, dir.path().c_str()), "rig.key");
  // Only the presence of the file matters here, as its content is not read when the path is
  // chosen.
  testing::writeFile(dir / kKeyCredential, kHex1);
  EXPECT_EQ(keyFilePath(env, dir.path().c_str()), dir / kKeyCredential);
  env.KeyFile.clear();
  EXPECT_EQ(keyFilePath(env, dir.path().c_str()), dir / kKeyCredential);
  EXPECT_EQ(keyFilePath(env, nullptr), "");
}

}  // namespace
}  // namespace rigscout
