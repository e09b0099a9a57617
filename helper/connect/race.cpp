#include "helper/connect/race.hpp"

#include <array>
#include <optional>
#include <vector>

#include "helper/helper.hpp"
#include "helper/platform/sockets.hpp"

namespace helper {
namespace {

using Clock = std::chrono::steady_clock;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;

Family Other(Family family) {
  return family == Family::IPv6 ? Family::IPv4 : Family::IPv6;
}

// One family's addresses: those that have come, how many of them have an attempt, and whether
// its answer is still to come.
struct Candidates {
  Endpoints endpoints;
  std::size_t started = 0;
  bool awaited = false;
  Clock::time_point answeredAt;
  asio::cancellation_signal cancel;  // ends the wait for the answer

  bool Left() const { return started < endpoints.size(); }
};

}  // namespace

// Shared with the completion handlers of the attempts and of the answers, which may run after
// the race has ended (an attempt closed by it completes as aborted, a cancelled answer likewise).
struct Race::State {
  State(const Executor& executor, Family preferred) : wake(executor), preferred(preferred) {}

  Candidates& Of(Family family) { return families[family == Family::IPv6 ? 0 : 1]; }
  const Candidates& Of(Family family) const { return families[family == Family::IPv6 ? 0 : 1]; }

  // The family whose next address comes next in the order of the attempts, if any is left.
  // Taking turns one address each, family a's next address comes before family b's as long as
  // a has started no more attempts than b.
  std::optional<Family> NextFamily() const {
    const Family a = first.value_or(Of(preferred).Left() ? preferred : Other(preferred));
    const Family b = Other(a);
    if (!Of(a).Left()) return Of(b).Left() ? std::optional(b) : std::nullopt;
    if (!Of(b).Left()) return a;
    return Of(a).started <= Of(b).started ? a : b;
  }

  // When the next attempt may start: time_point::max() while the race waits for an answer or an
  // attempt's end.
  Clock::time_point NextStart() const {
    if (!NextFamily()) return Clock::time_point::max();
    if (!first) {
      const Candidates& preferredOnes = Of(preferred);
      if (preferredOnes.Left() || !preferredOnes.awaited) return Clock::time_point::min();
      return Of(Other(preferred)).answeredAt + kResolutionDelay;
    }
    if (latestFailed) return Clock::time_point::min();
    return latestStart + kAttemptDelay;
  }

  // Every attempt has failed and no answer is to come.
  bool Lost() const {
    return !winner && running == 0 && !NextFamily() && !Of(Family::IPv6).awaited &&
           !Of(Family::IPv4).awaited;
  }

  void Answered(Family family, Result<Endpoints> answer) {
    Candidates& candidates = Of(family);
    candidates.awaited = false;
    if (over) return;
    auto& [endpoints, ec] = answer;
    if (ec) lookupError = ec;
    if (endpoints.empty()) {
      if (!ec) lookupError = asio::error::host_not_found;
    } else {
      candidates.endpoints.insert(candidates.endpoints.end(), endpoints.begin(), endpoints.end());
      candidates.answeredAt = Clock::now();
    }
    wake.cancel();
  }

  void Finished(std::size_t index, std::error_code ec) {
    --running;
    if (over) return;
    if (!ec && !winner) winner = index;
    if (ec) {
      connectError = ec;
      if (index + 1 == sockets.size()) latestFailed = true;
    }
    wake.cancel();
  }

  // Closes every attempt but the winner's, and stops waiting for answers that have not come.
  void End() {
    over = true;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      std::error_code ignored;
      if (i != winner) sockets[i]->close(ignored);
    }
    for (auto& candidates : families) {
      if (candidates.awaited) candidates.cancel.emit(asio::cancellation_type::terminal);
    }
  }

  // Each on its own: a socket with a connect under way must not move. (A deque would do, but
  // takes half a KiB at once, for every client whose lookup waits.)
  std::vector<std::unique_ptr<Connection>> sockets;
  std::array<Candidates, 2> families;
  Timer wake;  // the race sleeps on it; an attempt that ends or an answer that comes cancels it
  const Family preferred;
  std::optional<Family> first;  // the family of the first attempt
  std::size_t running = 0;
  std::optional<std::size_t> winner;
  Clock::time_point latestStart;
  bool latestFailed = false;  // the attempt started last has failed: the next may start at once
  bool over = false;
  std::optional<std::error_code> connectError;
  std::error_code lookupError = asio::error::host_not_found;
};

namespace {

void StartAttempt(const std::shared_ptr<Race::State>& state, Family family) {
  Candidates& candidates = state->Of(family);
  const auto endpoint = candidates.endpoints[candidates.started++];
  if (!state->first) state->first = family;
  const std::size_t index = state->sockets.size();
  auto& socket =
      *state->sockets.emplace_back(std::make_unique<Connection>(state->wake.get_executor()));
  state->latestStart = Clock::now();
  state->latestFailed = false;
  if (const auto ec = OpenSocket(socket, endpoint.protocol())) {
    state->connectError = ec;
    state->latestFailed = true;
    return;
  }
  // Before the connect: urgent bytes are to be read in line from the first byte on.
  SetConnectionOptions(socket);
  ++state->running;
  // The race ends an attempt by closing its socket.
  asio::co_spawn(
      socket.get_executor(), ConnectSocket(socket, endpoint),
      [state, index](std::exception_ptr, std::error_code ec) { state->Finished(index, ec); });
}

}  // namespace

Race::Race(const Executor& executor, Family preferred)
    : state_(std::make_shared<State>(executor, preferred)) {}

asio::cancellation_slot Race::Awaiting(Family family) {
  Candidates& candidates = state_->Of(family);
  candidates.awaited = true;
  return candidates.cancel.slot();
}

void Race::Answer(Family family, Result<Endpoints> answer) {
  state_->Answered(family, std::move(answer));
}

Task<Result<Connection>> Race::Run(Stop& stop) {
  const auto state = state_;
  while (!state->winner && !stop.Requested() && !state->Lost()) {
    const auto start = state->NextStart();
    if (start <= Clock::now()) {
      StartAttempt(state, *state->NextFamily());
      continue;
    }
    state->wake.expires_at(start);
    co_await state->wake.async_wait(stop.Bind(use_nothrow));
    stop.Unbind();
  }
  state->End();
  const auto executor = state->wake.get_executor();
  if (!state->winner) {
    const std::error_code ec = stop.Requested() ? make_error_code(asio::error::operation_aborted)
                               : state->connectError ? *state->connectError
                                                     : state->lookupError;
    co_return std::pair{Connection(executor), ec};
  }
  Connection conn = std::move(*state->sockets[*state->winner]);
  co_return std::pair{std::move(conn), std::error_code{}};
}

}  // namespace helper
