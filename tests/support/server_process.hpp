// The program under test, started as a child process: by default the server-linux of this build,
// or whatever the environment names (PROXY_COMMAND, listening on PROXY_PORT), e.g. the Windows
// program under Wine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace test_support {

using namespace std::chrono_literals;

class ServerProcess {
 public:
  ServerProcess();   // starts it; stdout and stderr are captured
  ~ServerProcess();  // kills it, if still running
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  static std::uint16_t Port();
  static std::string ExpectedStartLine();
  // The Windows program under Wine, as the windows stage runs it.
  static bool IsWindowsProgram();

  // What it wrote on stdout, once `bytes` have arrived or the timeout has passed.
  std::string ReadStdout(std::size_t bytes, std::chrono::milliseconds timeout = 20s);
  // Everything it has written on stderr so far, waiting `settle` for more to arrive.
  std::string ReadStderr(std::chrono::milliseconds settle = 200ms);
  // Its exit status, once it has exited within the timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = 20s);
  // Waits for the start line and for the listener to accept.
  bool WaitReady(std::chrono::milliseconds timeout = 20s);
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string out_;
  std::string err_;
  bool exited_ = false;
};

}  // namespace test_support
