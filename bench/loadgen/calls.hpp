// The system calls a proxy makes over a measured stretch, counted by perf in the kernel
// (raw_syscalls:sys_enter): untraced, so the proxy runs as it does unmeasured. Every thread of
// every process of the proxy's tree is counted, those it starts during the stretch too.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace loadgen {

class CallCount {
 public:
  // Attaches perf to the proxy with its counters off. Fails (with the reason) where perf cannot
  // be started or cannot count, so that no figure is reported that was not measured.
  static std::optional<CallCount> Attach(pid_t proxy, std::string& error);
  CallCount(CallCount&& other) noexcept;
  CallCount& operator=(CallCount&&) = delete;
  ~CallCount();

  // Counts from here on; false when perf did not confirm.
  bool Begin(std::string& error);
  // Stops counting and ends perf: the calls made since Begin.
  std::optional<double> End(std::string& error);

 private:
  CallCount() = default;
  bool Command(const char* command, std::string& error);

  std::string dir_;  // perf's control and acknowledgement fifos and its output
  pid_t perf_ = -1;
  int control_ = -1;
  int ack_ = -1;
};

}  // namespace loadgen
