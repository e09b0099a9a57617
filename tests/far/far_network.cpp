#include "tests/far/far_network.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace far {
namespace {

std::string Quote(const std::string& text) {
  return "\"" + text + "\"";
}

std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) out += (out.size() > 1 ? ", " : "") + Quote(item);
  return out + "]";
}

std::string LayoutJson(const Layout& layout) {
  std::string hosts;
  for (const auto& h : layout.hosts) {
    hosts += (hosts.empty() ? "" : ", ") + std::string("{\"name\": ") + Quote(h.name) +
             ", \"addresses\": " + List(h.addresses) +
             ", \"delay_ms\": " + std::to_string(h.delayMs) +
             ", \"jitter_ms\": " + std::to_string(h.jitterMs) +
             ", \"loss_percent\": " + std::to_string(h.lossPercent) +
             ", \"name_server\": " + (h.nameServer ? "true" : "false") + "}";
  }
  std::string names, after;
  const auto ms = [](int v) { return v == kNever ? std::string("null") : std::to_string(v); };
  for (const auto& n : layout.names) {
    names += (names.empty() ? "" : ", ") + Quote(n.name) + ": " + List(n.addresses);
    if (n.aAfterMs == 0 && n.aaaaAfterMs == 0) continue;
    after += (after.empty() ? "" : ", ") + Quote(n.name) + ": {\"A\": " + ms(n.aAfterMs) +
             ", \"AAAA\": " + ms(n.aaaaAfterMs) + "}";
  }
  return "{\"hosts\": [" + hosts + "], \"black_holes\": " + List(layout.blackHoles) +
         ", \"names\": {" + names + "}, \"answer_after_ms\": {" + after + "}}";
}

// The resolver sorts by these: every listed address gets a precedence of its own, in the order of
// the names, so the platform's order is the one the test wrote down (by default glibc may put
// IPv4 first or last, and leaves addresses of one family in whatever order the server sent).
std::string GaiConf(const Layout& layout) {
  std::vector<std::string> seen;
  std::string conf;
  for (const auto& n : layout.names) {
    for (const auto& a : n.addresses) {
      if (std::find(seen.begin(), seen.end(), a) != seen.end()) continue;
      seen.push_back(a);
      const std::string v6 = a.find(':') == std::string::npos ? "::ffff:" + a : a;
      conf += "precedence " + v6 + "/128 " + std::to_string(1000 - seen.size()) + "\n";
    }
  }
  return conf + "precedence ::/0 1\n";
}

std::string NameServer(const Layout& layout) {
  for (const auto& h : layout.hosts) {
    if (!h.nameServer) continue;
    for (const auto& a : h.addresses) {
      if (a.find(':') == std::string::npos) return a;
    }
  }
  return "";
}

}  // namespace

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

std::pair<bool, std::string> RunCommand(const std::vector<std::string>& argv,
                                        const std::string& input) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return {false, "pipe"};
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return {false, "pipe"};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  const bool written =
      ::write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  ::close(in[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {written && WIFEXITED(status) && WEXITSTATUS(status) == 0, text};
}

Network::Network(const Layout& layout) {
  if (::geteuid() != 0) {
    error_ = "needs root for network namespaces";
    return;
  }
  error_ = Build(layout);
  if (!error_.empty()) TearDown();
}

// Everything is mounted in a mount namespace of this process's own: the namespaces' names
// (/run/netns) and the resolver's files reach the proxy that it starts and nothing else, and go
// away with the process however it ends. Made before any other thread runs, as the kernel demands.
std::string Network::Build(const Layout& layout) {
  static pid_t privateMountsOf = 0;  // a forked child makes its own
  if (privateMountsOf != ::getpid()) {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("private mounts: ") + std::strerror(errno);
    }
    privateMountsOf = ::getpid();
  }
  auto [ok, text] = RunCommand({"python3", FAR_NETBED, "up"}, LayoutJson(layout));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (!ok) return "netbed up: " + text;
  state_ = text.substr(text.rfind('\n') + 1);
  return layout.names.empty() ? "" : OverlayResolverFiles(layout);
}

// The resolver's files, bind-mounted in this process's mount namespace (see Build).
std::string Network::OverlayResolverFiles(const Layout& layout) {
  const std::vector<std::pair<std::string, std::string>> files{
      {"/etc/resolv.conf",
       "nameserver " + NameServer(layout) + "\n" +
           (layout.resolverOptions.empty() ? "" : "options " + layout.resolverOptions + "\n")},
      {"/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n"},
      {"/etc/nsswitch.conf", "hosts: files dns\n"},
      {"/etc/gai.conf", GaiConf(layout)}};
  for (const auto& [target, content] : files) {
    const std::string source = state_ + "/etc-" + target.substr(target.rfind('/') + 1);
    std::ofstream(source) << content;
    files_.push_back(source);
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return "bind mount over " + target + ": " + std::strerror(errno);
    }
    mounted_.push_back(target);
  }
  return "";
}

Network::~Network() {
  TearDown();
}

void Network::TearDown() {
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), 0);
  mounted_.clear();
  if (!state_.empty()) {
    const auto [ok, text] = RunCommand({"python3", FAR_NETBED, "down", state_});
    if (!ok) std::fprintf(stderr, "netbed down %s: %s\n", state_.c_str(), text.c_str());
    state_.clear();
  }
}

Listener Network::ListenOn(const std::string& host, const std::string& address,
                           std::uint16_t port) const {
  const std::string netns = "/run/netns/" + state_.substr(state_.rfind('/') + 1) + "-" + host;
  std::optional<Listener> listener;
  std::exception_ptr failure;
  // A thread's network namespace is its own: this one moves, makes the socket and ends, and the
  // socket stays in the namespace it was made in.
  std::thread([&] {
    try {
      const int fd = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        throw std::runtime_error("cannot enter " + netns + ": " + std::strerror(errno));
      }
      ::close(fd);
      listener.emplace(address, port);
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*listener);
}

// In a new process: glibc does not always read a changed gai.conf again, and the proxy under test
// is a new process too.
std::vector<std::string> Network::Resolve(const std::string& name) {
  const auto [ok, text] = RunCommand({"getent", "ahosts", name});
  std::vector<std::string> addresses;
  std::istringstream lines(text);
  for (std::string line; ok && std::getline(lines, line);) {
    std::istringstream words(line);
    std::string address, type;
    if (words >> address >> type && type == "STREAM") addresses.push_back(address);
  }
  return addresses;
}

}  // namespace far
