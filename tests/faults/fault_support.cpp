#include "tests/faults/fault_support.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace faults {

Descriptors CountDescriptors(pid_t pid) {
  Descriptors d;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::error_code ec;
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
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int Occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

void RaiseFileLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

Destination::Destination(Bytes payload, std::size_t echo, bool hold)
    : payload_(std::move(payload)), echo_(echo), hold_(hold), acceptor_([this] { AcceptLoop(); }) {}

Destination::~Destination() {
  stop_ = true;
  acceptor_.join();
  Release();
  for (auto& t : sessions_) t.join();
}

void Destination::Release() {
  std::lock_guard lock(mutex_);
  hold_ = false;
  held_.clear();
}

void Destination::AcceptLoop() {
  while (!stop_) {
    Socket s = listener_.Accept(100ms);
    if (!s) continue;
    ++accepted_;
    std::lock_guard lock(mutex_);
    sessions_.emplace_back([this, s = std::move(s)]() mutable { Serve(std::move(s)); });
  }
}

void Destination::Serve(Socket s) {
  if (!s.SendAll(payload_)) return;
  std::size_t echoed = 0;
  while (echoed < echo_) {
    const Bytes got = s.Receive(std::min<std::size_t>(echo_ - echoed, 1 << 16), 30s);
    if (got.empty() || !s.SendAll(got)) return;
    echoed += got.size();
  }
  std::lock_guard lock(mutex_);
  if (hold_) held_.push_back(std::move(s));
}

Socket Negotiated(std::uint16_t proxyPort) {
  Socket s = test_support::Connect("127.0.0.1", proxyPort);
  if (!s || !s.SendAll(test_support::kGreeting)) return Socket{};
  if (s.Receive(2, 30s) != test_support::kAccepted) return Socket{};
  return s;
}

int ConnectThrough(const Socket& s, std::uint16_t port) {
  if (!s.SendAll(test_support::IPv4Request(1, "127.0.0.1", port))) return -1;
  const Bytes reply = test_support::ReceiveReply(s);
  return reply.size() >= 10 ? reply[1] : -1;
}

int ConnectThroughReplyOnly(const Socket& s) {
  if (s.Receive(2, 20s) != test_support::kAccepted) return -1;
  const Bytes reply = test_support::ReceiveReply(s);
  return reply.size() >= 10 ? reply[1] : -1;
}

}  // namespace faults
