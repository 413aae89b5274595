// GoogleTest glue for the rig: a fixture whose rig is made in SetUp and
// removed in TearDown (also after a failed test), and which turns a rig that
// cannot be made into a skip that says why.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "rig.h"

namespace rig {

// The emulator that runs this test binary (RIG_UNDER_EMULATION), or null.
inline const char* Emulator() {
  const char* e = std::getenv("RIG_UNDER_EMULATION");
  return e != nullptr && *e != '\0' ? e : nullptr;
}


template <int Hosts, char Tag>
class RigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      rig_.emplace(Hosts, Tag);
    } catch (const Unavailable& e) {
      GTEST_SKIP() << "no test rig here: " << e.what();
    }
  }
  void TearDown() override { rig_.reset(); }
  Rig& R() { return *rig_; }

 private:
  std::optional<Rig> rig_;
};

}  // namespace rig

// For tests that need group joins (MCAST_JOIN_GROUP) or the outgoing
// multicast interface: qemu-user does not translate those options, while
// the boards' kernels have them, so under emulation such a test is skipped
// and says why; natively it runs.
#define RIG_NEEDS_MULTICAST()                                                        \
  do {                                                                               \
    if (const char* emu = ::rig::Emulator())                                         \
      GTEST_SKIP() << "under " << emu                                                \
                   << ": group joins and the outgoing multicast interface are not " \
                      "translated by qemu-user; run natively";                      \
  } while (0)
