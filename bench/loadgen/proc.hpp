// What the proxy costs, read from /proc for its process and every descendant (some proxies fork).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace loadgen {

struct ProcessCost {
  double CpuSeconds = 0;  // user + system, all threads
  std::uint64_t Rss = 0;  // resident bytes
  std::uint64_t Descriptors = 0;
  bool Found = false;
};

ProcessCost ReadCost(pid_t root);

// The process and its descendants, the process first.
std::vector<pid_t> ProcessTree(pid_t root);

}  // namespace loadgen
