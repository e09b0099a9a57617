// The race of a dial's connection attempts, over addresses that arrive per family: all at once for
// a list, or each family when its lookup answers.
#pragma once

#include <chrono>
#include <memory>

#include "helper/connect/lookup.hpp"
#include "helper/runtime/io.hpp"
#include "helper/runtime/stop.hpp"

namespace helper {

// How long an attempt to connect to one of a name's addresses has before the next one starts
// beside it (the connection attempt delay of RFC 8305).
inline constexpr std::chrono::milliseconds kAttemptDelay{250};

// The attempts start in one order: the two families take turns, one address each, starting with
// the family of the first attempt, and each family keeps its own order. An answer that comes
// after the attempts have begun joins them in its place in that order. Attempt k starts
// kAttemptDelay after attempt k-1 started, or at once when attempt k-1 has failed; earlier ones
// go on, and their failures move no start. The first attempt starts when the preferred family
// has answered with addresses, or has failed, or kResolutionDelay (lookup.hpp) after the other
// family's answer, whichever comes first. The first connection made wins and the others are closed
// at once; no attempt is cut short by a timer. A copy is the same race. Used on one thread.
class Race {
 public:
  // preferred: the family whose addresses go first when both have come before the first attempt.
  Race(const Executor& executor, Family preferred);

  // Says that family's answer is to come, and gives the slot that the wait for it binds to: the
  // race cancels it when it ends first. A family never awaited nor answered has no addresses.
  asio::cancellation_slot Awaiting(Family family);

  // The addresses of family in their order, or why there are none.
  void Answer(Family family, Result<Endpoints> answer);

  // Until a connection is made, or every attempt has failed and no answer is awaited, or stop is
  // requested (then operation_aborted). The connection has the options of SetConnectionOptions;
  // the error is the last attempt's, or the last failed answer's when no attempt was made. On
  // return no socket of the losers is open and no awaited answer is waited for any more.
  Task<Result<Connection>> Run(Stop& stop);

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the attempts' and the answers' handlers
};

}  // namespace helper
