// Host name lookups that never run on a worker thread, never grow the process without bound, and
// never make a client wait behind a lookup it does not need.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "helper/runtime/io.hpp"

namespace helper {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// At most this many lookups run at once, each on a thread of its own; the rest wait in a queue,
// where an IPv4 lookup counts as asked kResolutionDelay later than it was. A name takes two
// lookups, one a family, so this is 128 names at once. A thread whose lookup hangs costs a stack
// and a socket until the resolver gives up, so the cap bounds what hanging lookups hold while
// leaving threads for names that resolve.
inline constexpr std::size_t kLookupThreads = 256;

// The addresses a lookup asks for. A lookup of one family returns when that family is answered,
// whatever becomes of the other family's queries.
enum class Family { Any, IPv6, IPv4 };

// How long the IPv4 addresses of a name wait for its IPv6 answer before they are used without it
// (the resolution delay of RFC 8305).
inline constexpr std::chrono::milliseconds kResolutionDelay{50};

// The platform resolver's answer for host, in the platform's order; blocks the calling thread.
Result<Endpoints> LookUpNow(const std::string& host, std::uint16_t port,
                            Family family = Family::Any);

namespace detail {
struct Lookup;
// One caller's wait for a lookup. Complete hands it its result on its own executor, and is
// called exactly once: when the lookup ends, or when the caller cancels first.
struct LookupWaiter {
  virtual ~LookupWaiter() = default;
  virtual void Complete(Result<Endpoints> result) = 0;
  Lookup* lookup = nullptr;  // the lookup it waits for; kept by the lookup threads
};
// Joins the lookup of the same name, port and family that is queued or running, or queues a new
// one.
void StartLookup(std::string name, std::uint16_t port, Family family, LookupWaiter* waiter);
// Takes the waiter out of its lookup, dropping a queued lookup that nobody waits for any more;
// false when its lookup has already ended (its result is then on the way).
bool CancelLookup(LookupWaiter* waiter);
}  // namespace detail

// Resolves host's addresses of family off the calling thread and resumes the caller on its own
// executor. Lookups count against kLookupThreads each, and are shared by name, port and family.
// Cancelling it (its handler's cancellation slot) completes it at once with operation_aborted: a
// queued lookup that no one else waits for is dropped unrun; one already running cannot be
// stopped, and its answer goes to those who still wait for it.
template <typename Token>
auto AsyncLookUp(std::string host, std::uint16_t port, Family family, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, Endpoints)>(
      [](auto handler, std::string host, std::uint16_t port, Family family) {
        using Handler = decltype(handler);
        struct Waiter : detail::LookupWaiter {
          explicit Waiter(Handler h)
              : handler(std::move(h)),
                work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
          // Owns itself from here on: the posted function ends it once the handler has its result.
          // The work guard stays here until the post is done, so that the context cannot run out
          // of work, and be destroyed, while this thread is still posting to it.
          void Complete(Result<Endpoints> result) override {
            auto posting = std::move(work);
            asio::post(posting.get_executor(), [self = std::unique_ptr<Waiter>(this),
                                                result = std::move(result)]() mutable {
              asio::get_associated_cancellation_slot(self->handler).clear();
              auto h = std::move(self->handler);
              self.reset();
              std::move(h)(result.second, std::move(result.first));
            });
            posting.reset();
          }
          Handler handler;
          asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
        };
        struct Canceller {
          void operator()(asio::cancellation_type type) {
            if ((type & asio::cancellation_type::all) == asio::cancellation_type::none) return;
            if (detail::CancelLookup(waiter)) {
              waiter->Complete({Endpoints{}, make_error_code(asio::error::operation_aborted)});
            }
          }
          detail::LookupWaiter* waiter;
        };
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto* waiter = new Waiter(std::move(handler));
        // The slot is cleared only on the waiter's own executor, just before its handler runs,
        // so the canceller never outlives the waiter it points to.
        if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{waiter});
        detail::StartLookup(std::move(host), port, family, waiter);
      },
      token, std::move(host), port, family);
}

}  // namespace helper
