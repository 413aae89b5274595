/*
 * Appends strerror's text to the caller's words and keeps the errno.
 */
#include "error.h"

#include <cstring>

namespace discovery {

Error SystemError(const std::string& what, int err) {
  return Error(what + ": " + std::strerror(err), err);
}

}  // namespace discovery
