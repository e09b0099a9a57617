/*
 * Runs the program under test as a child process, with its stdout and stderr captured through
 * pipes. Nothing is read in the background: output is pulled when a reader asks and appended to a
 * buffer that is never cleared, so later calls return the earlier text too. WaitReady first reads
 * the start line, then proves the listener by connecting to it.
 */
#include "tests/support/server_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/net.hpp"

namespace test_support {
namespace {

std::vector<std::string> Command() {
  const char* command = std::getenv("PROXY_COMMAND");
  // An empty variable counts as unset. Words split at whitespace with no quoting, so no argument
  // can contain a space.
  std::istringstream words(command && *command ? command : PROXY_DEFAULT_PROGRAM);
  std::vector<std::string> argv;
  for (std::string word; words >> word;) argv.push_back(word);
  return argv;
}

// Appends what is available on fd within the timeout; false once the fd is at its end.
bool Drain(int fd, std::string& into, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  // A timeout or a poll error reports "not at the end", leaving the caller's deadline to stop the
  // loop.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;
  char chunk[4096];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  into.append(chunk, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

ServerProcess::ServerProcess() {
  int out[2], err[2];
  // Close-on-exec drops the original pipe ends in the child; the dup2 copies do not inherit the
  // flag and survive.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  const auto command = Command();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // With the parent's write ends closed, these read ends can reach end of file once the child is
  // gone.
  stdout_ = out[0];
  stderr_ = err[0];
}

ServerProcess::~ServerProcess() {
  // A child reaped by WaitExit is skipped, because its pid may already belong to another process.
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(stdout_);
  ::close(stderr_);
}

std::uint16_t ServerProcess::Port() {
  const char* port = std::getenv("PROXY_PORT");
  return static_cast<std::uint16_t>(port && *port ? std::atoi(port) : 1080);
}

std::string ServerProcess::ExpectedStartLine() {
  return "127.0.0.1:" + std::to_string(Port()) + " \n";
}

bool ServerProcess::IsWindowsProgram() {
  const char* command = std::getenv("PROXY_COMMAND");
  return command && std::string(command).find("wine") != std::string::npos;
}

std::string ServerProcess::ReadStdout(std::size_t bytes, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Waits in 50 ms slices to recheck the deadline; the result can be shorter or longer than
  // `bytes`.
  while (out_.size() < bytes && std::chrono::steady_clock::now() < deadline) {
    if (!Drain(stdout_, out_, 50ms)) break;
  }
  return out_;
}

std::string ServerProcess::ReadStderr(std::chrono::milliseconds settle) {
  const auto deadline = std::chrono::steady_clock::now() + settle;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Drain(stderr_, err_, 20ms)) break;
  }
  return err_;
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // A death by signal maps to 128 plus its number, as in a shell: SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

bool ServerProcess::WaitReady(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Compares length only: 16 characters for port 1080. Time spent here also counts against the
  // connect loop's deadline.
  if (ReadStdout(ExpectedStartLine().size(), timeout).size() < ExpectedStartLine().size()) {
    return false;
  }
  // The line is printed before the listener opens.
  while (std::chrono::steady_clock::now() < deadline) {
    if (Connect("127.0.0.1", Port())) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace test_support
