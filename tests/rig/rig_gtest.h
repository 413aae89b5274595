// GoogleTest glue for the rig: a fixture whose rig is made in SetUp and
// removed in TearDown (also after a failed test), and which turns a rig that
// cannot be made into a skip that says why.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "rig.h"

namespace rig {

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
