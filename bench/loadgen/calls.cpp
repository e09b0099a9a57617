/*
 * Runs `perf stat` as a child process and steers it through two named pipes in a temporary folder,
 * one carrying commands and the other perf's acknowledgements. Attach builds the folder, starts
 * perf with its counters off and waits for a first acknowledgement; Begin switches them on, and
 * End switches them off, interrupts perf and parses the total from its output file. The object
 * owns the child, both descriptors and the folder, so they go away with it whichever step fails.
 */
#include "loadgen/calls.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "loadgen/proc.hpp"

extern char** environ;

namespace loadgen {
namespace {

// perf answers a command within milliseconds; this bound only ends a run whose perf hangs.
constexpr auto kPerfAnswers = std::chrono::seconds(10);

std::string FileText(const std::string& path) {
  // A file that cannot be opened yields an empty string, not an error.
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string Joined(const std::vector<pid_t>& pids) {
  std::string text;
  for (pid_t pid : pids) {
    if (!text.empty()) text += ',';
    text += std::to_string(pid);
  }
  return text;
}

// The count in perf's CSV output (-x,): "COUNT,,raw_syscalls:sys_enter,...".
std::optional<double> CountIn(const std::string& output) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(",raw_syscalls:sys_enter,") == std::string::npos) continue;
    char* end = nullptr;
    const double count = std::strtod(line.c_str(), &end);
    // "1234,,raw_syscalls:sys_enter,..." gives 1234, with `end` on the first comma. A line
    // starting with text such as "<not counted>" converts nothing, so it is skipped instead of
    // being read as zero.
    if (end != line.c_str() && *end == ',') return count;
  }
  return std::nullopt;
}

// Whether perf has exited, reaping it if so.
bool Exited(pid_t perf) {
  int status = 0;
  // With WNOHANG the result is 0 while perf still runs. Once this returns true the pid is reaped,
  // so callers must reset perf_ before the number can be reused.
  return ::waitpid(perf, &status, WNOHANG) == perf;
}

}  // namespace

std::optional<CallCount> CallCount::Attach(pid_t proxy, std::string& error) {
  CallCount count;
  char dir[] = "/tmp/loadgen-calls-XXXXXX";
  if (!::mkdtemp(dir)) {
    error = std::string("no folder for perf: ") + std::strerror(errno);
    return std::nullopt;
  }
  // Stored at once, so that the destructor removes the folder on each later failure return.
  count.dir_ = dir;
  const std::string control = count.dir_ + "/control", ack = count.dir_ + "/ack";
  // Opened for reading and writing, so that neither open waits for perf's.
  if (::mkfifo(control.c_str(), 0600) != 0 || ::mkfifo(ack.c_str(), 0600) != 0 ||
      (count.control_ = ::open(control.c_str(), O_RDWR | O_CLOEXEC)) < 0 ||
      (count.ack_ = ::open(ack.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK)) < 0) {
    error = std::string("no fifos for perf: ") + std::strerror(errno);
    return std::nullopt;
  }
  const std::string log = count.dir_ + "/log", counts = count.dir_ + "/counts";
  const std::string controls = "fifo:" + control + "," + ack, pids = Joined(ProcessTree(proxy));
  // These pointers borrow from the strings above, which must stay alive until the spawn. "-D -1"
  // starts perf with its events disabled.
  std::vector<const char*> argv{
      "perf", "stat",       "-e",        "raw_syscalls:sys_enter", "-x", ",",
      "-D",   "-1",         "--control", controls.c_str(),         "-o", counts.c_str(),
      "-p",   pids.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT, 0600);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int spawned = ::posix_spawnp(&count.perf_, "perf", &actions, nullptr,
                                     const_cast<char* const*>(argv.data()), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number, hence strerror(spawned) and not errno.
  if (spawned != 0) {
    count.perf_ = -1;
    error = std::string("perf (linux-perf, scripts/deps bench): ") + std::strerror(spawned);
    return std::nullopt;
  }
  // Acknowledged only once perf has its counters open on every thread, off.
  if (!count.Command("disable", error)) return std::nullopt;
  return count;
}

CallCount::CallCount(CallCount&& other) noexcept
    : dir_(std::move(other.dir_)),
      perf_(std::exchange(other.perf_, -1)),
      control_(std::exchange(other.control_, -1)),
      ack_(std::exchange(other.ack_, -1)) {
  // A moved-from string may keep its text; an empty dir_ stops the old object's destructor from
  // deleting the folder now owned by the new one.
  other.dir_.clear();
}

CallCount::~CallCount() {
  // The guard matters because kill with pid -1 would signal every process the caller may signal.
  if (perf_ > 0) {
    ::kill(perf_, SIGKILL);
    ::waitpid(perf_, nullptr, 0);
  }
  if (control_ >= 0) ::close(control_);
  if (ack_ >= 0) ::close(ack_);
  if (dir_.empty()) return;
  for (const char* name : {"/control", "/ack", "/log", "/counts"}) ::unlink((dir_ + name).c_str());
  ::rmdir(dir_.c_str());
}

bool CallCount::Begin(std::string& error) {
  return Command("enable", error);
}

std::optional<double> CallCount::End(std::string& error) {
  // Counting stops before the interrupt, so calls made while perf shuts down stay out of the
  // total.
  if (!Command("disable", error)) return std::nullopt;
  ::kill(perf_, SIGINT);
  const auto deadline = std::chrono::steady_clock::now() + kPerfAnswers;
  while (!Exited(perf_)) {
    if (std::chrono::steady_clock::now() > deadline) {
      error = "perf did not end";
      return std::nullopt;
    }
    ::usleep(10'000);
  }
  perf_ = -1;
  // Read only after perf has exited, since it writes its totals on the way out.
  const auto found = CountIn(FileText(dir_ + "/counts"));
  if (!found) error = "no count from perf: " + FileText(dir_ + "/counts");
  return found;
}

// Sends a control command and waits for perf's acknowledgement.
bool CallCount::Command(const char* command, std::string& error) {
  const std::string line = std::string(command) + "\n";
  if (::write(control_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    error = "perf's control fifo took no command";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kPerfAnswers;
  std::string answer;
  while (answer.find('\n') == std::string::npos) {
    // This side holds both fifos open for reading and writing, so a dead perf causes neither a
    // failed write nor an end of stream; only its exit reveals it.
    if (Exited(perf_)) {
      perf_ = -1;
      error = "perf: " + FileText(dir_ + "/log");
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      error = std::string("perf did not acknowledge ") + command;
      return false;
    }
    pollfd ready{ack_, POLLIN, 0};
    // The 100 ms bound brings the loop back to the exit and deadline checks even when nothing
    // arrives.
    if (::poll(&ready, 1, 100) <= 0) continue;
    char bytes[16];
    const ssize_t n = ::read(ack_, bytes, sizeof bytes);
    if (n > 0) answer.append(bytes, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace loadgen
