// The client request reader and the two reply writers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include "helper/runtime/io.hpp"
#include "socket5/auth.hpp"
#include "socket5/constants.hpp"

namespace socket5 {

struct ClientRequestMessage {
  std::uint8_t CMD = 0;
  std::string Address;  // dotted IPv4 text, or the host name bytes exactly as received
  std::uint16_t Port = 0;
  std::uint8_t AddressType = 0;
};

// Checks a request header (VER, CMD, RSV, ATYP) in the order that decides which error a client
// with several faults gets.
std::error_code CheckRequestHeader(std::span<const std::uint8_t, 4> header);

std::string DottedIPv4(std::span<const std::uint8_t, IPV4_LENGHT> bytes);

// Reads exactly one request: the header, the address and the port, and nothing beyond.
template <typename Stream>
helper::Task<helper::Result<ClientRequestMessage>> NewClientRequestMessage(Stream& conn) {
  ClientRequestMessage msg;
  std::array<std::uint8_t, 4> header{};
  if (auto ec = co_await helper::ReadExactly(conn, header)) co_return std::pair{msg, ec};
  if (auto ec = CheckRequestHeader(header)) co_return std::pair{msg, ec};
  msg.CMD = header[1];
  msg.AddressType = header[3];

  // The address and the port are read together: one read where the address's length is known.
  std::array<std::uint8_t, 255 + PORT_LENGHT> rest{};
  std::size_t addressLength = IPV4_LENGHT;
  if (msg.AddressType != TypeIPV4) {
    std::array<std::uint8_t, 1> length{};
    if (auto ec = co_await helper::ReadExactly(conn, length)) co_return std::pair{msg, ec};
    addressLength = length[0];
  }
  const std::span<std::uint8_t> bytes(rest.data(), addressLength + PORT_LENGHT);
  if (auto ec = co_await helper::ReadExactly(conn, bytes)) co_return std::pair{msg, ec};
  if (msg.AddressType == TypeIPV4) {
    msg.Address = DottedIPv4(std::span<const std::uint8_t, IPV4_LENGHT>(rest.data(), IPV4_LENGHT));
  } else {
    msg.Address.assign(rest.begin(), rest.begin() + addressLength);
  }
  msg.Port = static_cast<std::uint16_t>(rest[addressLength] << 8 | rest[addressLength + 1]);
  co_return std::pair{msg, std::error_code{}};
}

// One write of the 10-byte failure reply: VER, REP, RSV, ATYP 1, address 0.0.0.0, port 0.
template <typename Stream>
helper::Task<std::error_code> WriteRequestFailureMessage(Stream& conn, std::uint8_t replyType) {
  const std::array<std::uint8_t, 10> reply{SOCKET_5_VERSION, replyType, ReservedFild, TypeIPV4};
  co_return co_await helper::WriteAll(conn, reply);
}

// The success reply with the bound address (4 or 16 bytes) and port. The three parts of the
// reply leave in one write, so the client gets them in one segment.
template <typename Stream>
helper::Task<std::error_code> WriteRequestSuccessMessage(Stream& conn,
                                                         std::span<const std::uint8_t> ip,
                                                         std::uint16_t port) {
  const std::uint8_t type = ip.size() == IPV6_LENGHT ? TypeIPV6 : TypeIPV4;
  std::array<std::uint8_t, 4 + IPV6_LENGHT + PORT_LENGHT> reply{SOCKET_5_VERSION, ReplySuccess,
                                                                ReservedFild, type};
  auto out = std::copy(ip.begin(), ip.end(), reply.begin() + 4);
  *out++ = static_cast<std::uint8_t>(port / 256);
  *out++ = static_cast<std::uint8_t>(port % 256);
  co_return co_await helper::WriteAll(conn, std::span(reply.begin(), out));
}

}  // namespace socket5
