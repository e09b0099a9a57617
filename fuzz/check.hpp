// A broken invariant ends the run; libFuzzer then reports it with the input that broke it.
#pragma once

#include <cstdlib>

namespace fuzz {

[[noreturn]] inline void Broken() {
  std::abort();
}

inline void Check(bool holds) {
  if (!holds) Broken();
}

}  // namespace fuzz
