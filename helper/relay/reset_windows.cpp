// What a connection's peer has not yet taken, on Windows: not told (see reset.hpp).
#include "helper/relay/reset.hpp"

namespace helper {

std::size_t Untaken(Connection&) {
  return 0;
}

}  // namespace helper
