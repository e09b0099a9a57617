// How a fuzzer's bytes become a peer's stream. The input's first byte k (taken modulo 17) and the
// k bytes after it are chunk lengths (each byte + 1); the rest is what the peer sends. The stream
// returns each read at most up to the end of the current chunk, so the readers meet short reads
// wherever the fuzzer puts them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/check.hpp"
#include "tests/support/memory_stream.hpp"

namespace fuzz {

struct FuzzInput {
  std::vector<std::uint8_t> payload;
  std::vector<std::size_t> splits;  // offsets into payload where a read must stop
};

inline FuzzInput SplitInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input;
  std::span<const std::uint8_t> bytes(data, size);
  if (bytes.empty()) return input;
  const std::size_t count = std::min<std::size_t>(bytes[0] % 17, bytes.size() - 1);
  std::size_t offset = 0;
  for (std::size_t i = 1; i <= count; ++i) input.splits.push_back(offset += bytes[i] + 1u);
  const auto payload = bytes.subspan(count + 1);
  input.payload.assign(payload.begin(), payload.end());
  return input;
}

using test_support::MemoryStream;
using test_support::RunToEnd;  // an exception escaping the data path aborts the run

// Runs a reader (`read` starts it on the stream) over the input to its end, then checks its result
// against the bytes sent; a reader never writes.
template <typename Read, typename CheckResult>
int RunReader(const std::uint8_t* data, std::size_t size, Read read, CheckResult check) {
  const FuzzInput input = SplitInput(data, size);
  asio::io_context context;
  MemoryStream stream(context.get_executor(), input.payload, input.splits);
  const auto [msg, ec] = RunToEnd(context, read(stream));
  check(input.payload, msg, ec, stream.Consumed());
  Check(stream.Written().empty());
  return 0;
}

}  // namespace fuzz
