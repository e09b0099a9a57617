// A request to end work in progress on behalf of a client that has gone.
#pragma once

#include <utility>

#include "helper/runtime/io.hpp"

namespace helper {

// A cancellation that stays: the wait under way when it is requested is cancelled through the
// slot, and code between waits sees Requested() before it starts another. One wait at a time is
// bound to it, and that wait calls Unbind() when it completes. Used on one thread.
class Stop {
 public:
  void Request() {
    requested_ = true;
    signal_.emit(asio::cancellation_type::terminal);
  }
  bool Requested() const { return requested_; }
  asio::cancellation_slot Slot() { return signal_.slot(); }

  // The completion token for a wait that this stop ends.
  template <typename Token>
  auto Bind(Token token) {
    return asio::bind_cancellation_slot(signal_.slot(), std::move(token));
  }

  // Empties the slot once the bound wait has completed: the operation left its cancellation
  // handler there, which points into that operation's memory (a timer's, a socket's), freed or
  // reused since; a later Request() must not run it.
  void Unbind() { signal_.slot().clear(); }

 private:
  asio::cancellation_signal signal_;
  bool requested_ = false;
};

}  // namespace helper
