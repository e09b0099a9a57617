// The numeric vocabulary of SOCKS version 5 (RFC 1928) under the names the protocol code uses.
#pragma once

#include <cstdint>

namespace socket5 {

// An int constant that fits a byte can stand in a braced byte array without a narrowing error.
inline constexpr int SOCKET_5_VERSION = 5;
inline constexpr int Method_NO_AUTH = 0;
inline constexpr int Method_GSS_API = 1;
inline constexpr int Method_PASS_WORD = 2;
inline constexpr int Method_NO_ACCEPT_TABLE = 255;
inline constexpr int ReservedFild = 0;
inline constexpr int IPV4_LENGHT = 4;
inline constexpr int IPV6_LENGHT = 16;
inline constexpr int PORT_LENGHT = 2;

// All three pass the header check, but only CmdConnect is carried out; the others get
// ReplyCommandNotSupported.
inline constexpr std::uint8_t CmdConnect = 1;
inline constexpr std::uint8_t CmdBind = 2;
inline constexpr std::uint8_t CmdUDP = 3;

// Requests may carry TypeIPV4 or TypeDoMain; TypeIPV6 serves replies, when the outbound connection
// is bound to an IPv6 address.
inline constexpr std::uint8_t TypeIPV4 = 1;
inline constexpr std::uint8_t TypeDoMain = 3;
inline constexpr std::uint8_t TypeIPV6 = 4;

inline constexpr std::uint8_t ReplySuccess = 0;
inline constexpr std::uint8_t ReplyServerFailure = 1;
inline constexpr std::uint8_t ReplyConnectionNotAllowed = 2;
inline constexpr std::uint8_t ReplyNetworkUnreachable = 3;
inline constexpr std::uint8_t ReplyHostUnreachable = 4;
// Answers a failed dial whatever its cause, so the client cannot tell one cause from another.
inline constexpr std::uint8_t ReplyConnectionRefused = 5;
inline constexpr std::uint8_t ReplyTTLExpired = 6;
inline constexpr std::uint8_t ReplyCommandNotSupported = 7;
inline constexpr std::uint8_t ReplyAddressTypeNotSupported = 8;

}  // namespace socket5
