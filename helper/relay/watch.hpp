// Noticing a client that goes away while nothing reads from its connection.
#pragma once

#include <memory>

#include "helper/runtime/io.hpp"
#include "helper/runtime/stop.hpp"

namespace helper {

// Watches a client connection while the work done for it (a lookup, a connect) needs no byte from
// it, and requests OnGone() when the client goes away: end of stream, a reset, or a failed socket.
// Bytes from the client are still to be relayed in order, and stay unread: after them its end of
// stream is no longer a leaving, and the watch looks for its failure only (on Linux by an error
// wait, and once a second after urgent data, which ends every such wait at once; on Windows once a
// second). Used on the connection's own thread.
class GoneWatch {
 public:
  explicit GoneWatch(Connection& client);
  ~GoneWatch() { End(); }
  GoneWatch(const GoneWatch&) = delete;
  GoneWatch& operator=(const GoneWatch&) = delete;

  Stop& OnGone();
  bool Gone() const;

  // Stops watching at once; nothing the client does from here on reaches OnGone().
  void End();

  struct State;  // what the wait on the client needs

 private:
  // Shared with the wait on the client, whose handler may run after the watch has ended.
  std::shared_ptr<State> state_;
};

}  // namespace helper
