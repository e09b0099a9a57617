/*
 * Runs the greeting reader over in-memory streams and checks the error, the parsed fields and how
 * many input bytes were taken. One parameterized test covers whole, split, truncated and
 * wrong-version greetings from a table of cases. Two plain tests cover the error values and a
 * selection reply whose write fails.
 */
#include "socket5/auth.hpp"

#include <gtest/gtest.h>

#include "tests/support/memory_stream.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::MemoryStream;
using test_support::RunToEnd;

struct GreetingCase {
  const char* name;
  Bytes input;
  std::vector<std::size_t> splits;
  std::error_code error;  // a read error is asio's end of stream
  // Compared only when no error is expected, so the failing cases leave it empty.
  std::vector<std::uint8_t> methods;
  // Checked on failure too: a greeting cut short still counts the bytes that did arrive.
  std::size_t consumed;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the case.
void PrintTo(const GreetingCase& c, std::ostream* os) {
  *os << c.name;
}

class GreetingReader : public ::testing::TestWithParam<GreetingCase> {};

TEST_P(GreetingReader, ReadsExactlyTheGreeting) {
  const auto& c = GetParam();
  asio::io_context context;
  MemoryStream stream(context.get_executor(), c.input, c.splits);
  auto [msg, ec] = RunToEnd(context, socket5::NewClientAuthMessage(stream));

  EXPECT_EQ(ec, c.error);
  // Taking more than the greeting would swallow the start of a request sent right behind it: with
  // 5 1 0 5 1 0 1 exactly 3 bytes may go.
  EXPECT_EQ(stream.Consumed(), c.consumed);
  // Reading must not answer the client; the method selection is written by a separate call.
  EXPECT_TRUE(stream.Written().empty());
  if (!c.error) {
    EXPECT_EQ(msg.Version, 5);
    EXPECT_EQ(msg.NMethods, c.methods.size());
    // Only the first NMethods entries are compared, as the message's count says how many are
    // valid.
    EXPECT_EQ(Bytes(msg.Methods.begin(), msg.Methods.begin() + msg.NMethods), c.methods);
  }
}

const std::error_code kEnd = asio::error::eof;

INSTANTIATE_TEST_SUITE_P(
    Cases, GreetingReader,
    ::testing::Values(
        GreetingCase{"one_method", {5, 1, 0}, {}, {}, {0}, 3},
        GreetingCase{"request_behind_it_stays", {5, 1, 0, 5, 1, 0, 1}, {}, {}, {0}, 3},
        GreetingCase{"byte_by_byte", {5, 3, 2, 1, 0}, {1, 2, 3, 4}, {}, {2, 1, 0}, 5},
        GreetingCase{"no_methods", {5, 0, 9}, {}, {}, {}, 2},
        GreetingCase{"all_255_methods",
                     [] {
                       // Largest count one byte can hold: 2 header bytes plus 255 methods make the
                       // 257 consumed.
                       Bytes b{5, 255};
                       for (int i = 0; i < 255; ++i) b.push_back(static_cast<std::uint8_t>(i));
                       return b;
                     }(),
                     {100},
                     {},
                     [] {
                       Bytes m;
                       for (int i = 0; i < 255; ++i) m.push_back(static_cast<std::uint8_t>(i));
                       return m;
                     }(),
                     257},
        GreetingCase{"version_4", {4, 1, 0}, {}, socket5::ERROR_SOCKET_VERSION_SUPPORTED, {}, 2},
        GreetingCase{"empty", {}, {}, kEnd, {}, 0}, GreetingCase{"one_byte", {5}, {}, kEnd, {}, 1},
        GreetingCase{"methods_cut_short", {5, 3, 0}, {}, kEnd, {}, 3}),
    [](const auto& info) { return info.param.name; });

// Pairwise inequality matters because a caller comparing codes could not otherwise tell the three
// failures apart.
TEST(ErrorValues, CarryTheirTextsAndAreDistinct) {
  EXPECT_EQ(socket5::ERROR_SOCKET_VERSION_SUPPORTED.message(), "不支持该socket版本");
  EXPECT_EQ(socket5::ERROR_COMMAND_NOT_SUPPORTED.message(), "不支持该COMMAND命令");
  EXPECT_EQ(socket5::ERRADDRESS_TYPE_NOT_SUPPORTED.message(), "不支持该地址类型");
  EXPECT_EQ(socket5::NewMethodNotSupportedError().message(), "方法不支持 not auth");
  EXPECT_NE(socket5::ERROR_SOCKET_VERSION_SUPPORTED, socket5::ERROR_COMMAND_NOT_SUPPORTED);
  EXPECT_NE(socket5::ERROR_COMMAND_NOT_SUPPORTED, socket5::ERRADDRESS_TYPE_NOT_SUPPORTED);
  EXPECT_NE(socket5::ERROR_SOCKET_VERSION_SUPPORTED, socket5::ERRADDRESS_TYPE_NOT_SUPPORTED);
}

TEST(SelectionWriter, ReportsAFailedWrite) {
  asio::io_context context;
  MemoryStream stream(context.get_executor(), {});
  stream.FailWrites();
  // An error code converts to true when it holds an error, so this passes only if the failure is
  // reported.
  EXPECT_TRUE(RunToEnd(context, socket5::NewServerAuthMessage(stream, 0)));
}

}  // namespace
