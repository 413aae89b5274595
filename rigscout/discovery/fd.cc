/*
 * Closes an owned descriptor on reset or before a move replaces it.
 */
#include "fd.h"

#include <unistd.h>

namespace discovery {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test, a self-move would close the descriptor.
  if (this != &o) {
    Reset();
    fd_ = o.Release();
  }
  return *this;
}

void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace discovery
