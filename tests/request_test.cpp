/*
 * Checks the request reader and the reply writers on bytes held in memory, with no real sockets.
 * Each request case feeds its input through a stream, runs the reader to its end, and compares the
 * error, the parsed fields and the number of bytes taken. The reply tests run the other way: they
 * call a writer and compare what the stream was given, or make the stream fail and expect an
 * error.
 */
#include "socket5/request.hpp"

#include <gtest/gtest.h>

#include "tests/support/memory_stream.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::MemoryStream;
using test_support::RunToEnd;

// The letters run through the alphabet and start over, so Name(4) is "abcd" and Name(255) ends in
// 'u'. Neighbouring bytes differ, which makes a lost, shifted or overwritten byte show up in the
// comparison.
Bytes Name(std::size_t length) {
  Bytes name;
  for (std::size_t i = 0; i < length; ++i) name.push_back(static_cast<std::uint8_t>('a' + i % 26));
  return name;
}

// The length goes into a single byte, so a name may have at most 255 bytes; a longer one would get
// a length that disagrees with its content. The port follows high byte first: 0x01, 0xbb is 443.
// The whole request takes 7 bytes more than the name.
Bytes NameRequest(const Bytes& name, std::uint8_t hi, std::uint8_t lo) {
  Bytes b{5, 1, 0, 3, static_cast<std::uint8_t>(name.size())};
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(hi);
  b.push_back(lo);
  return b;
}

// The cases below fill the fields by position, so a field added or moved here must be changed in
// each of them too.
struct RequestCase {
  const char* name;
  Bytes input;
  std::vector<std::size_t> splits;
  // A value-initialized code, written {} in the table, stands for success.
  std::error_code error;
  socket5::ClientRequestMessage expected;  // compared when there is no error
  // Checked for failures as well: it shows how far the reader went before it gave up.
  std::size_t consumed;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of the raw bytes of the struct.
void PrintTo(const RequestCase& c, std::ostream* os) {
  *os << c.name;
}

class RequestReader : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestReader, ReadsExactlyTheRequest) {
  const auto& c = GetParam();
  asio::io_context context;
  MemoryStream stream(context.get_executor(), c.input, c.splits);
  auto [msg, ec] = RunToEnd(context, socket5::NewClientRequestMessage(stream));

  EXPECT_EQ(ec, c.error) << ec.message();
  // Reading too far would swallow bytes that belong to whoever uses the stream next:
  // "bytes_behind_it_stay" has 13 bytes, of which the last 3 must remain.
  EXPECT_EQ(stream.Consumed(), c.consumed);
  // The reader sends nothing itself, even for a request it refuses; replies come from the separate
  // writers tested below.
  EXPECT_TRUE(stream.Written().empty());
  if (!c.error) {
    EXPECT_EQ(msg.CMD, c.expected.CMD);
    EXPECT_EQ(msg.Address, c.expected.Address);
    EXPECT_EQ(msg.Port, c.expected.Port);
    EXPECT_EQ(msg.AddressType, c.expected.AddressType);
  }
}

