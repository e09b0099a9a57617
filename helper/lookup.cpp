#include "helper/lookup.hpp"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace helper {
namespace {

std::error_code LookupError(int code) {
  switch (code) {
    case EAI_NONAME:
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
    case EAI_NODATA:
#endif
      return asio::error::host_not_found;
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    default:
      return asio::error::no_recovery;
  }
}

// Threads are made on demand, so a lookup that hangs holds only its own thread; a thread that
// stays idle for a while goes away, so a burst of lookups leaves nothing behind.
class LookupThreads {
 public:
  void Start(std::unique_ptr<detail::LookupJob> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size()) {
      wake_.notify_one();
      return;
    }
    try {
      std::thread([this] { Serve(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      // Out of threads: the job waits for a busy thread to finish, or fails when there is none,
      // rather than ending the process.
      if (threads_ == 0) FailAll(lock);
    }
  }

 private:
  void Serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        const bool woken = wake_.wait_for(lock, kIdleLife, [this] { return !jobs_.empty(); });
        --idle_;
        if (!woken) break;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job->Complete(LookUpNow(job->name, job->port));
      job.reset();
      lock.lock();
    }
    --threads_;
  }

  void FailAll(std::unique_lock<std::mutex>& lock) {
    auto failed = std::move(jobs_);
    jobs_.clear();
    lock.unlock();
    for (auto& job : failed) {
      job->Complete({Endpoints{}, make_error_code(std::errc::resource_unavailable_try_again)});
    }
  }

  static constexpr auto kIdleLife = std::chrono::seconds(10);
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<detail::LookupJob>> jobs_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

}  // namespace

Result<Endpoints> LookUpNow(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found)) {
    return {Endpoints{}, LookupError(rc)};
  }
  Endpoints endpoints;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    asio::ip::tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  if (endpoints.empty()) return {Endpoints{}, asio::error::host_not_found};
  return {std::move(endpoints), {}};
}

void detail::StartLookup(std::unique_ptr<LookupJob> job) {
  static auto* threads = new LookupThreads;  // never destroyed: detached threads use it
  threads->Start(std::move(job));
}

}  // namespace helper
