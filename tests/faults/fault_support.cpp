/*
 * Runs a destination on threads: the acceptor gives each accepted socket to a new session thread,
 * which sends, echoes, then lets the socket go or parks it under the mutex. Teardown ends
 * accepting first, then joins the sessions. Free functions count text matches and raise the
 * descriptor limit.
 */
#include "tests/faults/fault_support.hpp"

#include <sys/resource.h>
#include <unistd.h>

namespace faults {

int Occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  // Moves one character past each match, so overlaps count: "aa" occurs twice in "aaa".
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
  // Joined first, so sessions_ can no longer grow during the loop below.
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
  // Read under the lock Release() takes, so no socket is parked after a release.
  if (hold_) held_.push_back(std::move(s));
}

}  // namespace faults
