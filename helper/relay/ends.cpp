#include "helper/relay/ends.hpp"

#include <chrono>

#include "helper/relay/failure.hpp"
#include "helper/relay/relay.hpp"
#include "helper/relay/reset.hpp"

namespace helper {

// How long the end of a connection may wait for its peer: until the peer has been quiet (sent,
// or taken, nothing) this long, and no longer than this in all (nginx's lingering close).
constexpr std::chrono::seconds kEndQuiet{5};
constexpr std::chrono::seconds kEndLongest{30};

struct Relay::State {
  State(SharedConnection c, SharedConnection o) : client(std::move(c)), outbound(std::move(o)) {}
  SharedConnection client, outbound;
  bool outboundResetByUpload = false;  // the upload's write met the outbound side's reset
  bool uploading = true;
  bool downloading = true;  // once false, the session's end steps own both connections
  bool clientFailed = false;
};

namespace {

using State = Relay::State;

void CloseQuietly(Connection& conn) {
  std::error_code ignored;
  conn.close(ignored);
}

// A client that has failed, found by the upload's end or the watch after it: everything it sent
// has been read, so its connection is closed, and the download's wait on either connection ends.
void ClientFailed(State& state) {
  state.clientFailed = true;
  CloseQuietly(*state.client);
  std::error_code ignored;
  state.outbound->cancel(ignored);
}

// The upload's end. A failed write to the outbound connection is left to the download, which
// still reads what the outbound side sent before it failed. Once the download has ended, the end
// steps decide; they also end the upload (and Windows takes a connection shut down for sending
// for a failed one).
void UploadEnded(const std::shared_ptr<State>& state, std::error_code ec) {
  state->uploading = false;
  state->outboundResetByUpload = ResetBeforeTheEnd(ec);
  if (!state->downloading) return;
  auto& client = *state->client;
  // Checked after an end of stream too: some systems (Wine) report a reset so.
  if (Failed(client)) return ClientFailed(*state);
  if (ec) return;
  // The watch's handler keeps both connections alive until it has run.
  asio::co_spawn(client.get_executor(), AwaitFailure(client),
                 [state](std::exception_ptr, std::error_code) {
                   if (state->downloading && Failed(*state->client)) ClientFailed(*state);
                 });
}

}  // namespace

Relay::Relay(SharedConnection client, SharedConnection outbound)
    : state_(std::allocate_shared<State>(asio::recycling_allocator<State>(), std::move(client),
                                         std::move(outbound))) {}

void Relay::StartUpload() {
  auto& client = *state_->client;
  asio::co_spawn(
      client.get_executor(), Copy(client, *state_->outbound, WhenFromFails::End),
      [state = state_](std::exception_ptr, std::error_code ec) { UploadEnded(state, ec); });
}

// Not a coroutine: the caller awaits the copy itself, so that an idle session holds no frame
// for this step.
Task<std::error_code> Relay::Download() {
  return Copy(*state_->outbound, *state_->client, WhenFromFails::WaitOn);
}

RelayEnd Relay::DownloadEnded(std::error_code ec) {
  auto& state = *state_;
  state.downloading = false;
  if (state.clientFailed || (ec && Failed(*state.client))) return RelayEnd::ClientFailed;
  if (ec || state.outboundResetByUpload) return RelayEnd::OutboundFailed;
  return RelayEnd::OutboundEnded;
}

Task<void> Relay::EndOutbound(RelayEnd end) {
  auto& outbound = *state_->outbound;
  if (end != RelayEnd::ClientFailed) co_return CloseQuietly(outbound);
  // The upload still passes on what the client sent before its failure, unless it has ended.
  co_await ResetOnceTaken(outbound, state_->uploading, kEndQuiet, kEndLongest);
  CloseQuietly(*state_->client);
}

Task<std::error_code> Relay::EndClient(RelayEnd end) {
  auto& client = *state_->client;
  if (end == RelayEnd::OutboundEnded) co_return co_await LingeringEnd(client);
  if (end == RelayEnd::OutboundFailed) {
    std::error_code ignored;
    client.cancel(ignored);  // the upload stops reading the client
    static constexpr bool kNothingMore = false;
    co_await ResetOnceTaken(client, kNothingMore, kEndQuiet, kEndLongest);
  }
  CloseQuietly(client);
  co_return std::error_code{};
}

Task<std::error_code> LingeringEnd(Connection& conn) {
  std::error_code ec;
  conn.cancel(ec);  // the upload stops reading the connection
  conn.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) co_return ec;
  co_return co_await Discard(conn, kEndQuiet, kEndLongest);
}

}  // namespace helper
