#include "socket5/auth.hpp"

#include <gtest/gtest.h>

TEST(Placeholder, Builds) { EXPECT_EQ(socket5::ERROR_SOCKET_VERSION_SUPPORTED.message(), "不支持该socket版本"); }
