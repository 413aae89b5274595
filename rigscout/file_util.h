// Whole-file reading and an owned descriptor for the program's own files.
#pragma once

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

}  // namespace rigscout
