/*
 * Reads another process's state from /proc and borrows its sockets through a pidfd. Descriptors
 * are recognised by what their links in /proc point to; SocketsOf goes on to duplicate the sockets
 * among them and keeps the TCP ones. FindTcp searches the kernel's connection table instead, so it
 * also finds connections that no process holds any more. Each result is a snapshot of a process
 * that keeps running, which is why SettleToSockets counts repeatedly.
 */
#include "tests/support/process_view.hpp"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace test_support {
namespace {

// By number: Debian 12's <sys/pidfd.h> declares these without C linkage.
int PidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int PidfdGetfd(int process, int number) {
  return static_cast<int>(::syscall(SYS_pidfd_getfd, process, number, 0));
}

// Link targets look like "socket:[4711]", so the kind is compared with their start. A directory
// that cannot be read gives an empty list, and a descriptor closed meanwhile has an empty target
// that does not match.
std::vector<int> DescriptorNumbers(pid_t pid, const std::string& kind) {
  std::vector<int> numbers;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.rfind(kind, 0) == 0) numbers.push_back(std::stoi(entry.path().filename()));
  }
  return numbers;
}

}  // namespace

// A process that is gone or may not be inspected gives zeros, the same as one with nothing open.
Descriptors CountDescriptors(pid_t pid) {
  Descriptors d;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    ++d.total;
    if (target.rfind("socket:", 0) == 0) ++d.sockets;
    if (target.rfind("pipe:", 0) == 0) ++d.pipes;
  }
  return d;
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // From "VmRSS:    5120 kB" the text after the sixth character is parsed: stol skips the blanks
    // and stops at the unit, giving 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::chrono::milliseconds CpuTime(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold spaces; the fields after it are numbered from 3.
  const auto nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return std::chrono::milliseconds(-1);
  std::istringstream fields(stat.substr(nameEnd + 1));
  std::string field;
  // Skips fields 3 to 13, so that the next two read are 14 and 15, the user and kernel ticks.
  for (int number = 3; number < 14 && fields >> field; ++number) {
  }
  unsigned long user = 0, kernel = 0;
  if (!(fields >> user >> kernel)) return std::chrono::milliseconds(-1);
  const auto ticksPerSecond = static_cast<unsigned long>(::sysconf(_SC_CLK_TCK));
  // Multiplying first keeps the fractions of a second: 150 + 53 ticks at 100 per second give 2030
  // ms, not 2000.
  return std::chrono::milliseconds((user + kernel) * 1000 / ticksPerSecond);
}

// More sockets than asked for are waited out as well as fewer. On timeout the last count is
// returned, so the caller still has to compare it.
Descriptors SettleToSockets(pid_t pid, int sockets, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Descriptors now = CountDescriptors(pid);
  while (now.sockets != sockets && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    now = CountDescriptors(pid);
  }
  return now;
}

// The duplicates keep their connections open: while the caller holds one, a close by the process
// itself does not end that connection.
std::vector<ProcessSocket> SocketsOf(pid_t pid, std::string* why) {
  std::vector<ProcessSocket> sockets;
  const int process = PidfdOpen(pid);
  if (process < 0) {
    if (why) *why = std::string("pidfd_open: ") + std::strerror(errno);
    return sockets;
  }
  for (int number : DescriptorNumbers(pid, "socket:")) {
    Socket s(PidfdGetfd(process, number));
    // One failure, such as a descriptor closed since it was listed, empties the whole result, so
    // callers never get a partial list.
    if (!s) {
      if (why) *why = std::string("pidfd_getfd: ") + std::strerror(errno);
      sockets.clear();
      break;
    }
    const int domain = IntOption(s, SOL_SOCKET, SO_DOMAIN);
    // Other sockets, such as Unix or UDP ones, are skipped, and leaving the round closes their
    // duplicate.
    if (IntOption(s, SOL_SOCKET, SO_TYPE) != SOCK_STREAM ||
        (domain != AF_INET && domain != AF_INET6)) {
      continue;
    }
    // The ports are read before the socket is moved into the list, since a moved-from one has no
    // descriptor to ask.
    const std::uint16_t local = s.LocalPort(), peer = s.PeerPort();
    sockets.push_back({std::move(s), local, peer});
  }
  ::close(process);
  return sockets;
}

std::optional<TcpEntry> FindTcp(std::uint16_t localPort, std::uint16_t remotePort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    unsigned local, remote, state, kind;
    unsigned long queue, ticks;
    // Ports are in hexadecimal: "0100007F:1F90" has its address skipped and gives port 8080.
    // Skipped fields do not count towards the six, and a row of another shape is passed over.
    if (std::sscanf(line.c_str(), " %*u: %*8X:%4X %*8X:%4X %2X %lX:%*X %X:%lX", &local, &remote,
                    &state, &queue, &kind, &ticks) != 6) {
      continue;
    }
    if ((localPort == 0 || local == localPort) && remote == remotePort) {
      // The first matching row wins. The timer is in clock ticks, so FA, or 250, at 100 per second
      // is 2.5 seconds.
      return TcpEntry{static_cast<int>(state), queue, static_cast<int>(kind),
                      static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK))};
    }
  }
  return std::nullopt;
}

int IntOption(const Socket& s, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  // SocketsOf relies on the -1: it equals no socket type, so a socket that cannot be queried is
  // left out.
  if (::getsockopt(s.fd(), level, name, &value, &length) != 0) return -1;
  return value;
}

}  // namespace test_support
