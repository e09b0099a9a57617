#include "socket5/socket5.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "helper/connect/dial.hpp"
#include "helper/helper.hpp"
#include "helper/platform/log.hpp"
#include "helper/relay/ends.hpp"
#include "helper/relay/watch.hpp"
#include "helper/runtime/workers.hpp"
#include "socket5/auth.hpp"
#include "socket5/request.hpp"

namespace socket5 {
namespace {

// A failing accept (descriptor exhaustion, say) is retried after a pause that doubles up to a
// second, so it can neither spin a core nor flood the log. The pause is a timer: the accepting
// worker serves its connections meanwhile.
class AcceptBackoff {
 public:
  explicit AcceptBackoff(helper::Executor executor) : timer_(executor) {}

  helper::Task<void> Failed() {
    timer_.expires_after(pause_);
    co_await timer_.async_wait(helper::use_nothrow);
    pause_ = std::min(pause_ * 2, kLongest);
  }
  void Succeeded() { pause_ = kShortest; }

 private:
  static constexpr std::chrono::milliseconds kShortest{5};
  static constexpr std::chrono::milliseconds kLongest{1000};
  std::chrono::milliseconds pause_ = kShortest;
  asio::basic_waitable_timer<std::chrono::steady_clock,
                             asio::wait_traits<std::chrono::steady_clock>, helper::Executor>
      timer_;
};

// Accepts forever on the accepting worker, and hands each connection to the worker with the
// fewest. Accepting there, not on a thread of its own, saves a thread's wake-up per connection
// and lets one wait serve the listener and the worker's connections alike.
helper::Task<void> acceptLoop(helper::Listener listener, helper::Workers& workers,
                              std::string address) {
  AcceptBackoff backoff(co_await asio::this_coro::executor);
  for (;;) {
    auto claim = workers.Claim();
    auto [conn, acceptError] = co_await helper::Accept(listener, claim.Context());
    if (acceptError) {
      helper::Log("连接失败:" + address + ": " + helper::ErrorText(acceptError));
      co_await backoff.Failed();
      continue;
    }
    backoff.Succeeded();
    startConnectionTask(std::move(claim), std::make_shared<Connection>(std::move(conn)));
  }
}

// The bound address of the outbound connection, as 4 or 16 bytes.
std::pair<std::array<std::uint8_t, IPV6_LENGHT>, std::size_t> LocalAddressBytes(
    const asio::ip::tcp::endpoint& local) {
  std::array<std::uint8_t, IPV6_LENGHT> bytes{};
  const auto address = local.address();
  if (address.is_v6()) return {address.to_v6().to_bytes(), IPV6_LENGHT};
  const auto v4 = address.to_v4().to_bytes();
  std::copy(v4.begin(), v4.end(), bytes.begin());
  return {bytes, IPV4_LENGHT};
}

void closeQuietly(Connection& conn) {
  std::error_code ignored;
  conn.close(ignored);
}

// A failure reply, then the end of the connection. Bytes that the client sent behind its request
// lie unread: closing at once would reset the connection, and the client's system may drop the
// reply on the reset before the client has read it; so the connection ends as a relay's does.
// An urgent byte among them is counted too: the connection reads urgent bytes in line.
helper::Task<std::error_code> replyFailure(Connection& conn, std::uint8_t reply) {
  if (auto ec = co_await WriteRequestFailureMessage(conn, reply)) co_return ec;
  std::error_code ec;
  if (conn.available(ec) == 0) co_return ec;
  co_return co_await helper::LingeringEnd(conn);
}

}  // namespace

std::error_code Socket5Server::Run() const {
  helper::PrepareProcess();
  const std::string address = IP + ":" + std::to_string(Port);
  const std::string startLine = address + " \n";
  std::fwrite(startLine.data(), 1, startLine.size(), stdout);
  std::fflush(stdout);

  helper::Workers workers(helper::DefaultWorkerCount());
  auto& accepting = workers.Accepting();
  auto [listener, listenError] = helper::CreateListen(accepting, address);
  if (listenError) helper::Fatal("listen tcp " + address + ": " + helper::ErrorText(listenError));

  // An exception would mean the accept loop is gone: rethrown, it ends the process rather than
  // leave it running without accepting.
  asio::co_spawn(accepting, acceptLoop(std::move(listener), workers, address),
                 [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 });
  // The workers serve; this thread has nothing left to do.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void startConnectionTask(helper::WorkerClaim claim, SharedConnection conn) {
  auto& context = claim.Context();
  // The task's completion closes the connection, whatever the outcome; a connection's errors are
  // neither logged nor shown.
  asio::co_spawn(context, handleConnection(conn),
                 [conn, claim = std::move(claim)](std::exception_ptr, std::error_code) {
                   closeQuietly(*conn);
                 });
}

helper::Task<std::error_code> handleConnection(SharedConnection conn) {
  if (auto ec = co_await auth(*conn)) co_return ec;
  auto [targetConn, ec] = co_await request(*conn);
  if (ec) {
    if (targetConn) closeQuietly(*targetConn);
    co_return ec;
  }
  if (!targetConn) co_return std::error_code{};
  co_return co_await forward(conn, targetConn);
}

helper::Task<std::error_code> auth(Connection& conn) {
  auto [greeting, ec] = co_await NewClientAuthMessage(conn);
  if (ec) co_return ec;
  const auto offered = std::span(greeting.Methods).first(greeting.NMethods);
  if (std::find(offered.begin(), offered.end(), Method_NO_AUTH) != offered.end()) {
    co_return co_await NewServerAuthMessage(conn, Method_NO_AUTH);
  }
  co_await NewServerAuthMessage(conn, Method_NO_ACCEPT_TABLE);
  co_return NewMethodNotSupportedError();
}

helper::Task<helper::Result<SharedConnection>> request(Connection& conn) {
  auto [msg, parseError] = co_await NewClientRequestMessage(conn);
  if (parseError) co_return std::pair{nullptr, parseError};
  if (msg.CMD != CmdConnect) {
    auto ec = co_await replyFailure(conn, ReplyCommandNotSupported);
    co_return std::pair{nullptr, ec};
  }

  const std::string destination = msg.Address + ":" + std::to_string(msg.Port);
  // A client that leaves while its destination is looked up or connected ends that work.
  helper::GoneWatch watch(conn);
  auto [target, connectError] = co_await helper::Dial(destination, watch.OnGone());
  watch.End();
  if (watch.Gone()) {
    closeQuietly(target);
    co_return std::pair{nullptr, make_error_code(asio::error::operation_aborted)};
  }
  if (connectError) {
    // Why the connect failed stays here: the client learns only that it did.
    auto ec = co_await replyFailure(conn, ReplyConnectionRefused);
    co_return std::pair{nullptr, ec};
  }

  auto targetConn = std::make_shared<Connection>(std::move(target));
  std::error_code ignored;
  const auto local = targetConn->local_endpoint(ignored);
  const auto [ip, length] = LocalAddressBytes(local);
  auto ec = co_await WriteRequestSuccessMessage(conn, std::span(ip).first(length), local.port());
  co_return std::pair{targetConn, ec};
}

helper::Task<std::error_code> forward(SharedConnection conn, SharedConnection targetConn) {
  helper::Relay relay(std::move(conn), std::move(targetConn));
  relay.StartUpload();
  const auto end = relay.DownloadEnded(co_await relay.Download());
  co_await relay.EndOutbound(end);
  co_return co_await relay.EndClient(end);
}

}  // namespace socket5
