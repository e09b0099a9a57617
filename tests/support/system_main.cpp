// Entry of the process-level tests: each test process gets a network of its own, unless the
// program under test cannot live in one (PROXY_SHARED_NETWORK=1, as for Wine, whose sockets
// belong to the wine server).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/private_network.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char* shared = std::getenv("PROXY_SHARED_NETWORK");
  const bool listing = ::testing::GTEST_FLAG(list_tests);
  if (!listing && !(shared && std::string(shared) == "1")) {
    if (const std::string why = test_support::EnterPrivateNetwork(); !why.empty()) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
