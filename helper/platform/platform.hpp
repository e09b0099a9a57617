// What each platform provides to the shared code. Every function here has one definition per
// platform, in platform_linux.cpp and platform_windows.cpp; CMake builds the target's one. The
// relay's platform part is declared in relay/relay_chunk.hpp.
#pragma once

#include <ctime>
#include <string>
#include <system_error>

#include "helper/runtime/io.hpp"

namespace helper {

// Options a listener needs between open and bind. Linux: address reuse, so that a restarted
// server binds while connections of the last one linger in TIME_WAIT; and the connection options
// (no-delay, keep-alive and its times, urgent bytes in line), which every accepted connection
// inherits there, so that accepting one costs no further system call. Failures of the latter are
// ignored, as they are on a connection. Windows: urgent bytes in line only, inherited too, so that
// they are in line before any byte can arrive; no address reuse, because there it lets another
// process take the port over.
std::error_code PrepareListener(Listener& listener);

// The connection options that an accepted connection does not inherit from its listener. Linux:
// none. Windows: all of them (SetConnectionOptions).
void SetAcceptedConnectionOptions(Connection& conn);

// The largest backlog the system accepts. Linux: net.core.somaxconn (128 if unreadable).
// Windows: SOMAXCONN, which the system reads as "as many as it allows".
int ListenBacklog();

// Keep-alive probes after 15 s idle, every 15 s. Linux: the socket options, the probe count left
// to the system. Windows: the options where the system has them (count 9), else the older ioctl.
// Failures are ignored.
void SetKeepAliveTimes(Connection& conn);

// An error's text as the platform words it, meaningful also where that wording is generic.
// Linux: the message as it is. Windows: the system's text in UTF-8 (ours where it has none, as
// under Wine), followed by the code.
std::string ErrorText(const std::error_code& ec);

// Once at start: no signal for writes to a peer that has gone. Linux: the open-file limit raised
// as far as allowed. Windows: standard output and error in binary mode, so that a line feed is
// not written as CR LF.
void PrepareProcess();

// The calendar time of `when` in the local time zone, safe to call from any thread.
std::tm LocalTime(std::time_t when);

// The cores this process may run on. Linux: those of its affinity mask (taskset, a container's
// cpuset). Windows: all the machine has.
unsigned UsableCores();

}  // namespace helper
