/*
 * Checks how an address string is cut into host and port, and how port text becomes a number. A
 * table of cases drives one parameterized test, which compares the error first and the parts only
 * where success is expected. Port numbers have a test of their own, because splitting passes an
 * empty port through without error.
 */
#include "helper/connect/hostport.hpp"

#include <gtest/gtest.h>

namespace {

using helper::AddressError;

struct SplitCase {
  std::string text;
  std::error_code error;
  std::string host;
  std::string port;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SplitCase; the quotes keep the empty text visible.
void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

class SplitHostPort : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitHostPort, SplitsAtTheLastColon) {
  const auto& c = GetParam();
  auto [parts, ec] = helper::SplitHostPort(c.text);
  EXPECT_EQ(ec, c.error) << c.text;
  // Rows that expect an error leave both parts unchecked, so their empty strings claim nothing
  // about what is returned.
  if (!c.error) {
    EXPECT_EQ(parts.Host, c.host);
    EXPECT_EQ(parts.Port, c.port);
  }
}

// Brackets shield the colons inside them and are stripped: "[::1]:80" gives "::1" and "80", while
// "::1:80" is TooManyColons.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitHostPort,
    ::testing::Values(SplitCase{"127.0.0.1:1080", {}, "127.0.0.1", "1080"},
                      SplitCase{"example.com:443", {}, "example.com", "443"},
                      SplitCase{":80", {}, "", "80"}, SplitCase{"host:", {}, "host", ""},
                      SplitCase{"[::1]:80", {}, "::1", "80"},
                      SplitCase{"[fe80::1%lo]:22", {}, "fe80::1%lo", "22"},
                      SplitCase{"[]:80", {}, "", "80"}, SplitCase{"[host]:80", {}, "host", "80"},
                      SplitCase{"::1:80", AddressError::TooManyColons, "", ""},
                      SplitCase{"a:b:80", AddressError::TooManyColons, "", ""},
                      SplitCase{"noport", AddressError::MissingPort, "", ""},
                      SplitCase{"", AddressError::MissingPort, "", ""},
                      SplitCase{"[::1]", AddressError::MissingPort, "", ""},
                      SplitCase{"[::1]x:80", AddressError::MissingPort, "", ""},
                      SplitCase{"[::1]:80:90", AddressError::TooManyColons, "", ""},
                      SplitCase{"[::1:80", AddressError::MissingBracket, "", ""},
                      SplitCase{"a[b:80", AddressError::UnexpectedBracket, "", ""},
                      SplitCase{"a]b:80", AddressError::UnexpectedBracket, "", ""},
                      SplitCase{"[a[b]:80", AddressError::UnexpectedBracket, "", ""},
                      SplitCase{"[ab]:8]0", AddressError::UnexpectedBracket, "", ""}));

TEST(ParsePort, AcceptsDecimalPortsOnly) {
  // The extra parentheses stop the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(helper::ParsePort("0"), (helper::Result<std::uint16_t>{0, {}}));
  EXPECT_EQ(helper::ParsePort("65535"), (helper::Result<std::uint16_t>{65535, {}}));
  // 65536 is one past the 16-bit maximum and would wrap to 0; 99999999999 overflows 32 bits as
  // well.
  for (const char* bad : {"", "65536", "-1", "8o", " 80", "http", "99999999999"}) {
    EXPECT_EQ(helper::ParsePort(bad).second, AddressError::InvalidPort) << bad;
  }
}

}  // namespace
