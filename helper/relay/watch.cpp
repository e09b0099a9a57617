#include "helper/relay/watch.hpp"

#include "helper/platform/sockets.hpp"

namespace helper {

struct GoneWatch::State {
  explicit State(Connection& c) : client(c) {}
  Connection& client;
  Stop stop;
  bool waiting = false;
  bool ended = false;
};

namespace {

enum class Peer { Gone, Sending, Quiet };

// What a readable client connection holds, without taking any of it: bytes, the end of its
// stream, an error, or (rarely) nothing, readiness that has passed.
Peer Look(Connection& client) {
  const auto [n, ec] = PeekNow(client);
  if (ec == asio::error::would_block) return Peer::Quiet;
  if (ec || n == 0) return Peer::Gone;
  return Peer::Sending;
}

void Wait(std::shared_ptr<GoneWatch::State> state);

void Readable(const std::shared_ptr<GoneWatch::State>& state, std::error_code ec) {
  state->waiting = false;
  if (state->ended) return;
  const Peer peer = ec ? Peer::Gone : Look(state->client);
  if (peer == Peer::Gone) state->stop.Request();
  if (peer == Peer::Quiet) Wait(state);
}

void Wait(std::shared_ptr<GoneWatch::State> state) {
  state->waiting = true;
  auto& client = state->client;
  client.async_wait(Connection::wait_read,
                    [state = std::move(state)](std::error_code ec) { Readable(state, ec); });
}

}  // namespace

// The state comes from the thread's recycled memory, as Asio's own operations do.
GoneWatch::GoneWatch(Connection& client)
    : state_(std::allocate_shared<State>(asio::recycling_allocator<State>(), client)) {
  Wait(state_);
}

Stop& GoneWatch::OnGone() {
  return state_->stop;
}

bool GoneWatch::Gone() const {
  return state_->stop.Requested();
}

void GoneWatch::End() {
  if (state_->ended) return;
  state_->ended = true;
  if (!state_->waiting) return;
  std::error_code ignored;
  state_->client.cancel(ignored);  // its handler, queued now, finds the watch ended
}

}  // namespace helper
