/*
 * Takes over name lookups by covering the system's resolver files with temporary ones and by
 * listening for DNS queries on loopback. The covering happens in a private mount namespace, which
 * threads and children started afterwards inherit, but threads already running do not. The name
 * server is independent of it: its own thread stores the query names under a mutex, and other
 * threads read them as a copy.
 */
#include "tests/support/private_resolver.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace test_support {
namespace {

// Bind-mounts a file with `content` over `target`; empty on success, else why not.
std::string Overlay(const std::string& target, const std::string& content) {
  char path[] = "/tmp/test-overlay-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "mkstemp: " + std::string(std::strerror(errno));
  const bool written =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  const bool mounted = written && ::mount(path, target.c_str(), nullptr, MS_BIND, nullptr) == 0;
  // The reason is built before the unlink below can change errno. Removing the path is fine after
  // mounting, because the mount keeps the file itself alive.
  const std::string why = mounted ? "" : "bind mount over " + target + ": " + std::strerror(errno);
  ::unlink(path);
  return why;
}

// The name asked for in a query: labels from byte 12 on, each after its length.
std::string QueryName(const std::uint8_t* packet, std::size_t size) {
  std::string name;
  for (std::size_t at = 12; at < size && packet[at] != 0;) {
    const std::size_t length = packet[at++];
    if (at + length > size) break;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(packet + at), length);
    at += length;
  }
  return name;
}

}  // namespace

std::string UsePrivateResolver(const std::string& hosts, int timeoutSeconds) {
  if (::unshare(CLONE_NEWNS) != 0) {
    return "unshare(CLONE_NEWNS): " + std::string(std::strerror(errno));
  }
  // Mounts are often shared between namespaces; without this step the overlays could spread to the
  // rest of the system.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "making mounts private: " + std::string(std::strerror(errno));
  }
  const std::string resolver =
      "nameserver 127.0.0.1\noptions timeout:" + std::to_string(timeoutSeconds) + " attempts:1\n";
  for (const auto& [file, content] : std::vector<std::pair<std::string, std::string>>{
           {"/etc/resolv.conf", resolver},
           {"/etc/hosts", hosts},
           {"/etc/nsswitch.conf", "hosts: files dns\n"}}) {
    // Stops at the first failure and leaves the earlier overlays mounted.
    if (auto why = Overlay(file, content); !why.empty()) return why;
  }
  return "";
}

SilentNameServer::SilentNameServer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // Without the port no thread starts, and the destructor's joinable check covers that case.
  if (bound_) reader_ = std::thread([this] { Read(); });
}

SilentNameServer::~SilentNameServer() {
  // The thread must be finished before the descriptor is closed, or it could poll a number that is
  // closed or reused.
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

std::vector<std::string> SilentNameServer::Queried() const {
  std::lock_guard lock(mutex_);
  return queried_;
}

void SilentNameServer::Read() {
  std::uint8_t packet[1500];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ even when no query comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd_, packet, sizeof packet, 0);
    if (n <= 0) continue;
    std::lock_guard lock(mutex_);
    queried_.push_back(QueryName(packet, static_cast<std::size_t>(n)));
  }
}

}  // namespace test_support
