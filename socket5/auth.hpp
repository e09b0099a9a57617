// The protocol's named error values, the client greeting reader and the method selection writer.
#pragma once

#include <array>
#include <cstdint>
#include <system_error>

#include "helper/runtime/io.hpp"
#include "socket5/constants.hpp"

namespace socket5 {

// Codes of the socket5 error category; their messages are the system's own texts.
enum class Error {
  SocketVersionSupported = 1,
  CommandNotSupported,
  AddressTypeNotSupported,
  MethodNotSupported,
};

const std::error_category& ErrorCategory();
std::error_code make_error_code(Error e);

extern const std::error_code ERROR_SOCKET_VERSION_SUPPORTED;
extern const std::error_code ERROR_COMMAND_NOT_SUPPORTED;
extern const std::error_code ERRADDRESS_TYPE_NOT_SUPPORTED;

// The refusal of a greeting that offers no acceptable method; made fresh for every refusal.
std::error_code NewMethodNotSupportedError();

struct ClientAuthMessage {
  std::uint8_t Version = 0;
  std::uint8_t NMethods = 0;
  std::array<std::uint8_t, 255> Methods{};  // the first NMethods entries were offered
};

// Reads VER and NMETHODS, then exactly NMETHODS method bytes.
template <typename Stream>
helper::Task<helper::Result<ClientAuthMessage>> NewClientAuthMessage(Stream& conn) {
  ClientAuthMessage msg;
  std::array<std::uint8_t, 2> head{};
  if (auto ec = co_await helper::ReadExactly(conn, head)) co_return std::pair{msg, ec};
  if (head[0] != SOCKET_5_VERSION) co_return std::pair{msg, ERROR_SOCKET_VERSION_SUPPORTED};

  msg.Version = head[0];
  msg.NMethods = head[1];
  auto ec = co_await helper::ReadExactly(conn, std::span(msg.Methods).first(msg.NMethods));
  co_return std::pair{msg, ec};
}

// Writes the selection VER, method in one write.
template <typename Stream>
helper::Task<std::error_code> NewServerAuthMessage(Stream& conn, std::uint8_t method) {
  const std::array<std::uint8_t, 2> selection{SOCKET_5_VERSION, method};
  co_return co_await helper::WriteAll(conn, selection);
}

}  // namespace socket5

template <>
struct std::is_error_code_enum<socket5::Error> : std::true_type {};
