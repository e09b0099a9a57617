// What the fault tests need beyond the shared test support: the server's descriptors and memory
// as the kernel counts them, destinations that send or echo a known amount, and proxied sessions.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net.hpp"
#include "tests/support/socks.hpp"

namespace faults {

using test_support::Bytes;
using test_support::Socket;
using namespace std::chrono_literals;

struct Descriptors {
  int sockets = 0;
  int pipes = 0;
  int total = 0;
};
Descriptors CountDescriptors(pid_t pid);
long ResidentKiB(pid_t pid);

// How many times `needle` occurs in `text`.
int Occurrences(const std::string& text, const std::string& needle);

// Raises this process's open-file soft limit to its hard limit.
void RaiseFileLimit();

// A destination on 127.0.0.1 that serves every connection on a thread of its own: it sends
// `payload`, then echoes `echo` bytes, then closes, unless holding is on, in which case it keeps
// the connection open until Release().
class Destination {
 public:
  Destination(Bytes payload, std::size_t echo, bool hold = false);
  ~Destination();
  std::uint16_t Port() const { return listener_.Port(); }
  void Release();
  int Accepted() const { return accepted_; }

 private:
  void AcceptLoop();
  void Serve(Socket s);

  test_support::Listener listener_{"127.0.0.1"};
  const Bytes payload_;
  const std::size_t echo_;
  std::atomic<bool> hold_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<Socket> held_;
  std::vector<std::thread> sessions_;
  std::thread acceptor_;
};

// Connects to the proxy on 127.0.0.1 and negotiates; empty on failure.
Socket Negotiated(std::uint16_t proxyPort);
// CONNECTs a negotiated client to 127.0.0.1:port; the reply code, or -1 when none came.
int ConnectThrough(const Socket& s, std::uint16_t port);
// For a client that sent its greeting and request at once: the selection, then the reply code
// (-1 when either did not come).
int ConnectThroughReplyOnly(const Socket& s);

}  // namespace faults
