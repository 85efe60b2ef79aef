#pragma once
// Tests that run once for every way a contained child can be held: each way
// is forced in turn, the namespaces (bubblewrap's among them) only where this
// system allows them.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/process.h"

class ContainmentWays : public ::testing::TestWithParam<zplatform::Containment> {
 protected:
  void SetUp() override {
    zplatform::force_containment(GetParam());
    if (GetParam() != zplatform::Containment::Keeper) {
      auto probe = zplatform::ChildProcess::spawn(zplatform::SpawnOptions{
          {"/bin/true"}, std::nullopt, zplatform::Output::Null, zplatform::Output::Null, true});
      if (!probe.ok()) GTEST_SKIP() << "this system refuses the namespace: " << probe.error();
      (void)probe->wait();
    }
  }
  void TearDown() override { zplatform::force_containment(std::nullopt); }
};

inline std::string containment_way_name(const ::testing::TestParamInfo<zplatform::Containment>& info) {
  switch (info.param) {
    case zplatform::Containment::PidNamespace: return "PidNamespace";
    case zplatform::Containment::UserAndPidNamespace: return "UserAndPidNamespace";
    case zplatform::Containment::Bubblewrap: return "Bubblewrap";
    case zplatform::Containment::Keeper: return "Keeper";
  }
  return "";
}

// Instantiates the tests of `suite` (derived from ContainmentWays) once per way.
#define INSTANTIATE_FOR_EVERY_CONTAINMENT(suite)                                                           \
  INSTANTIATE_TEST_SUITE_P(Ways, suite,                                                                  \
                           ::testing::Values(zplatform::Containment::PidNamespace,                       \
                                             zplatform::Containment::UserAndPidNamespace,                \
                                             zplatform::Containment::Bubblewrap,                         \
                                             zplatform::Containment::Keeper),                            \
                           containment_way_name)
