// What a connection's relay needs from inside Asio's epoll reactor, which keeps it private: the
// events a socket is registered for. Asio adds writability to a socket's registration for its first
// wait for room (a connect's among them) and keeps it there, so that each later registration of
// the socket for a wait, which Asio makes anew for every wait, reports at once that the socket is
// writable: an event, a wake-up and a look at the reactor for nothing, in each wait of a relay
// that reads from it. Written against Asio 1.22.1's reactor, as asio_scheduler_linux.hpp is.
#pragma once

#include <sys/epoll.h>

#include "helper/runtime/io.hpp"

static_assert(ASIO_VERSION == 102201, "the socket's registration is Asio 1.22.1's");

namespace helper::asio_reactor {
namespace detail {

// Protected and private members named in explicit instantiations, where access is not checked.
template <auto Member, typename Tag>
struct Expose {
  friend constexpr auto MemberOf(Tag) { return Member; }
};
struct SocketImplementation {
  friend constexpr auto MemberOf(SocketImplementation);
};
struct RegisteredEvents {
  friend constexpr auto MemberOf(RegisteredEvents);
};
template struct Expose<&asio::basic_socket<asio::ip::tcp, Executor>::impl_, SocketImplementation>;
template struct Expose<&asio::detail::epoll_reactor::descriptor_state::registered_events_,
                       RegisteredEvents>;

}  // namespace detail

// Takes writability out of the events that `socket` is registered for from its next wait on, once
// a wait for room has ended: a later wait for room puts it back. Called on the socket's own thread,
// with no wait for room pending; makes no system call.
inline void StopReportingRoom(Connection& socket) {
  auto& implementation = (socket.*MemberOf(detail::SocketImplementation{})).get_implementation();
  if (auto* descriptor = implementation.reactor_data_) {
    descriptor->*MemberOf(detail::RegisteredEvents{}) &= ~static_cast<std::uint32_t>(EPOLLOUT);
  }
}

}  // namespace helper::asio_reactor
