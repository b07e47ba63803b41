// SPDX-License-Identifier: GPL-3.0-or-later
// Include once in every test program of kind net: the program stops before its first test when
// it is not inside the private namespace of tests/harness/in-netns, so nothing it does (sending,
// creating links, adding routes) can reach the machine's real network.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

#include "tests/support/test_network.h"

namespace testsupport {

class PrivateNamespaceGuard : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!InPrivateNetworkNamespace()) {
      std::fputs("refusing to run outside a private network namespace: use tests/harness/in-netns\n", stderr);
      std::exit(2);
    }
  }
};

// Registered at start-up by every program that includes this header.
inline ::testing::Environment* const private_namespace_guard =
    ::testing::AddGlobalTestEnvironment(new PrivateNamespaceGuard);

}  // namespace testsupport
