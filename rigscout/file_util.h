// The program's own files: whole-file reading, atomic replacement, and an
// owned descriptor.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error.h"
#include "fd.h"

namespace rigscout {

// The engine's owned descriptor serves the program's own files too.
using UniqueFd = discovery::Fd;

// "op path: reason" with the system's wording for err.
discovery::Error pathError(const char* op, const std::string& path, int err);

// The whole content of the file at path, or "open PATH: ..." / "read PATH: ...".
discovery::Result<std::string> readWholeFile(const std::string& path);

// Like readWholeFile for a file anyone may have replaced: never blocks on a
// FIFO or device (opened non-blocking, checked with fstat before reading)
// and never reads more than maxBytes. Besides the open and read errors:
// "read PATH: Is a directory", "read PATH: not a regular file (KIND)",
// "read PATH: file too large (N bytes, limit M)".
discovery::Result<std::string> readRegularFile(const std::string& path, std::size_t maxBytes);

// A failed replaceFile: the step that failed ("open", "write", "sync",
// "rename") and its "OP PATH: reason" error. Empty step and error on success.
struct ReplaceError {
  const char* step = "";
  discovery::Error err;
  explicit operator bool() const { return static_cast<bool>(err); }
};

// Replaces the file at path with data so that a reader sees the old file or
// the new one, never a part: a temporary file in the same directory, synced,
// renamed over path, mode 0644 less umask, and the directory synced. A stop
// signal (TERM, INT, HUP) meanwhile removes the temporary file before it
// ends the process. On failure no temporary file is left.
ReplaceError replaceFile(const std::string& path, std::string_view data);

// For a thread that takes the stop signals with sigwait, where replaceFile's
// handler never runs: removes the temporary file of a replaceFile in
// progress and keeps any later replaceFile from making one (it fails with
// "open PATH: Interrupted system call"), so that the process can then end
// by the signal. Cannot fail.
void removeTempFileForStop();

}  // namespace rigscout
