// What a connection's peer has not yet taken, on Linux: the bytes it has not acknowledged.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "helper/relay/reset.hpp"

namespace helper {

std::size_t Untaken(Connection& conn) {
  int queued = 0;
  if (::ioctl(conn.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

}  // namespace helper
