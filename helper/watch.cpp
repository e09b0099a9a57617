#include "helper/watch.hpp"

#include <array>
#include <cstdint>

namespace helper {
namespace {

enum class Peer { Gone, Sending, Quiet };

// What a readable client connection holds, without taking any of it.
Peer Look(Connection& client) {
  std::error_code ec;
  if (client.available(ec) > 0) return Peer::Sending;
  if (ec) return Peer::Gone;
  // Nothing to read: the end of its stream, an error, or (rarely) readiness that has passed. The
  // peek must not block the thread, so the socket is made non-blocking for it.
  std::array<std::uint8_t, 1> byte{};
  client.non_blocking(true, ec);
  const std::size_t n = ec ? 0 : client.receive(asio::buffer(byte), Connection::message_peek, ec);
  std::error_code ignored;
  client.non_blocking(false, ignored);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return Peer::Quiet;
  if (ec || n == 0) return Peer::Gone;
  return Peer::Sending;
}

}  // namespace

GoneWatch::GoneWatch(Connection& client) : client_(client) {
  Wait();
}

void GoneWatch::Wait() {
  waiting_ = true;
  client_.async_wait(Connection::wait_read, [this](std::error_code ec) {
    waiting_ = false;
    Readable(ec);
  });
}

void GoneWatch::Readable(std::error_code ec) {
  if (ending_) return;
  const Peer peer = ec ? Peer::Gone : Look(client_);
  if (peer == Peer::Gone) stop_.Request();
  if (peer == Peer::Quiet) Wait();
}

Task<void> GoneWatch::End() {
  ending_ = true;
  if (!waiting_) co_return;
  std::error_code ignored;
  client_.cancel(ignored);
  // The cancelled wait completes through the queue; the watch lives until it has.
  const auto executor = co_await asio::this_coro::executor;
  while (waiting_) co_await asio::post(executor, asio::use_awaitable_t<Executor>{});
}

}  // namespace helper
