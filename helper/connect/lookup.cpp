#include "helper/connect/lookup.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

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

}  // namespace

// One name, port and family, looked up once for everyone who asks for it while it is queued or
// running.
struct detail::Lookup {
  std::string name;
  std::uint16_t port = 0;
  Family family = Family::Any;
  std::vector<LookupWaiter*> waiters;
  bool running = false;
  std::chrono::steady_clock::time_point due;  // its place in the queue
  std::list<Lookup>::iterator position;       // in its queue, then in the running list
};

namespace {

// Threads are made on demand up to kLookupThreads, so a few hanging lookups hold only their own
// threads; beyond that, lookups wait in the order they are due. An IPv4 lookup is due
// kResolutionDelay after it was asked, as its answer is not used before then if the IPv6 one has
// come: so a burst of names beyond the cap gets their IPv6 lookups first (100 names at once take
// 200 lookups, and the IPv6 answers alone let them all connect), while an IPv4 lookup waits at
// most that much longer than in the order of asking. A thread that stays idle for a while goes
// away, so a burst of lookups leaves nothing behind. Lookups live in list nodes, which stay put
// while they move from a queue to the running list, so a waiter can point at its lookup.
class LookupThreads {
 public:
  void Start(std::string name, std::uint16_t port, Family family, detail::LookupWaiter* waiter) {
    std::unique_lock lock(mutex_);
    Key key{std::move(name), port, family};
    if (auto found = byName_.find(key); found != byName_.end()) {
      Join(*found->second, waiter);
      return;
    }
    // Whatever may throw comes first, on a list of its own; then nothing can fail. So a lookup
    // is in the queue and in the map, or in neither.
    Lookups made;
    auto& lookup = made.emplace_back();
    lookup.name = std::get<0>(key);
    lookup.port = port;
    lookup.family = family;
    lookup.waiters.push_back(waiter);
    lookup.due = std::chrono::steady_clock::now();
    if (family == Family::IPv4) lookup.due += kResolutionDelay;
    byName_.try_emplace(std::move(key), &lookup);
    auto& queue = QueueOf(family);
    queue.splice(queue.end(), made);  // the node, and so every pointer to it, stays put
    lookup.position = std::prev(queue.end());
    waiter->lookup = &lookup;
    if (idle_ >= Queued()) {
      wake_.notify_one();
      return;
    }
    if (threads_ >= kLookupThreads) return;  // the next thread to finish takes it
    try {
      std::thread([this] { Serve(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      // Out of threads: the lookup waits for a busy thread to finish, or fails when there is
      // none, rather than ending the process.
      if (threads_ == 0) FailQueued(lock);
    }
  }

  bool Cancel(detail::LookupWaiter* waiter) {
    std::lock_guard lock(mutex_);
    auto* lookup = waiter->lookup;
    if (!lookup) return false;
    auto& waiters = lookup->waiters;
    waiters.erase(std::find(waiters.begin(), waiters.end(), waiter));
    waiter->lookup = nullptr;
    if (waiters.empty() && !lookup->running) {
      byName_.erase({lookup->name, lookup->port, lookup->family});
      QueueOf(lookup->family).erase(lookup->position);
    }
    return true;
  }

 private:
  using Lookups = std::list<detail::Lookup>;
  using Key = std::tuple<std::string, std::uint16_t, Family>;

  // Each queue is in the order its lookups are due, as they are asked in order.
  Lookups& QueueOf(Family family) { return family == Family::IPv4 ? ipv4Queue_ : queue_; }
  std::size_t Queued() const { return queue_.size() + ipv4Queue_.size(); }
  Lookups& NextDue() {
    if (ipv4Queue_.empty()) return queue_;
    if (queue_.empty() || ipv4Queue_.front().due < queue_.front().due) return ipv4Queue_;
    return queue_;
  }

  static void Join(detail::Lookup& lookup, detail::LookupWaiter* waiter) {
    lookup.waiters.push_back(waiter);  // first: if it throws, the waiter is in no lookup
    waiter->lookup = &lookup;
  }

  void Serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (Queued() == 0) {
        ++idle_;
        const bool woken = wake_.wait_for(lock, kIdleLife, [this] { return Queued() > 0; });
        --idle_;
        if (!woken) break;
      }
      auto& queue = NextDue();
      running_.splice(running_.end(), queue, queue.begin());
      auto& lookup = running_.back();
      lookup.running = true;
      lock.unlock();
      auto result = LookUpNow(lookup.name, lookup.port, lookup.family);
      lock.lock();
      Finish(lock, lookup, std::move(result));
    }
    --threads_;
  }

  // Hands the result to every waiter that is left; a lookup that arrives from here on starts anew.
  void Finish(std::unique_lock<std::mutex>& lock, detail::Lookup& lookup,
              Result<Endpoints> result) {
    auto waiters = std::move(lookup.waiters);
    for (auto* waiter : waiters) waiter->lookup = nullptr;
    byName_.erase({lookup.name, lookup.port, lookup.family});
    running_.erase(lookup.position);
    lock.unlock();
    for (auto* waiter : waiters) waiter->Complete(result);
    lock.lock();
  }

  void FailQueued(std::unique_lock<std::mutex>& lock) {
    std::vector<detail::LookupWaiter*> failed;
    for (auto* queue : {&queue_, &ipv4Queue_}) {
      for (auto& lookup : *queue) {
        for (auto* waiter : lookup.waiters) {
          waiter->lookup = nullptr;
          failed.push_back(waiter);
        }
      }
      queue->clear();
    }
    byName_.clear();  // nothing runs: no thread was ever made
    lock.unlock();
    for (auto* waiter : failed) {
      waiter->Complete({Endpoints{}, make_error_code(std::errc::resource_unavailable_try_again)});
    }
  }

  static constexpr auto kIdleLife = std::chrono::seconds(10);
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<Key, detail::Lookup*> byName_;
  Lookups queue_;      // IPv6 and both-family lookups
  Lookups ipv4Queue_;  // IPv4 lookups
  Lookups running_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

}  // namespace

Result<Endpoints> LookUpNow(const std::string& host, std::uint16_t port, Family family) {
  addrinfo hints{};
  hints.ai_family = family == Family::IPv6   ? AF_INET6
                    : family == Family::IPv4 ? AF_INET
                                             : AF_UNSPEC;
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
    if (ai->ai_addrlen > endpoint.capacity()) continue;  // not an address the endpoint can hold
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  if (endpoints.empty()) return {Endpoints{}, asio::error::host_not_found};
  return {std::move(endpoints), {}};
}

namespace {
LookupThreads& Threads() {
  static auto* threads = new LookupThreads;  // never destroyed: detached threads use it
  return *threads;
}
}  // namespace

void detail::StartLookup(std::string name, std::uint16_t port, Family family,
                         LookupWaiter* waiter) {
  Threads().Start(std::move(name), port, family, waiter);
}

bool detail::CancelLookup(LookupWaiter* waiter) {
  return Threads().Cancel(waiter);
}

}  // namespace helper
