// Noticing a client that goes away while nothing reads from its connection.
#pragma once

#include "helper/io.hpp"
#include "helper/stop.hpp"

namespace helper {

// Watches a client connection while the work done for it (a lookup, a connect) needs no byte from
// it, and requests OnGone() when the client goes away: end of stream, a reset, or a failed socket.
// Bytes from the client mean that it is still there, and they are still to be relayed in order:
// the watch then stops looking and leaves them unread. Used on the connection's own thread.
class GoneWatch {
 public:
  explicit GoneWatch(Connection& client);
  GoneWatch(const GoneWatch&) = delete;
  GoneWatch& operator=(const GoneWatch&) = delete;

  Stop& OnGone() { return stop_; }
  bool Gone() const { return stop_.Requested(); }

  // Ends the watch; returns once its wait has completed, so nothing of it outlives the watch.
  Task<void> End();

 private:
  void Wait();
  void Readable(std::error_code ec);

  Connection& client_;
  Stop stop_;
  bool waiting_ = false;
  bool ending_ = false;
};

}  // namespace helper
