// The greeting reader over a stream that delivers the input in fuzzer-chosen pieces. A record is
// built exactly when the input starts with a whole version 5 greeting, it holds that greeting's
// bytes, and the reader takes the greeting's bytes and none beyond.
#include <algorithm>

#include "fuzz/fuzz_input.hpp"
#include "socket5/auth.hpp"

namespace {

void CheckGreeting(std::span<const std::uint8_t> sent, const socket5::ClientAuthMessage& msg,
                   const std::error_code& ec, std::size_t consumed) {
  if (sent.size() < 2) {
    fuzz::Check(ec == asio::error::eof);
    fuzz::Check(consumed == sent.size());
    return;
  }
  if (sent[0] != socket5::SOCKET_5_VERSION) {
    fuzz::Check(ec == socket5::ERROR_SOCKET_VERSION_SUPPORTED);
    fuzz::Check(consumed == 2);
    return;
  }
  const std::size_t length = 2u + sent[1];
  if (sent.size() < length) {
    fuzz::Check(ec == asio::error::eof);
    fuzz::Check(consumed == sent.size());
    return;
  }
  fuzz::Check(!ec);
  fuzz::Check(consumed == length);
  fuzz::Check(msg.Version == socket5::SOCKET_5_VERSION);
  fuzz::Check(msg.NMethods == sent[1]);
  fuzz::Check(std::equal(sent.begin() + 2, sent.begin() + length, msg.Methods.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::RunReader(
      data, size, [](fuzz::MemoryStream& s) { return socket5::NewClientAuthMessage(s); },
      CheckGreeting);
}
