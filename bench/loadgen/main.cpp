// loadgen MODE [options]: measures a SOCKS5 proxy (or, with --direct, plain loopback) and prints
// one JSON line of figures. Exit status 0 only when every byte arrived as sent.
//
// Modes: upload, download (--streams N --bytes B per stream), churn (--workers W --seconds S
// --sources N), pingpong (--rounds R --seconds S), idle (--connections K [--until-full]
// [--hold S])).
// Route: --proxy PORT (on 127.0.0.1) or --direct. --pid PID: the proxy process whose CPU time,
// resident memory and descriptors are read; with --count-calls, churn and pingpong also count its
// system calls (by perf, which must be installed). --limit S: the whole run's time bound.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "loadgen/destination.hpp"
#include "loadgen/modes.hpp"

namespace {

using namespace loadgen;

[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(
      stderr,
      "loadgen: %s\nusage: loadgen upload|download|churn|pingpong|idle "
      "(--proxy PORT | --direct) [--pid PID [--count-calls]] [--streams N] [--bytes B] [--seconds "
      "S] "
      "[--workers W] [--sources N] [--rounds R] [--connections K] [--until-full] [--hold S] "
      "[--ports P] [--limit S]\n",
      problem.c_str());
  std::exit(2);
}

struct Command {
  std::string Mode;
  loadgen::Options Options;
  unsigned Ports = 8;
  double LimitSeconds = 120;
  bool RouteGiven = false;
};

Command Parse(int argc, char** argv) {
  if (argc < 2) Usage("no mode");
  Command command;
  command.Mode = argv[1];
  auto& o = command.Options;
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    const auto value = [&]() -> double {
      if (i + 1 >= argc) Usage(flag + " needs a value");
      char* end = nullptr;
      const double v = std::strtod(argv[++i], &end);
      if (*end != '\0' || v < 0) Usage("bad value for " + flag);
      return v;
    };
    if (flag == "--proxy") {
      o.Route.Proxy = Loopback(static_cast<std::uint16_t>(value()));
      command.RouteGiven = true;
    } else if (flag == "--direct") {
      o.Route.Proxy.reset();
      command.RouteGiven = true;
    } else if (flag == "--pid") {
      o.ProxyPid = static_cast<pid_t>(value());
    } else if (flag == "--count-calls") {
      o.CountCalls = true;
    } else if (flag == "--streams") {
      o.Streams = static_cast<unsigned>(value());
    } else if (flag == "--bytes") {
      o.Bytes = static_cast<std::uint64_t>(value());
    } else if (flag == "--seconds") {
      o.Seconds = value();
    } else if (flag == "--workers") {
      o.Workers = static_cast<unsigned>(value());
    } else if (flag == "--sources") {
      o.Sources = static_cast<unsigned>(value());
    } else if (flag == "--rounds") {
      o.Rounds = static_cast<unsigned>(value());
    } else if (flag == "--connections") {
      o.Connections = static_cast<unsigned>(value());
    } else if (flag == "--hold") {
      o.HoldSeconds = value();
    } else if (flag == "--until-full") {
      o.UntilFull = true;
    } else if (flag == "--ports") {
      command.Ports = static_cast<unsigned>(value());
    } else if (flag == "--limit") {
      command.LimitSeconds = value();
    } else {
      Usage("unknown option " + flag);
    }
  }
  if (!command.RouteGiven) Usage("give --proxy PORT or --direct");
  if (o.Streams == 0 || o.Workers == 0 || o.Sources == 0 || o.Sources > 200 || command.Ports == 0 ||
      o.Rounds == 0 || o.Connections == 0) {
    Usage("counts must be positive (and --sources at most 200)");
  }
  return command;
}

Outcome RunMode(const Command& command) {
  const auto& o = command.Options;
  if (command.Mode == "upload") return Throughput(o, Job::Upload);
  if (command.Mode == "download") return Throughput(o, Job::Download);
  if (command.Mode == "churn") return Churn(o);
  if (command.Mode == "pingpong") return PingPong(o);
  if (command.Mode == "idle") return Idle(o);
  Usage("unknown mode " + command.Mode);
}

}  // namespace

int main(int argc, char** argv) {
  Command command = Parse(argc, argv);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const Destinations destinations = StartDestinations(command.Ports, std::min(8u, cores));
  if (destinations.Pid < 0) return 1;
  command.Options.Ports = destinations.Ports;

  // Whatever hangs, the run ends by itself.
  std::thread([&destinations, limit = command.LimitSeconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(limit));
    std::fprintf(stderr, "loadgen: no result within %g s\n", limit);
    StopDestinations(destinations);
    std::_Exit(3);
  }).detach();

  const Outcome outcome = RunMode(command);
  StopDestinations(destinations);
  if (!outcome.Ok) {
    std::fprintf(stderr, "loadgen %s: FAILED: %s\n", command.Mode.c_str(), outcome.Error.c_str());
    return 1;
  }
  std::printf("{\"mode\":\"%s\"%s}\n", command.Mode.c_str(), outcome.Fields.c_str());
  return 0;
}
