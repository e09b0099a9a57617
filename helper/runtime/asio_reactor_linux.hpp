// A read that Asio's epoll reactor makes itself when the socket has something, with no wait of its
// own before it. Asio's async_wait registers the socket with epoll again (EPOLL_CTL_MOD) each time,
// a system call per wait, since after an event that a read did not empty, an edge-triggered set
// tells nothing more. A read that knows the socket is empty needs no such look: every arrival from
// then on is an edge. This gives that to reads that Asio has no operation for (splice), telling
// each try which events the reactor saw; the socket's first such read registers it for the peer's
// end too (EPOLLRDHUP), so that an end of stream that came with the last bytes shows in those
// events. Written against Asio 1.22.1's reactor, as asio_scheduler_linux.hpp is.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <system_error>
#include <type_traits>
#include <utility>

#include "helper/runtime/asio_members.hpp"
#include "helper/runtime/io.hpp"

static_assert(ASIO_VERSION == 102201, "the reactor's read reaches into Asio 1.22.1's sockets");

HELPER_ASIO_MEMBER(SocketImplementation,
                   (&asio::basic_socket<asio::ip::tcp, helper::Executor>::impl_))
HELPER_ASIO_MEMBER(RegisteredEvents,
                   &asio::detail::epoll_reactor::descriptor_state::registered_events_)
HELPER_ASIO_MEMBER(ReadyEvents, &asio::detail::scheduler_operation::task_result_)
HELPER_ASIO_MEMBER(PerformFunction, &asio::detail::reactor_op::perform_func_)

namespace helper::asio_reactor {

// What one try of a read came to.
enum class Outcome {
  kWouldBlock,  // nothing yet: the reactor tries again at the socket's next event
  kDone,        // read, or failed; the socket may hold more, which the next read tries at once
  kEmptied,     // read, or failed, and the socket holds nothing more: the next read waits
};

// The events of the socket that the reactor saw before a try; none for the try made as the read
// starts, which nothing reported.
using Events = std::uint32_t;
constexpr Events kNoneSeen = 0;

namespace detail {

using Reactor = asio::detail::epoll_reactor;
using Descriptor = Reactor::descriptor_state;

// What the reactor saw of the descriptor, kept until it reports it anew (the events its operations
// are performed for).
inline Events ReadyEventsOf(Descriptor* descriptor) {
  // The descriptor is an operation of the scheduler's, a private base that only such a cast
  // reaches.
  auto* operation = (asio::detail::scheduler_operation*)descriptor;  // NOLINT
  return operation->*MemberOf(asio_members::ReadyEvents{});
}

inline Descriptor* DescriptorOf(Connection& socket) {
  return (socket.*MemberOf(asio_members::SocketImplementation{}))
      .get_implementation()
      .reactor_data_;
}

// The reactor's operation: it tries `Read` as it starts, while the socket may hold something, and
// at each event of the socket while the read would block. Which of the two a try is, its perform
// function tells, so that the operation is no larger than it must be: one lives for each idle
// direction of every relayed connection.
template <typename Handler, typename Read>
class ReadOp : public asio::detail::reactor_op {
 public:
  ASIO_DEFINE_HANDLER_PTR(ReadOp);

  ReadOp(Handler& handler, const Executor& executor, Read& read)
      : reactor_op(std::error_code{}, &ReadOp::PerformAsItStarts, &ReadOp::Complete),
        handler_(std::move(handler)),
        work_(handler_, executor),
        read_(read) {}

  // From now on the tries are the reactor's, at events.
  void Started() { this->*MemberOf(asio_members::PerformFunction{}) = &ReadOp::PerformAtAnEvent; }

 private:
  static status PerformAsItStarts(reactor_op* base) {
    auto* op = static_cast<ReadOp*>(base);
    return StatusOf(op->read_(kNoneSeen));
  }

  static status PerformAtAnEvent(reactor_op* base) {
    auto* op = static_cast<ReadOp*>(base);
    return StatusOf(op->read_(ReadyEventsOf(DescriptorOf(op->read_.from))));
  }

