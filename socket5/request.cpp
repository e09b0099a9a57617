/*
 * Checks the four header bytes of a request and renders IPv4 addresses as text, without touching
 * the connection.
 */
#include "socket5/request.hpp"

namespace socket5 {

std::error_code CheckRequestHeader(std::span<const std::uint8_t, 4> header) {
  const auto [version, command, reserved, addressType] =
      std::array{header[0], header[1], header[2], header[3]};
  if (version != SOCKET_5_VERSION) return ERROR_SOCKET_VERSION_SUPPORTED;
  // CmdBind and CmdUDP pass, so that the caller can answer them with a reply; an error from here
  // closes the connection without one.
  if (command != CmdConnect && command != CmdBind && command != CmdUDP) {
    return ERROR_COMMAND_NOT_SUPPORTED;
  }
  if (reserved != ReservedFild) return ERROR_SOCKET_VERSION_SUPPORTED;
  if (addressType != TypeIPV4 && addressType != TypeDoMain) return ERRADDRESS_TYPE_NOT_SUPPORTED;
  return {};
}

std::string DottedIPv4(std::span<const std::uint8_t, IPV4_LENGHT> bytes) {
  std::string text;
  for (auto byte : bytes) {
    if (!text.empty()) text += '.';
    text += std::to_string(byte);
  }
  return text;
}

}  // namespace socket5
