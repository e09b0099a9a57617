#include "tests/support/private_network.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace test_support {
namespace {

std::string BringLoopbackUp() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
  const int error = errno;
  ::close(s);
  return ok ? "" : std::string("cannot bring lo up: ") + std::strerror(error);
}

}  // namespace

std::string EnterPrivateNetwork() {
  // As root a network namespace is enough; elsewhere a user namespace makes it possible.
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return std::string("cannot make a network namespace: ") + std::strerror(errno);
  }
  return BringLoopbackUp();
}

std::string MakeBlackHoles() {
  // Without address resolution on the near end, packets go out at once and nobody answers.
  return RunEach({
      "ip link add proxy-hole type veth peer name proxy-void",
      "ip link set proxy-hole arp off up",
      "ip link set proxy-void up",
      "ip addr add 198.18.0.1/24 dev proxy-hole",
      "ip -6 addr add fd00::1/64 dev proxy-hole nodad",
  });
}

std::string RunEach(std::initializer_list<const char*> commands) {
  for (const char* command : commands) {
    const std::string quiet = std::string(command) + " 2>/dev/null";
    if (std::system(quiet.c_str()) != 0) return std::string("failed: ") + command;
  }
  return "";
}

}  // namespace test_support
