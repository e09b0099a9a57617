// The bytes every stream carries: a fixed pseudo-random table read from a per-stream start, so a
// lost, repeated, reordered or foreign byte shows up as a mismatch wherever it lands.
#pragma once

#include <cstddef>
#include <cstdint>

namespace loadgen {

class Pattern {
 public:
  // Odd, so that no power-of-two chunk size lines up with it.
  static constexpr std::size_t kPeriod = (std::size_t{1} << 20) + 7;

  static const Pattern& Get();

  // The stream's bytes from `offset` on; at least kPeriod of them are contiguous.
  const std::uint8_t* At(std::uint64_t seed, std::uint64_t offset) const {
    return table_ + (seed + offset) % kPeriod;
  }

  // Whether data[0..n) are the stream's bytes at offset.
  bool Matches(std::uint64_t seed, std::uint64_t offset, const std::uint8_t* data,
               std::size_t n) const;

 private:
  Pattern();
  std::uint8_t* table_;
};

}  // namespace loadgen
