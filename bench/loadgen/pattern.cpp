/*
 * Fills one shared table from a fixed xorshift seed, so separate processes agree on the bytes, and
 * compares received data against it piece by piece.
 */
#include "loadgen/pattern.hpp"

#include <algorithm>
#include <cstring>

namespace loadgen {

Pattern::Pattern() : table_(new std::uint8_t[2 * kPeriod]) {
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (std::size_t i = 0; i < kPeriod; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    table_[i] = static_cast<std::uint8_t>(x >> 24);
  }
  // The second copy lets a read from the last start, kPeriod - 1, run kPeriod bytes without
  // wrapping.
  std::memcpy(table_ + kPeriod, table_, kPeriod);
}

const Pattern& Pattern::Get() {
  static const Pattern pattern;
  return pattern;
}

bool Pattern::Matches(std::uint64_t seed, std::uint64_t offset, const std::uint8_t* data,
                      std::size_t n) const {
  while (n > 0) {
    const std::size_t piece = std::min(n, kPeriod);
    if (std::memcmp(At(seed, offset), data, piece) != 0) return false;
    data += piece;
    offset += piece;
    n -= piece;
  }
  return true;
}

}  // namespace loadgen
