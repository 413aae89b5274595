// The rig key: which file holds the ring (a systemd credential or the
// env.toml setting key_file) and reading it into guarded memory. No error
// text ever holds a byte of the file, only its path and a line number.
#pragma once

#include <memory>
#include <string>

#include "config.h"
#include "seal.h"

namespace rigscout {

// The credential's name: LoadCredential=rigscout.key:/etc/rigscout/rig.key
inline constexpr const char* kKeyCredential = "rigscout.key";
// The largest key file read: 16 keys in any spelling fit many times over.
inline constexpr std::size_t kMaxKeyFileBytes = 4096;

// The key file to read: CREDDIR/rigscout.key when credentialsDir (the
// service's $CREDENTIALS_DIRECTORY) is set and holds it, else key_file as
// given (relative to the working directory), else empty: no key.
std::string keyFilePath(const envInfo& env, const char* credentialsDir);

// The ring in the file at path: one key per line, 64 hex digits or the
// base64 of 32 bytes; blank lines and lines starting with "#" are skipped.
// The first key seals, every key verifies. Errors, each naming the path:
// "key file PATH: No such file or directory" (and the other open and read
// errors; Permission denied names the user the node runs as and the
// credential), "key file PATH: readable by group or others (mode 0644);
// allow its owner alone (chmod 600)" (or "writable", or "readable and
// writable"), "key file PATH: owned by uid N, neither the user this node
// runs as (uid M) nor root; ...", "key file PATH: not a regular file",
// "key file PATH: larger than 4096 bytes", "key file PATH: line N is no
// key (64 hex digits or base64 of 32 bytes)", "key file PATH: no key",
// "key file PATH: more than 16 keys".
discovery::Result<std::shared_ptr<const discovery::KeyRing>> readKeyFile(const std::string& path);

}  // namespace rigscout
