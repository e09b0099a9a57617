// The destination servers, run in a child process of their own so that the client side and the
// server side each have the whole open-file limit.
#pragma once

#include <cstdint>
#include <vector>

#include <sys/types.h>

namespace loadgen {

struct Destinations {
  pid_t Pid = -1;
  std::vector<std::uint16_t> Ports;  // on 127.0.0.1
};

// Binds `ports` listeners on 127.0.0.1 and forks the process that serves them on `threads`
// threads. The child dies with its parent. Returns Pid -1 on failure (the reason is printed).
Destinations StartDestinations(unsigned ports, unsigned threads);

void StopDestinations(const Destinations& destinations);

}  // namespace loadgen