const std::error_code kEnd = asio::error::eof;
const Bytes kName3 = Name(3), kName4 = Name(4), kName5 = Name(5), kName255 = Name(255);
const std::string Text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// An IPv4 request takes 4 + 4 + 2 = 10 bytes, and "localhost" takes 4 + 1 + 9 + 2 = 16. Refused
// headers stop at 4 even when more input waits, so the whole header is read before its fields are
// judged, and nothing after it is touched. Inputs cut short are used up entirely and end in kEnd.
// The case names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestReader,
    ::testing::Values(
        RequestCase{"ipv4", {5, 1, 0, 1, 127, 0, 0, 1, 0, 80}, {}, {}, {1, "127.0.0.1", 80, 1}, 10},
        RequestCase{"ipv4_no_leading_zeros",
                    {5, 1, 0, 1, 10, 0, 200, 9, 0xff, 0xff},
                    {},
                    {},
                    {1, "10.0.200.9", 65535, 1},
                    10},
        RequestCase{"bytes_behind_it_stay",
                    {5, 1, 0, 1, 1, 2, 3, 4, 1, 0, 'G', 'E', 'T'},
                    {},
                    {},
                    {1, "1.2.3.4", 256, 1},
                    10},
        RequestCase{"byte_by_byte",
                    {5, 1, 0, 1, 1, 2, 3, 4, 0, 22},
                    {1, 2, 3, 4, 5, 6, 7, 8, 9},
                    {},
                    {1, "1.2.3.4", 22, 1},
                    10},
        RequestCase{"name_localhost",
                    NameRequest({'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'}, 0x01, 0xbb),
                    {},
                    {},
                    {1, "localhost", 443, 3},
                    16},
        // Short names and long ones alike keep every byte although the port follows them.
        RequestCase{"name_3", NameRequest(kName3, 0, 1), {}, {}, {1, Text(kName3), 1, 3}, 10},
        RequestCase{"name_4", NameRequest(kName4, 0, 1), {}, {}, {1, Text(kName4), 1, 3}, 11},
        RequestCase{"name_5", NameRequest(kName5, 0, 1), {}, {}, {1, Text(kName5), 1, 3}, 12},
        RequestCase{
            "name_255", NameRequest(kName255, 0, 1), {7, 200}, {}, {1, Text(kName255), 1, 3}, 262},
        RequestCase{"name_empty", {5, 1, 0, 3, 0, 0x1f, 0x90}, {}, {}, {1, "", 8080, 3}, 7},
        RequestCase{"name_bytes_unchanged",
                    NameRequest({'A', 0, ' ', 0xff, ':'}, 0, 7),
                    {},
                    {},
                    {1, std::string("A\0 \xff:", 5), 7, 3},
                    12},
        RequestCase{
            "bind_parses", {5, 2, 0, 1, 1, 1, 1, 1, 0, 1}, {}, {}, {2, "1.1.1.1", 1, 1}, 10},
        RequestCase{"udp_parses", {5, 3, 0, 1, 1, 1, 1, 1, 0, 1}, {}, {}, {3, "1.1.1.1", 1, 1}, 10},
        RequestCase{"version_4",
                    {4, 1, 0, 1, 1, 1, 1, 1, 0, 1},
                    {},
                    socket5::ERROR_SOCKET_VERSION_SUPPORTED,
                    {},
                    4},
        RequestCase{"command_0", {5, 0, 0, 1}, {}, socket5::ERROR_COMMAND_NOT_SUPPORTED, {}, 4},
        RequestCase{"command_7",
                    {5, 7, 0, 1, 1, 1, 1, 1, 0, 1},
                    {},
                    socket5::ERROR_COMMAND_NOT_SUPPORTED,
                    {},
                    4},
        RequestCase{"command_tested_before_reserved",
                    {5, 4, 1, 1},
                    {},
                    socket5::ERROR_COMMAND_NOT_SUPPORTED,
                    {},
                    4},
        RequestCase{"reserved_1",
                    {5, 1, 1, 1, 1, 1, 1, 1, 0, 1},
                    {},
                    socket5::ERROR_SOCKET_VERSION_SUPPORTED,
                    {},
                    4},
        RequestCase{"ipv6_refused",
                    {5, 1, 0, 4, 0, 0, 0, 0},
                    {},
                    socket5::ERRADDRESS_TYPE_NOT_SUPPORTED,
                    {},
                    4},
        RequestCase{"type_2", {5, 1, 0, 2}, {}, socket5::ERRADDRESS_TYPE_NOT_SUPPORTED, {}, 4},
        RequestCase{"header_cut_short", {5, 1, 0}, {}, kEnd, {}, 3},
        RequestCase{"address_cut_short", {5, 1, 0, 1, 127, 0}, {}, kEnd, {}, 6},
        RequestCase{"length_missing", {5, 1, 0, 3}, {}, kEnd, {}, 4},
        RequestCase{"name_cut_short", {5, 1, 0, 3, 9, 'a', 'b'}, {}, kEnd, {}, 7},
        RequestCase{"port_cut_short", {5, 1, 0, 1, 1, 2, 3, 4, 0}, {}, kEnd, {}, 9}),
    [](const auto& info) { return info.param.name; });

// A failure has no bound address to report, yet the reply keeps its full length, with address type
// 1 and zeros for address and port.
TEST(FailureReply, IsTenBytesWithTheCode) {
  for (std::uint8_t code : {socket5::ReplyCommandNotSupported, socket5::ReplyConnectionRefused}) {
    asio::io_context context;
    MemoryStream stream(context.get_executor(), {});
    EXPECT_FALSE(RunToEnd(context, socket5::WriteRequestFailureMessage(stream, code)));
    EXPECT_EQ(stream.Written(), (Bytes{5, code, 0, 1, 0, 0, 0, 0, 0, 0}));
  }
}

// The length of the address selects the type byte: 4 bytes give type 1 and a 10-byte reply, 16
// bytes give type 4 and 22 bytes. Port 0xd431 has two different halves, so a swapped byte order
// would be noticed.
TEST(SuccessReply, CarriesTheBoundAddressAndPort) {
  const Bytes v4{127, 0, 0, 1};
  Bytes v6(16, 0);
  v6[15] = 1;
  struct Case {
    Bytes ip;
    std::uint16_t port;
    Bytes expected;
  } cases[] = {
      {v4, 0xd431, {5, 0, 0, 1, 127, 0, 0, 1, 0xd4, 0x31}},
      {v6, 80, {5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}},
  };
  for (const auto& c : cases) {
    asio::io_context context;
    MemoryStream stream(context.get_executor(), {});
    EXPECT_FALSE(RunToEnd(context, socket5::WriteRequestSuccessMessage(stream, c.ip, c.port)));
    EXPECT_EQ(stream.Written(), c.expected);
  }
}

// Both writers must hand the stream's error back to their caller rather than finish as if the
// reply had gone out.
TEST(Replies, ReportAFailedWrite) {
  asio::io_context context;
  MemoryStream stream(context.get_executor(), {});
  stream.FailWrites();
  const Bytes ip{1, 2, 3, 4};
  EXPECT_TRUE(RunToEnd(context, socket5::WriteRequestFailureMessage(stream, 5)));
  EXPECT_TRUE(RunToEnd(context, socket5::WriteRequestSuccessMessage(stream, ip, 1)));
}

}  // namespace
