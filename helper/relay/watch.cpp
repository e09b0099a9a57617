#include "helper/relay/watch.hpp"

#include "helper/platform/sockets.hpp"
#include "helper/relay/watch_failure.hpp"

namespace helper {

struct GoneWatch::State {
  explicit State(Connection& c) : client(c), pause(c.get_executor()) {}
  Connection& client;
  detail::WatchTimer pause;  // between looks at the client, where the platform must look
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

// Once the client has sent bytes behind its request, they stay unread, to be relayed in order,
// and only a failure (a reset, say) still tells that it has gone: its end of stream no longer
// does, as the bytes before it are still to be relayed. The coroutine holds the state.
Task<void> WatchForFailure(std::shared_ptr<GoneWatch::State> state) {
  if (state->ended) co_return;  // ended before the coroutine first ran
  state->waiting = true;
  const bool failed =
      co_await detail::AwaitFailureLeavingBytes(state->client, state->pause, state->ended);
  state->waiting = false;
  if (failed) state->stop.Request();
}

void Wait(std::shared_ptr<GoneWatch::State> state);

void Readable(const std::shared_ptr<GoneWatch::State>& state, std::error_code ec) {
  state->waiting = false;
  if (state->ended) return;
  const Peer peer = ec ? Peer::Gone : Look(state->client);
  if (peer == Peer::Gone) state->stop.Request();
  if (peer == Peer::Quiet) Wait(state);
  if (peer == Peer::Sending) {
    asio::co_spawn(state->client.get_executor(), WatchForFailure(state), asio::detached);
  }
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
  // The wait's handler, queued now, finds the watch ended.
  std::error_code ignored;
  state_->client.cancel(ignored);
  state_->pause.cancel();
}

}  // namespace helper
