/*
 * Takes "host:port" text apart without copying and turns malformed text into error codes of its
 * own category. SplitHostPort finds the two parts but leaves the port as unchecked text, which
 * ParsePort then converts. The views in a HostPort point into the caller's text, so that text must
 * outlive them.
 */
#include "helper/connect/hostport.hpp"

#include <charconv>
#include <string>

namespace helper {
namespace {

class AddressCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "address"; }

  std::string message(int code) const override {
    switch (static_cast<AddressError>(code)) {
      case AddressError::MissingPort:
        return "missing port in address";
      case AddressError::TooManyColons:
        return "too many colons in address";
      case AddressError::MissingBracket:
        return "missing ']' in address";
      case AddressError::UnexpectedBracket:
        return "unexpected bracket in address";
      case AddressError::InvalidPort:
        return "invalid port";
      case AddressError::ZeroByteInHost:
        return "host name contains a zero byte";
    }
    // Reached for a code outside the enum, such as 0.
    return "address error " + std::to_string(code);
  }
};

Result<HostPort> Fail(AddressError e) {
  return {HostPort{}, e};
}

}  // namespace

std::error_code make_error_code(AddressError e) {
  // Error codes hold a pointer to their category and compare it by address, so there must be one
  // instance that outlives them.
  static const AddressCategory category;
  return {static_cast<int>(e), category};
}

Result<HostPort> SplitHostPort(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail(AddressError::MissingPort);

  std::string_view host;
  std::size_t openFrom = 0;   // no '[' may follow this position
  std::size_t closeFrom = 0;  // no ']' may follow this position
  // Empty text has already failed for want of a colon, so front() has a character to read.
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return Fail(AddressError::MissingBracket);
    if (close + 1 == text.size()) return Fail(AddressError::MissingPort);
    // In "[::1]:80" the bracket is at 4 and the last colon at 5. "[::1]:80:90" has its last colon
    // at 8 and fails as TooManyColons; "[::1]80:1" fails as MissingPort.
    if (close + 1 != colon) {
      return Fail(text[close + 1] == ':' ? AddressError::TooManyColons : AddressError::MissingPort);
    }
    host = text.substr(1, close - 1);
    openFrom = 1;
    closeFrom = close + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return Fail(AddressError::TooManyColons);
  }
  // The port is searched too, so "host:8[0" fails here.
  if (text.find('[', openFrom) != std::string_view::npos ||
      text.find(']', closeFrom) != std::string_view::npos) {
    return Fail(AddressError::UnexpectedBracket);
  }
  return {HostPort{host, text.substr(colon + 1)}, {}};
}

Result<std::uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requiring the parse to end at the text's end rejects "80x"; 65536 fits unsigned and needs the
  // range check.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > 65535) {
    return {0, AddressError::InvalidPort};
  }
  return {static_cast<std::uint16_t>(value), {}};
}

}  // namespace helper
