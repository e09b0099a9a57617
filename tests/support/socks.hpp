// The client side of the proxy's protocol, as bytes, for tests.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/net.hpp"

namespace test_support {

inline const Bytes kGreeting{0x05, 0x01, 0x00};
inline const Bytes kAccepted{0x05, 0x00};
inline const Bytes kCommandNotSupported{0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
inline const Bytes kConnectFailed{0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

Bytes IPv4Request(std::uint8_t command, const std::string& ip, std::uint16_t port);
Bytes NameRequest(std::uint8_t command, const std::string& name, std::uint16_t port);

Bytes Concat(std::initializer_list<Bytes> parts);

// The proxy's reply to a request: the 4-byte head, then 4 or 16 address bytes and the port, or
// the whole failure reply.
Bytes ReceiveReply(const Socket& s);

std::uint16_t ReplyPort(const Bytes& reply);

// Connected to the proxy on 127.0.0.1 and negotiated, ready for a request; empty on failure.
Socket Negotiated(std::uint16_t proxyPort);
// CONNECTs a negotiated client to 127.0.0.1:port; the reply code, or -1 when none came.
int ConnectThrough(const Socket& s, std::uint16_t port);

}  // namespace test_support
