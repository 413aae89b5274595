/*
 * Chooses the path of the key file and turns that file into a key ring, or into an error that
 * starts with the path. The file is opened once, and its type, mode and owner are judged on the
 * open descriptor before the first byte is read. Its text is then split into lines, and each key
 * is decoded into one packed buffer from which the ring is made. Raw text and decoded keys both
 * stay in SecretBytes.
 */
#include "keyfile.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_util.h"

namespace rigscout {

using discovery::Error;
using discovery::SecretBytes;

std::string keyFilePath(const envInfo& env, const char* credentialsDir) {
  if (credentialsDir != nullptr && *credentialsDir != '\0') {
    std::string cred = std::string(credentialsDir) + "/" + kKeyCredential;
    // F_OK asks only whether the file exists: a credential that is there but cannot be read is
    // still chosen, and readKeyFile then reports it instead of key_file quietly taking its place.
    if (::access(cred.c_str(), F_OK) == 0) return cred;
  }
  return env.KeyFile;
}

namespace {

// One line's key into out (kKeyBytes), or false. Both decoders are
// libsodium's, which run in time independent of the digits.
bool decodeKey(const std::uint8_t* line, std::size_t len, std::uint8_t* out) {
  const char* text = reinterpret_cast<const char*>(line);
  std::size_t got = 0;
  const char* end = nullptr;
  // The length picks the spelling: 32 bytes are 64 characters in hex but 44 in base64, or 43
  // without padding. A line of 64 characters that is no hex is therefore refused, not tried as
  // base64.
  if (len == 2 * discovery::kKeyBytes) {
    // When given an end pointer, libsodium returns 0 even if it stopped early, so the byte count
    // and the end position are what refuse a line with a stray character.
    return sodium_hex2bin(out, discovery::kKeyBytes, text, len, nullptr, &got, &end) == 0 &&
           got == discovery::kKeyBytes && end == text + len;
  }
  for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
    if (sodium_base642bin(out, discovery::kKeyBytes, text, len, nullptr, &got, &end, variant) == 0 &&
        got == discovery::kKeyBytes && end == text + len)
      return true;
  }
  return false;
}

}  // namespace

discovery::Result<std::shared_ptr<const discovery::KeyRing>> readKeyFile(const std::string& path) {
  const std::string what = "key file " + path;
  auto fail = [&](const std::string& why, int err = 0) {
    return discovery::Result<std::shared_ptr<const discovery::KeyRing>>{nullptr, Error(what + ": " + why, err)};
  };
  const unsigned user = static_cast<unsigned>(::geteuid());
  // Without O_NONBLOCK the open of a FIFO would wait for a writer, before the type check could
  // refuse it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // Most often the file is root's and the node runs as a user of its own.
  if (!fd && errno == EACCES)
    return fail(std::string(std::strerror(EACCES)) + " for uid " + std::to_string(user) +
                    ", the user this node runs as (the packaged unit runs it as user rigscout): hand the "
                    "file over as a credential (LoadCredential=rigscout.key:/etc/rigscout/rig.key in the unit) "
                    "or make that user its owner (chown)",
                EACCES);
  if (!fd) return fail(std::strerror(errno), errno);
  struct stat st{};
  if (::fstat(fd.Get(), &st) < 0) return fail(std::strerror(errno), errno);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file", EINVAL);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const bool readable = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  // Who may write the file may put a key of their own in the ring.
  const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (readable || writable)
    return fail(std::string(readable && writable ? "readable and writable" : readable ? "readable" : "writable") +
                    " by group or others (mode " + mode + "); allow its owner alone (chmod 600)",
                EACCES);
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return fail("owned by uid " + std::to_string(st.st_uid) + ", neither the user this node runs as (uid " +
                    std::to_string(user) + ") nor root; give it to one of them (chown " + std::to_string(user) +
                    ")",
                EACCES);
  // The file's bytes go straight into guarded memory, one byte more than
  // the limit so that a larger file is told.
  auto buf = SecretBytes::Make(kMaxKeyFileBytes + 1);
  if (buf.err) return fail(buf.err.Text());
  std::size_t size = 0;
  for (;;) {
    // At most 4096 bytes are in when the loop comes round, so at least one byte is asked for and 0
    // can only mean the end of the file.
    const ssize_t n = ::read(fd.Get(), buf.value.data() + size, kMaxKeyFileBytes + 1 - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno), errno);
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    if (size > kMaxKeyFileBytes) return fail("larger than " + std::to_string(kMaxKeyFileBytes) + " bytes", EFBIG);
  }
  auto keys = SecretBytes::Make(discovery::kMaxKeys * discovery::kKeyBytes);
  if (keys.err) return fail(keys.err.Text());
  std::size_t count = 0;
  const std::uint8_t* p = buf.value.data();
  const std::uint8_t* const end = p + size;
  // Skipped lines count too, so the number in an error is the line's place in the file.
  for (int lineNo = 1; p < end; ++lineNo) {
    const std::uint8_t* eol = static_cast<const std::uint8_t*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (eol == nullptr) eol = end;
    const std::uint8_t* a = p;
    const std::uint8_t* b = eol;
    auto blank = [](std::uint8_t c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (a < b && blank(*a)) ++a;
    while (b > a && blank(b[-1])) --b;
    // Moves on before the line is judged, because the continue below would otherwise meet the same
    // line again.
    p = eol == end ? end : eol + 1;
    if (a == b || *a == '#') continue;
    // Tested before decoding, so that a 17th key is never written past the end of keys.
    if (count == discovery::kMaxKeys) return fail("more than " + std::to_string(discovery::kMaxKeys) + " keys", EINVAL);
    if (!decodeKey(a, static_cast<std::size_t>(b - a), keys.value.data() + count * discovery::kKeyBytes))
      return fail("line " + std::to_string(lineNo) + " is no key (64 hex digits or base64 of 32 bytes)", EINVAL);
    ++count;
  }
  if (count == 0) return fail("no key", EINVAL);
  auto ring = discovery::KeyRing::Make({keys.value.data(), count * discovery::kKeyBytes});
  if (ring.err) return fail(ring.err.Text());
  return {ring.value, {}};
}

}  // namespace rigscout
