// What the kernel shows of another process of the test's own: its open descriptors, and its
// sockets themselves, duplicated into the test (pidfd_getfd, which needs the right to trace it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/net.hpp"

namespace test_support {

struct Descriptors {
  int sockets = 0;
  int pipes = 0;
  int total = 0;
};
Descriptors CountDescriptors(pid_t pid);

// Its resident memory; -1 when it cannot be read.
long ResidentKiB(pid_t pid);

// The CPU time it has used so far, in user and kernel mode together; -1 ms when it cannot be read.
std::chrono::milliseconds CpuTime(pid_t pid);

// Until the process holds exactly `sockets` sockets, for at most `timeout`: what it holds then.
Descriptors SettleToSockets(pid_t pid, int sockets, std::chrono::milliseconds timeout = 5s);

// A TCP socket of the process: a duplicate that shares its options, and its two ports.
struct ProcessSocket {
  Socket duplicate;
  std::uint16_t localPort = 0;
  std::uint16_t peerPort = 0;  // 0 for a listener
};

// Every TCP socket the process holds; empty with `why` set when they cannot be had.
std::vector<ProcessSocket> SocketsOf(pid_t pid, std::string* why = nullptr);

// An IPv4 TCP connection of this network as the kernel lists it (/proc/net/tcp), whoever holds it;
// local port 0 matches any.
struct TcpEntry {
  int state = 0;  // 1 established, 4 and 5 fin-wait, 6 time-wait, 8 close-wait ...
  unsigned long sendQueue = 0;
  int timerKind = 0;  // 2 is keep-alive
  double timerSeconds = 0;
};
std::optional<TcpEntry> FindTcp(std::uint16_t localPort, std::uint16_t remotePort);

// An integer socket option; -1 when it cannot be read.
int IntOption(const Socket& s, int level, int name);

}  // namespace test_support
