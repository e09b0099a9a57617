/*
 * Builds the client's SOCKS5 messages and reads the answers in fixed steps, so no byte behind a
 * reply is consumed. Negotiated has to come before any request on a socket.
 */
#include "tests/support/socks.hpp"

#include <arpa/inet.h>

namespace test_support {
namespace {

void AppendPort(Bytes& b, std::uint16_t port) {
  // Network byte order: 1080 (0x0438) becomes 04 38.
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port & 0xff));
}

}  // namespace

Bytes IPv4Request(std::uint8_t command, const std::string& ip, std::uint16_t port) {
  // The four trailing zeros reserve the address bytes that inet_pton fills in at offset 4.
  Bytes b{0x05, command, 0x00, 0x01, 0, 0, 0, 0};
  ::inet_pton(AF_INET, ip.c_str(), b.data() + 4);
  AppendPort(b, port);
  return b;
}

Bytes NameRequest(std::uint8_t command, const std::string& name, std::uint16_t port) {
  // The length travels in one byte, so it can describe at most 255 characters.
  Bytes b{0x05, command, 0x00, 0x03, static_cast<std::uint8_t>(name.size())};
  b.reserve(b.size() + name.size() + 2);
  for (char c : name) b.push_back(static_cast<std::uint8_t>(c));
  AppendPort(b, port);
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes ReceiveReply(const Socket& s) {
  Bytes reply = s.Receive(4);
  if (reply.size() < 4) return reply;
  // Address type 4 (IPv6) leaves 18 bytes to read, anything else 6, for 22 or 10 in total.
  const std::size_t rest = (reply[3] == 0x04 ? 16 : 4) + 2;
  const Bytes tail = s.Receive(rest);
  reply.insert(reply.end(), tail.begin(), tail.end());
  return reply;
}

std::uint16_t ReplyPort(const Bytes& reply) {
  if (reply.size() < 2) return 0;
  return static_cast<std::uint16_t>(reply[reply.size() - 2] << 8 | reply.back());
}

Socket Negotiated(std::uint16_t proxyPort) {
  Socket s = Connect("127.0.0.1", proxyPort);
  if (!s || !s.SendAll(kGreeting)) return Socket{};
  if (s.Receive(2, 30s) != kAccepted) return Socket{};
  return s;
}

int ConnectThrough(const Socket& s, std::uint16_t port) {
  if (!s.SendAll(IPv4Request(1, "127.0.0.1", port))) return -1;
  const Bytes reply = ReceiveReply(s);
  // A refusal is returned as its own code, so only 0 means connected.
  return reply.size() >= 10 ? reply[1] : -1;
}

}  // namespace test_support
