// Splitting "host:port" text back into its parts, and the errors of malformed address text.
#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

#include "helper/runtime/io.hpp"

namespace helper {

enum class AddressError {
  MissingPort = 1,
  TooManyColons,
  MissingBracket,
  UnexpectedBracket,
  InvalidPort,
  ZeroByteInHost,
};

std::error_code make_error_code(AddressError e);

struct HostPort {
  std::string_view Host;  // without the square brackets; empty means the local machine
  std::string_view Port;
};

// The port follows the last colon. A host that contains a colon must be enclosed in square
// brackets ("[::1]:80"); brackets anywhere else make the text malformed.
Result<HostPort> SplitHostPort(std::string_view text);

// A decimal port number, 0 to 65535.
Result<std::uint16_t> ParsePort(std::string_view text);

}  // namespace helper

template <>
struct std::is_error_code_enum<helper::AddressError> : std::true_type {};
