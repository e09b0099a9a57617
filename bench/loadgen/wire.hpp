// What a client asks of a destination server, sent as the first bytes through the relay.
#pragma once

#include <cstdint>

namespace loadgen {

enum class Job : std::uint64_t {
  Upload = 1,    // receive `count` bytes, check them, answer with the count checked
  Download = 2,  // send `count` bytes, then close
  Echo = 3,      // send back each byte of `count`, then close
  Hold = 4,      // send back every byte until a 'q' arrives, then close
};

struct Header {
  Job job;
  std::uint64_t count;
  std::uint64_t seed;
};
static_assert(sizeof(Header) == 24);

// The answer of an upload whose bytes did not match.
constexpr std::uint64_t kUploadMismatch = ~std::uint64_t{0};
constexpr std::uint8_t kHoldQuit = 'q';

}  // namespace loadgen
