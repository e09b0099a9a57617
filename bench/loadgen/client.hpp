// The client side: blocking sockets with timeouts, so that no wait can outlast its bound.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "loadgen/wire.hpp"

namespace loadgen {

// How a client reaches a destination: through a SOCKS5 proxy, or straight (the baseline).
struct Route {
  std::optional<sockaddr_in> Proxy;
};

// An open connection; closes on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  ~Socket();
  int Fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

sockaddr_in Loopback(std::uint16_t port, std::uint8_t lastByte = 1);

// Connects (from `source` when given, port chosen by the system) to the destination on
// 127.0.0.1:port, through the proxy of `route` when it has one. On failure returns no socket and
// sets `error`.
Socket Open(const Route& route, std::uint16_t port, int timeoutMs, std::string& error,
            const sockaddr_in* source = nullptr);

// Tells the destination what to do.
bool SendHeader(const Socket& s, const Header& header);

// Whole reads and writes; false on error, timeout or early end of stream.
bool ReadFull(int fd, void* data, std::size_t n);
bool WriteFull(int fd, const void* data, std::size_t n);

// True when the peer ends the stream with nothing more to read.
bool ReadsEnd(int fd);

}  // namespace loadgen
