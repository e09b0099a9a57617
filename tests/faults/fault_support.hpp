// What the fault tests need beyond the shared test support: destinations that send or echo a
// known amount, the open-file limit, and counts of log lines.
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
#include "tests/support/process_view.hpp"
#include "tests/support/socks.hpp"

namespace faults {

using test_support::Bytes;
using test_support::ConnectThrough;
using test_support::CountDescriptors;
using test_support::Descriptors;
using test_support::Negotiated;
using test_support::ResidentKiB;
using test_support::Socket;
using namespace std::chrono_literals;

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

}  // namespace faults
