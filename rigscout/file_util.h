// Whole-file reading and an owned descriptor for the program's own files.
#pragma once

#include <cstddef>
#include <string>

#include "error.h"
#include "transport.h"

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

}  // namespace rigscout