  static status StatusOf(Outcome outcome) {
    switch (outcome) {
      case Outcome::kWouldBlock:
        return not_done;
      case Outcome::kDone:
        return done;
      case Outcome::kEmptied:
        return done_and_exhausted;
    }
    return done;
  }

  // As Asio's own operations complete: the handler moved out before the memory goes.
  static void Complete(void* owner, asio::detail::operation* base, const std::error_code&,
                       std::size_t) {
    auto* op = static_cast<ReadOp*>(base);
    ptr p = {asio::detail::addressof(op->handler_), op, op};
    asio::detail::handler_work<Handler, Executor> work(std::move(op->work_));
    asio::detail::binder1<Handler, std::error_code> handler(op->handler_, op->ec_);
    p.h = asio::detail::addressof(handler.handler_);
    p.reset();
    if (owner) work.complete(handler, handler.handler_);
  }

  Handler handler_;
  asio::detail::handler_work<Handler, Executor> work_;
  Read& read_;
};

template <typename Read>
struct StartRead {
  template <typename Handler>
  void operator()(Handler&& handler) const {
    using Op = ReadOp<std::decay_t<Handler>, Read>;
    Connection& socket = read.from;
    auto& implementation =
        (socket.*MemberOf(asio_members::SocketImplementation{})).get_implementation();
    Descriptor* descriptor = implementation.reactor_data_;
    const bool continuation = asio_handler_cont_helpers::is_continuation(handler);
    typename Op::ptr p = {asio::detail::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(handler, socket.get_executor(), read);
    Op* op = p.p;
    p.v = p.p = nullptr;
    auto& reactor =
        asio::use_service<Reactor>(asio::query(socket.get_executor(), asio::execution::context));
    // Every caller's socket is non-blocking already; Asio's own reads make it so first.
    if ((implementation.state_ & asio::detail::socket_ops::non_blocking) == 0 &&
        !asio::detail::socket_ops::set_internal_non_blocking(
            implementation.socket_, implementation.state_, true, op->ec_)) {
      reactor.post_immediate_completion(op, continuation);
      return;
    }
    // The socket's first such read: the peer's end joins the events it is registered for. Started
    // without a try, the read has Asio register the socket anew, with that event; Asio's own later
    // registrations keep it.
    bool first = false;
    if (descriptor) {
      auto& registered = descriptor->*MemberOf(asio_members::RegisteredEvents{});
      first = registered != 0 && (registered & EPOLLRDHUP) == 0;
      if (first) registered |= EPOLLRDHUP;
    }
    // The try as it starts happens within this call, if at all; later ones come from the reactor
    // on this thread, which runs nothing of the context before this returns.
    reactor.start_op(Reactor::read_op, implementation.socket_, implementation.reactor_data_, op,
                     continuation, !first);
    op->Started();
  }

  // Kept in the frame of each idle wait, as the socket is in the read: nothing twice.
  Read& read;
};

}  // namespace detail

// Completes, as (error), once `read` (callable as Outcome(Events)) has read from its socket
// (`read.from`) or failed, or with operation_aborted once the socket is cancelled or closed;
// `read` keeps what it read and how it failed. Cancelled only so, not through a cancellation slot.
template <typename Read>
auto ReadWhenReady(Read& read) {
  static_assert(std::is_same_v<decltype(read.from), Connection&>, "the read names its socket");
  return asio::async_initiate<decltype(use_nothrow) const&, void(std::error_code)>(
      detail::StartRead<Read>{read}, use_nothrow);
}

// Whether, after a read that stopped short of what it asked for, the socket holds nothing more
// that no later event would tell of: the events seen before it show no end of stream, urgent byte,
// error or hang-up, each of which stays after the bytes before it are read. Bytes and ends that
// arrive after those events make events of their own.
inline bool EmptiedByAShortRead(Events seen) {
  return seen != kNoneSeen && (seen & (EPOLLRDHUP | EPOLLPRI | EPOLLERR | EPOLLHUP)) == 0;
}

// Whether a read that found nothing may have stopped at an urgent byte, which no later event would
// tell of: only where the events seen show urgent data, or where none were seen.
inline bool UrgentMayBeNext(Events seen) {
  return seen == kNoneSeen || (seen & EPOLLPRI) != 0;
}

}  // namespace helper::asio_reactor
