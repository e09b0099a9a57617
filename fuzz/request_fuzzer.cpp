// The request reader over a stream that delivers the input in fuzzer-chosen pieces. Its verdict
// is compared with an independent reading of the same bytes: the header faults in the order
// that decides the error, the address and port of a whole request, and exactly the request's
// bytes consumed, so whatever follows stays for the relay.
#include <cstdio>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "socket5/request.hpp"

namespace {

using socket5::ClientRequestMessage;

// The error a header earns, checked in the order the protocol code must use.
std::error_code HeaderVerdict(std::span<const std::uint8_t> h) {
  if (h[0] != socket5::SOCKET_5_VERSION) return socket5::ERROR_SOCKET_VERSION_SUPPORTED;
  if (h[1] < socket5::CmdConnect || h[1] > socket5::CmdUDP) {
    return socket5::ERROR_COMMAND_NOT_SUPPORTED;
  }
  if (h[2] != 0) return socket5::ERROR_SOCKET_VERSION_SUPPORTED;
  if (h[3] != socket5::TypeIPV4 && h[3] != socket5::TypeDoMain) {
    return socket5::ERRADDRESS_TYPE_NOT_SUPPORTED;
  }
  return {};
}

std::string Dotted(std::span<const std::uint8_t> ip) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  return text;
}

void CheckShort(std::span<const std::uint8_t> sent, const std::error_code& ec,
                std::size_t consumed) {
  fuzz::Check(ec == asio::error::eof);
  fuzz::Check(consumed == sent.size());
}

void CheckRequest(std::span<const std::uint8_t> sent, const ClientRequestMessage& msg,
                  const std::error_code& ec, std::size_t consumed) {
  if (sent.size() < 4) return CheckShort(sent, ec, consumed);
  if (const auto verdict = HeaderVerdict(sent.first(4))) {
    fuzz::Check(ec == verdict);
    fuzz::Check(consumed == 4);
    return;
  }
  std::size_t addressEnd = 8;
  std::string address;
  if (sent[3] == socket5::TypeDoMain) {
    if (sent.size() < 5) return CheckShort(sent, ec, consumed);
    addressEnd = 5u + sent[4];
    if (sent.size() >= addressEnd) address.assign(sent.begin() + 5, sent.begin() + addressEnd);
  } else if (sent.size() >= addressEnd) {
    address = Dotted(sent.subspan(4, 4));
  }
  const std::size_t length = addressEnd + 2;
  if (sent.size() < length) return CheckShort(sent, ec, consumed);

  fuzz::Check(!ec);
  fuzz::Check(consumed == length);
  fuzz::Check(msg.CMD == sent[1]);
  fuzz::Check(msg.AddressType == sent[3]);
  fuzz::Check(msg.Address == address);
  fuzz::Check(msg.Port == (sent[addressEnd] << 8 | sent[addressEnd + 1]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::RunReader(
      data, size, [](fuzz::MemoryStream& s) { return socket5::NewClientRequestMessage(s); },
      CheckRequest);
}
