// Blocking sockets for tests: every receive gives up after a timeout, so a fault shows up as a
// failed assertion, never as a hung test.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace test_support {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// How a stream ended: an end of stream, a reset, or not within the time allowed.
enum class StreamEnd { Clean, Reset, None };

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  ~Socket();

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Close();
  // Closes with a reset instead of an orderly end of stream.
  void Reset();

  bool SendAll(std::span<const std::uint8_t> bytes) const;
  bool SendAll(const std::string& text) const;
  // Sends `chunk` again and again, never waiting, until nothing more has been taken for 300 ms
  // (or 10 s have passed): every buffer on the way to a peer that reads nothing is then full.
  void SendUntilNothingIsTaken(std::span<const std::uint8_t> chunk) const;
  // Up to n bytes: fewer when the stream ends or the timeout passes first.
  Bytes Receive(std::size_t n, std::chrono::milliseconds timeout = 10s) const;
  // Everything until the peer ends its stream; fewer bytes and `ended` false on timeout.
  Bytes ReceiveToEnd(bool* ended = nullptr, std::chrono::milliseconds timeout = 10s) const;
  // Everything until the stream ends or fails, and how it ended.
  Bytes ReceiveUntilEnd(StreamEnd* end, std::chrono::milliseconds timeout = 10s) const;
  // True once the peer has acknowledged every byte sent to it; false if it has not within the
  // timeout.
  bool WaitTaken(std::chrono::milliseconds timeout = 10s) const;
  // True when the peer has ended its stream (or reset it) with no further bytes.
  bool SeesEnd(std::chrono::milliseconds timeout = 10s) const;
  // True when nothing arrives and the stream stays open for the whole period.
  bool StaysQuiet(std::chrono::milliseconds period) const;
  void ShutdownWrite() const;
  // One byte sent as urgent data (MSG_OOB).
  bool SendUrgent(std::uint8_t byte) const;
  // The urgent byte, read with MSG_OOB once it has arrived; none within the timeout.
  std::optional<std::uint8_t> ReceiveUrgent(std::chrono::milliseconds timeout = 10s) const;
  // Whether the next byte to read is the one behind the urgent mark.
  bool AtMark() const;
  std::uint16_t LocalPort() const;
  std::uint16_t PeerPort() const;

 private:
  int fd_ = -1;
};

Socket Connect(const std::string& ip, std::uint16_t port);

class Listener {
 public:
  // Listens on port (by default an ephemeral one) of ip (IPv4 or IPv6 literal).
  explicit Listener(const std::string& ip, std::uint16_t port = 0);
  Socket Accept(std::chrono::milliseconds timeout = 10s) const;
  std::uint16_t Port() const { return port_; }

 private:
  Socket socket_;
  std::uint16_t port_ = 0;
};

Bytes RandomBytes(std::size_t n, std::uint32_t seed);

}  // namespace test_support
