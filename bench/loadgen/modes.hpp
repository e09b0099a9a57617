// The measurements. Each checks every byte it moves and fails on the first protocol or data error;
// each loop is bounded in count and in time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "loadgen/client.hpp"

namespace loadgen {

struct Options {
  loadgen::Route Route;
  pid_t ProxyPid = 0;       // 0: the proxy's cost is not read
  bool CountCalls = false;  // churn and ping-pong: the proxy's system calls, by perf
  std::vector<std::uint16_t> Ports;
  unsigned Streams = 1;
  std::uint64_t Bytes = 256 << 20;  // per stream
  double Seconds = 2;               // churn and ping-pong
  unsigned Workers = 64;
  unsigned Sources = 16;  // client addresses 127.0.0.10 and up
  unsigned Rounds = 5000;
  unsigned Connections = 1000;
  bool UntilFull = false;    // idle: refusals past the proxy's limit are expected
  double HoldSeconds = 0.2;  // idle: how long the connections stay open before the proxy is read
  int TimeoutMs = 10000;
};

// A result line: ok, or the first error; figures as JSON fields.
struct Outcome {
  bool Ok = true;
  std::string Error;
  std::string Fields;
};

Outcome Throughput(const Options& options, Job direction);
Outcome Churn(const Options& options);
Outcome PingPong(const Options& options);
Outcome Idle(const Options& options);

}  // namespace loadgen
