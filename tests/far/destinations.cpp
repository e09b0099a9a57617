#include "tests/far/destinations.hpp"

#include <sys/socket.h>

namespace far {

using namespace std::chrono_literals;

Destinations::~Destinations() {
  stopping_ = true;
  for (auto& t : acceptors_) t.join();
  std::vector<std::thread> sessions;
  {
    // A handler blocked in a send or receive on a stuck connection returns too.
    std::lock_guard lock(mutex_);
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    sessions.swap(sessions_);
  }
  for (auto& t : sessions) t.join();
}

void Destinations::Serve(test_support::Listener listener, Handler handler) {
  acceptors_.emplace_back([this, listener = std::move(listener), handler = std::move(handler)] {
    while (!stopping_) {
      test_support::Socket s = listener.Accept(50ms);
      if (!s) continue;
      ++accepted_;
      std::lock_guard lock(mutex_);
      open_.insert(s.fd());
      sessions_.emplace_back([this, handler, s = std::move(s)]() mutable {
        handler(s, stopping_);
        std::lock_guard lock(mutex_);
        open_.erase(s.fd());  // before the socket closes, so the number is never another's
      });
    }
  });
}

Destinations::Handler Greet(std::string text) {
  return [text = std::move(text)](test_support::Socket& s, const std::atomic<bool>& stopping) {
    if (!s.SendAll(text)) return;
    while (!stopping && !s.SeesEnd(50ms)) {
    }
  };
}

}  // namespace far
