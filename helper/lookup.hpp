// Host name lookups that never run on a worker thread and never wait behind one another.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "helper/io.hpp"

namespace helper {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// The platform resolver's answer for host, in the platform's order; blocks the calling thread.
Result<Endpoints> LookUpNow(const std::string& host, std::uint16_t port);

namespace detail {
struct LookupJob {
  LookupJob(std::string n, std::uint16_t p) : name(std::move(n)), port(p) {}
  virtual ~LookupJob() = default;
  virtual void Complete(Result<Endpoints> result) = 0;
  std::string name;
  std::uint16_t port;
};
// Looks the job's name up on an idle lookup thread, or on a new one when all are busy.
void StartLookup(std::unique_ptr<LookupJob> job);
}  // namespace detail

// Resolves host off the calling thread and resumes the caller on its own executor.
template <typename Token>
auto AsyncLookUp(std::string host, std::uint16_t port, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, Endpoints)>(
      [](auto handler, std::string host, std::uint16_t port) {
        using Handler = decltype(handler);
        struct Job : detail::LookupJob {
          Job(Handler h, std::string n, std::uint16_t p)
              : LookupJob(std::move(n), p),
                handler(std::move(h)),
                work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
          void Complete(Result<Endpoints> result) override {
            auto executor = work.get_executor();
            asio::post(executor, [h = std::move(handler), result = std::move(result)]() mutable {
              std::move(h)(result.second, std::move(result.first));
            });
            work.reset();
          }
          Handler handler;
          asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
        };
        detail::StartLookup(std::make_unique<Job>(std::move(handler), std::move(host), port));
      },
      token, std::move(host), port);
}

}  // namespace helper
