// The platform layer on Linux.
#include "helper/platform/platform.hpp"

#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <thread>

namespace helper {

namespace {

// Takes the bare descriptor so that the listener and a connection can share it.
void SetKeepAliveTimes(int s) {
  const int seconds = 15;
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

}  // namespace

std::error_code PrepareListener(Listener& listener) {
  std::error_code ec;
  listener.set_option(asio::socket_base::reuse_address(true), ec);
  // Address reuse is the one option whose failure is reported; the later ones write to a separate
  // code, so ec is still clear at the return.
  if (ec) return ec;
  std::error_code ignored;
  listener.set_option(asio::ip::tcp::no_delay(true), ignored);
  listener.set_option(asio::socket_base::keep_alive(true), ignored);
  listener.set_option(asio::socket_base::out_of_band_inline(true), ignored);
  SetKeepAliveTimes(listener.native_handle());
  return ec;
}

void SetAcceptedConnectionOptions(Connection&) {}

int ListenBacklog() {
  std::ifstream file("/proc/sys/net/core/somaxconn");
  int backlog = 0;
  // A file that cannot be opened or parsed fails the extraction, and a value of zero or less is
  // refused too; both end in 128.
  if (file >> backlog && backlog > 0) return backlog;
  return 128;
}

void SetKeepAliveTimes(Connection& conn) {
  SetKeepAliveTimes(conn.native_handle());
}

std::string ErrorText(const std::error_code& ec) {
  return ec.message();
}

void PrepareProcess() {
  ::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  // A process may raise its soft limit up to the hard one without privilege: 1024 of 4096 becomes
  // 4096. If either call fails, the old limit stays.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::tm LocalTime(std::time_t when) {
  std::tm local{};
  // Fills the caller's own struct, where plain localtime would share one between threads.
  localtime_r(&when, &local);
  return local;
}

unsigned UsableCores() {
  cpu_set_t allowed;
  // Pid 0 means the calling thread. Confined to 4 of 16 cores, it gets 4; if the call fails, the
  // count falls back to hardware_concurrency, which may be 0 when unknown.
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  return std::thread::hardware_concurrency();
}

}  // namespace helper
