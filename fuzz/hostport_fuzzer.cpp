// Splitting "host:port" text and reading the port, as the request stage does with the text it
// builds from a request. A split never invents or drops a byte (host and port put back together
// give the text), and a destination built from a request's name and port comes back as exactly
// that name and port or is refused: never a different host or port.
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "helper/connect/hostport.hpp"

namespace {

bool Has(std::string_view text, std::string_view any) {
  return text.find_first_of(any) != std::string_view::npos;
}

bool Within(std::string_view part, std::string_view text) {
  return part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size();
}

void CheckSplit(std::string_view text) {
  const auto [hostPort, ec] = helper::SplitHostPort(text);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) fuzz::Check(static_cast<bool>(ec));
  // One colon and no brackets: the plain form, which always splits.
  if (colon != std::string_view::npos && colon == text.rfind(':') && !Has(text, "[]")) {
    fuzz::Check(!ec);
  }
  if (ec) return;

  const auto [host, port] = hostPort;
  fuzz::Check(Within(host, text) && Within(port, text));
  fuzz::Check(!Has(port, ":") && !Has(host, "[]"));
  const bool bracketed = text.front() == '[';
  if (!bracketed) fuzz::Check(!Has(host, ":"));
  const std::string rejoined = bracketed ? "[" + std::string(host) + "]:" + std::string(port)
                                         : std::string(host) + ":" + std::string(port);
  fuzz::Check(rejoined == text);
}

bool AllDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void CheckPort(std::string_view text) {
  const auto [port, ec] = helper::ParsePort(text);
  unsigned long value = 0;
  bool fits = !text.empty() && AllDigits(text);
  for (char c : text) {
    if (!fits) break;
    value = value * 10 + static_cast<unsigned>(c - '0');
    fits = value <= 65535;
  }
  fuzz::Check(fits == !ec);
  if (fits) fuzz::Check(port == value);
}

// The destination text of a request for `name` and `port`, read back.
void CheckDestination(std::string_view name, std::uint16_t port) {
  const std::string text = std::string(name) + ":" + std::to_string(port);
  const auto [hostPort, ec] = helper::SplitHostPort(text);
  if (!Has(name, ":[]")) fuzz::Check(!ec);
  if (ec) return;
  const std::string host(hostPort.Host);
  fuzz::Check(host == name || "[" + host + "]" == name);
  const auto [parsed, portError] = helper::ParsePort(hostPort.Port);
  fuzz::Check(!portError && parsed == port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckSplit(text);
  CheckPort(text);
  if (size >= 2)
    CheckDestination(text.substr(2), static_cast<std::uint16_t>(data[0] << 8 | data[1]));
  return 0;
}
