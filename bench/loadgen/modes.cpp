/*
 * Runs each kind of load and turns it into an Outcome holding either JSON fields or an error.
 * Throughput and Churn prepare threads that wait on a latch; RunTimed releases and joins them and
 * reads the proxy's cost on both sides. PingPong and Idle work on the calling thread. Bulk and
 * echo payload follows Pattern by seed and offset, and the receiving end checks it, so a changed
 * byte fails the run. CPU and memory figures are added only when the proxy's process could be
 * read.
 */
#include "loadgen/modes.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "loadgen/calls.hpp"
#include "loadgen/pattern.hpp"
#include "loadgen/proc.hpp"

namespace loadgen {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 256 * 1024;
// Also the size of EchoOnce's buffer, so `n` there must not exceed it.
constexpr std::size_t kEchoSize = 64;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The leading comma lets fields be joined freely after the mode. Six digits are kept: 1234567
// prints as 1.23457e+06.
std::string Field(const char* name, double value) {
  char text[96];
  std::snprintf(text, sizeof text, ",\"%s\":%.6g", name, value);
  return text;
}

// The first error wins; later ones only confirm that the run failed.
class Failure {
 public:
  void Set(std::string error) {
    std::lock_guard lock(mutex_);
    if (error_.empty()) error_ = std::move(error);
    failed_ = true;
  }
  bool Failed() const { return failed_; }
  // Reads error_ without the lock, so it is for after the workers are joined.
  Outcome Result(std::string fields) const {
    if (!failed_) return {true, "", std::move(fields)};
    return {false, error_, ""};
  }

 private:
  std::mutex mutex_;
  std::string error_;
  std::atomic<bool> failed_{false};
};

double Percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  // Rounds down: with 100 values p 0.99 gives index 98 and 0.5 gives 49. The empty case is handled
  // first because size() - 1 would wrap. The caller's vector is left reordered.
  const auto k = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

std::uint64_t SeedOf(unsigned i) {
  // Distinct for each `i`: 0 gives 104729 and 1 gives 112648.
  return 7919ULL * i + 104729ULL;
}

bool Upload(const Socket& s, std::uint64_t seed, std::uint64_t bytes, std::string& error) {
  const auto& pattern = Pattern::Get();
  for (std::uint64_t done = 0; done < bytes;) {
    const std::size_t n = std::min<std::uint64_t>(kChunk, bytes - done);
    if (!WriteFull(s.Fd(), pattern.At(seed, done), n)) {
      error = "upload write failed after " + std::to_string(done) + " bytes";
      return false;
    }
    done += n;
  }
  // The destination answers with the number of bytes it checked, or kUploadMismatch. Waiting for
  // it makes the measured time cover arrival, not just the handover to the kernel.
  std::uint64_t answer = 0;
  if (!ReadFull(s.Fd(), &answer, sizeof answer) || answer != bytes) {
    error = answer == kUploadMismatch ? "uploaded bytes arrived changed" : "upload not confirmed";
    return false;
  }
  return true;
}

bool Download(const Socket& s, std::uint64_t seed, std::uint64_t bytes, std::string& error) {
  const auto& pattern = Pattern::Get();
  auto buffer = std::make_unique<std::uint8_t[]>(kChunk);
  for (std::uint64_t done = 0; done < bytes;) {
    const std::size_t want = std::min<std::uint64_t>(kChunk, bytes - done);
    const ssize_t n = ::recv(s.Fd(), buffer.get(), want, 0);
    if (n <= 0) {
      error = "download ended after " + std::to_string(done) + " bytes";
      return false;
    }
    if (!pattern.Matches(seed, done, buffer.get(), static_cast<std::size_t>(n))) {
      error = "downloaded bytes arrived changed at " + std::to_string(done);
      return false;
    }
    done += static_cast<std::uint64_t>(n);
  }
  // The right number of bytes is not enough: surplus data or a connection left open also fails.
  if (!ReadsEnd(s.Fd())) {
    error = "download not ended by the destination's close";
    return false;
  }
  return true;
}

// Sends `n` bytes of the stream at offset and checks that the same come back.
bool EchoOnce(const Socket& s, std::uint64_t seed, std::uint64_t offset, std::size_t n,
              std::string& error) {
  const auto& pattern = Pattern::Get();
  std::uint8_t back[kEchoSize];
  if (!WriteFull(s.Fd(), pattern.At(seed, offset), n) || !ReadFull(s.Fd(), back, n)) {
    error = "echo lost";
    return false;
  }
  if (!pattern.Matches(seed, offset, back, n)) {
    error = "echo arrived changed";
    return false;
  }
  return true;
}

// Connect, negotiate, one echo, and the end of stream that the destination's close causes.
bool Session(const Options& options, unsigned port, std::uint64_t seed, const sockaddr_in* source,
             std::string& error) {
  // With 8 ports, `port` 10 takes index 2, so callers can pass a running number.
  Socket s = Open(options.Route, options.Ports[port % options.Ports.size()], options.TimeoutMs,
                  error, source);
  if (!s) return false;
  if (!SendHeader(s, Header{Job::Echo, kEchoSize, seed})) {
    error = "header lost";
    return false;
  }
  if (!EchoOnce(s, seed, 0, kEchoSize, error)) return false;
  // The far side closes first, so TCP's TIME_WAIT does not fall on this client's port.
  if (!ReadsEnd(s.Fd())) {
    error = "session not ended by the destination's close";
    return false;
  }
  return true;
}

// The proxy's system calls over a measured stretch, where they are asked for.
class MaybeCalls {
 public:
  explicit MaybeCalls(const Options& options)
      : wanted_(options.CountCalls && options.ProxyPid),
        count_(wanted_ ? CallCount::Attach(options.ProxyPid, error_) : std::nullopt),
        failed_(wanted_ && !count_) {}
  // True also when no counting was asked for; End then returns nothing and Error stays empty.
  bool Begin() {
    if (count_ && !count_->Begin(error_)) failed_ = true;
    return !failed_;
  }
  std::optional<double> End() {
    if (!count_ || failed_) return std::nullopt;
    auto calls = count_->End(error_);
    failed_ = !calls;
    return calls;
  }
  // Why counting failed, or empty.
  std::string Error() const { return failed_ ? "counting system calls: " + error_ : ""; }

 private:
  // Declaration order matters: Attach writes error_ while count_ is initialised from wanted_, and
  // failed_ is computed from both.
  std::string error_;
  bool wanted_;
  std::optional<CallCount> count_;
  bool failed_;
};

struct Timed {
  double Elapsed = 0;
  std::optional<double> ProxyCpu;  // seconds, when the proxy's process can be read
  std::optional<double> Calls;     // when asked for
};

// Releases the threads waiting on `start` and joins them; returns the wall time, and the proxy's
// CPU seconds and system calls over that time.
Timed RunTimed(pid_t proxy, std::latch& start, std::vector<std::thread>& threads,
               MaybeCalls* calls = nullptr) {
  // Waiting for perf's answer comes before the clock starts. If Begin fails the threads are still
  // released, as they would otherwise block the join; the caller finds the reason in Error.
  const bool counting = calls && calls->Begin();
  const ProcessCost before = ReadCost(proxy);
  const auto begin = Clock::now();
  start.count_down();
  for (auto& thread : threads) thread.join();
  Timed timed;
  timed.Elapsed = Seconds(Clock::now() - begin);
  const ProcessCost after = ReadCost(proxy);
  // Ending perf takes time, so it follows the clock and the CPU reading.
  if (counting) timed.Calls = calls->End();
  if (proxy && before.Found) timed.ProxyCpu = after.CpuSeconds - before.CpuSeconds;
  return timed;
}

}  // namespace

Outcome Throughput(const Options& options, Job direction) {
  Failure failure;
  std::vector<Socket> sockets;
  for (unsigned i = 0; i < options.Streams; ++i) {
    std::string error;
    sockets.push_back(
        Open(options.Route, options.Ports[i % options.Ports.size()], options.TimeoutMs, error));
    if (!sockets.back()) return {false, "stream " + std::to_string(i) + ": " + error, ""};
  }
  std::latch start(1);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < options.Streams; ++i) {
    // `i` is captured by value since the loop changes it. `sockets` no longer grows, so references
    // into it hold.
    threads.emplace_back([&, i] {
      start.wait();
      const Header header{direction, options.Bytes, SeedOf(i)};
      std::string error;
      if (!SendHeader(sockets[i], header)) error = "header lost";
      const bool ok =
          error.empty() &&
          (direction == Job::Upload ? Upload(sockets[i], header.seed, header.count, error)
                                    : Download(sockets[i], header.seed, header.count, error));
      if (!ok) failure.Set("stream " + std::to_string(i) + ": " + error);
    });
  }
  const auto [elapsed, proxyCpu, calls] = RunTimed(options.ProxyPid, start, threads);
  // Decimal gigabytes: 4 streams of 1000000000 bytes are 4 GB, and in 2 s that is 16 gbps.
  const double gigabytes = static_cast<double>(options.Bytes) * options.Streams / 1e9;
  std::string fields = Field("gbps", gigabytes * 8 / elapsed) + Field("seconds", elapsed);
  if (proxyCpu) fields += Field("cpu_s_per_gb", *proxyCpu / gigabytes);
  return failure.Result(fields);
}

Outcome Churn(const Options& options) {
  Failure failure;
  // One vector per worker, so latencies are recorded without a lock.
  std::vector<std::vector<double>> latencies(options.Workers);
  MaybeCalls counter(options);
  if (!counter.Error().empty()) return {false, counter.Error(), ""};
  const auto deadline = Clock::now() + std::chrono::duration<double>(options.Seconds);
  // Bounds the loop and spaces the seeds: session 5 of worker 2 uses SeedOf(2000005), apart from
  // its neighbours' numbers.
  constexpr unsigned kMostPerWorker = 1'000'000;
  std::latch start(1);
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < options.Workers; ++w) {
    threads.emplace_back([&, w] {
      // With 3 sources worker 4 gets last byte 11. Each source address has its own range of local
      // ports, which many short connections could otherwise use up.
      const sockaddr_in source = Loopback(0, static_cast<std::uint8_t>(10 + w % options.Sources));
      start.wait();
      // The deadline is checked between sessions, so the last one runs to its end and the rate is
      // divided by the real elapsed time.
      for (unsigned i = 0; i < kMostPerWorker && !failure.Failed() && Clock::now() < deadline;
           ++i) {
        const auto begin = Clock::now();
        std::string error;
        if (!Session(options, w + i, SeedOf(w * kMostPerWorker + i), &source, error)) {
          failure.Set("session: " + error);
          return;
        }
        latencies[w].push_back(Seconds(Clock::now() - begin) * 1e6);
      }
    });
  }
  const auto [elapsed, proxyCpu, calls] = RunTimed(options.ProxyPid, start, threads, &counter);
  // Set after the join, so an earlier session error keeps precedence.
  if (!counter.Error().empty()) failure.Set(counter.Error());
  std::vector<double> all;
  for (const auto& worker : latencies) all.insert(all.end(), worker.begin(), worker.end());
  const double sessions = static_cast<double>(all.size());
  // An empty run would otherwise report zeros as if they were a result.
  if (all.empty() && !failure.Failed()) failure.Set("no session completed");
  std::string fields = Field("sessions_per_s", sessions / elapsed) + Field("sessions", sessions) +
                       Field("p50_us", Percentile(all, 0.5)) +
                       Field("p99_us", Percentile(all, 0.99));
  if (proxyCpu && sessions > 0) {
    fields += Field("cpu_us_per_session", *proxyCpu * 1e6 / sessions);
  }
  if (calls && sessions > 0) fields += Field("calls_per_session", *calls / sessions);
  return failure.Result(fields);
}

Outcome PingPong(const Options& options) {
  // Attached before the connection is made, so that a thread the proxy starts for it is counted.
  MaybeCalls counter(options);
  if (!counter.Error().empty()) return {false, counter.Error(), ""};
  std::string error;
  Socket s = Open(options.Route, options.Ports.front(), options.TimeoutMs, error);
  if (!s) return {false, error, ""};
  const std::uint64_t seed = SeedOf(1);
  // The count covers all rounds: 1000 rounds are 64000 bytes. Widening first keeps the product
  // from wrapping at 32 bits.
  if (!SendHeader(s, Header{Job::Echo, std::uint64_t{options.Rounds} * kEchoSize, seed})) {
    return {false, "header lost", ""};
  }
  const auto deadline = Clock::now() + std::chrono::duration<double>(options.Seconds);
  std::vector<double> latencies;
  latencies.reserve(options.Rounds);
  if (!counter.Begin()) return {false, counter.Error(), ""};
  const ProcessCost before = ReadCost(options.ProxyPid);
  // The deadline can end this before the announced count is used up, so no end of stream is
  // awaited afterwards.
  for (unsigned r = 0; r < options.Rounds && Clock::now() < deadline; ++r) {
    const auto begin = Clock::now();
    if (!EchoOnce(s, seed, std::uint64_t{r} * kEchoSize, kEchoSize, error)) {
      return {false, "round " + std::to_string(r) + ": " + error, ""};
    }
    latencies.push_back(Seconds(Clock::now() - begin) * 1e6);
  }
  const ProcessCost after = ReadCost(options.ProxyPid);
  const auto calls = counter.End();
  if (!counter.Error().empty()) return {false, counter.Error(), ""};
  const double rounds = static_cast<double>(latencies.size());
  std::string fields = Field("rounds", rounds) + Field("p50_us", Percentile(latencies, 0.5)) +
                       Field("p99_us", Percentile(latencies, 0.99));
  if (options.ProxyPid && before.Found && rounds > 0) {
    fields += Field("cpu_us_per_round", (after.CpuSeconds - before.CpuSeconds) * 1e6 / rounds);
  }
  if (calls && rounds > 0) fields += Field("calls_per_round", *calls / rounds);
  return {true, "", fields};
}

namespace {

// Every held connection answers one byte, all of them written before any is read.
bool AllRelay(const std::vector<Socket>& held, std::uint8_t byte, std::string& error) {
  // `byte` must not be kHoldQuit, which the destination answers by closing.
  for (const auto& s : held) {
    if (!WriteFull(s.Fd(), &byte, 1)) {
      error = "a held connection took no byte";
      return false;
    }
  }
  for (const auto& s : held) {
    std::uint8_t back = 0;
    if (!ReadFull(s.Fd(), &back, 1) || back != byte) {
      error = "a held connection relays no more";
      return false;
    }
  }
  return true;
}

// After the held connections are gone the proxy must take new clients again (an accept that
// failed may be retried only after a pause).
bool ServesAgain(const Options& options, std::string& error) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (unsigned attempt = 0; attempt < 100 && Clock::now() < deadline; ++attempt) {
    if (Session(options, attempt, SeedOf(attempt), nullptr, error)) return true;
    // The pause leaves time for the proxy to recover; `error` keeps the latest attempt's reason.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error = "no new session after the held ones left: " + error;
  return false;
}

}  // namespace

Outcome Idle(const Options& options) {
  std::string error;
  // Three sessions before the baseline, so that what the proxy sets up on first use is not charged
  // to the held connections.
  for (unsigned i = 0; i < 3; ++i) {
    if (!Session(options, i, SeedOf(i), nullptr, error)) return {false, "warm-up: " + error, ""};
  }
  const ProcessCost before = ReadCost(options.ProxyPid);
  std::vector<Socket> held;
  // Only refusals in a row end the filling; a connection that succeeds in between resets that
  // count but not the total.
  unsigned refused = 0, refusedInARow = 0;
  constexpr unsigned kEnoughRefusals = 10;
  // Refusals are expected here and may show only as a timeout, so a limit of 5000 ms is cut to
  // 500.
  const int timeoutMs = options.UntilFull ? std::min(options.TimeoutMs, 500) : options.TimeoutMs;
  for (unsigned i = 0; i < options.Connections && refusedInARow < kEnoughRefusals; ++i) {
    Socket s = Open(options.Route, options.Ports[i % options.Ports.size()], timeoutMs, error);
    const std::uint8_t ping = 'p';
    std::uint8_t back = 0;
    // A connection counts as held only once a byte has made the round trip, as an accepted connect
    // alone does not show that data is relayed.
    const bool ok = s && SendHeader(s, Header{Job::Hold, 0, 0}) && WriteFull(s.Fd(), &ping, 1) &&
                    ReadFull(s.Fd(), &back, 1) && back == ping;
    if (ok) {
      held.push_back(std::move(s));
      refusedInARow = 0;
      continue;
    }
    if (!options.UntilFull) return {false, "connection " + std::to_string(i) + ": " + error, ""};
    ++refused;
    ++refusedInARow;
  }
  if (held.empty()) return {false, "no connection held", ""};
  std::this_thread::sleep_for(std::chrono::duration<double>(options.HoldSeconds));
  // Read before the bytes of AllRelay, so the figure shows connections at rest.
  const ProcessCost during = ReadCost(options.ProxyPid);
  if (!AllRelay(held, 'x', error)) return {false, error, ""};

  const std::uint8_t quit = kHoldQuit;
  for (const auto& s : held) WriteFull(s.Fd(), &quit, 1);
  for (const auto& s : held) {
    if (!ReadsEnd(s.Fd())) return {false, "a held connection was not ended by its destination", ""};
  }
  const auto count = static_cast<double>(held.size());
  // Closes the client's ends first, since new sessions need the descriptors they take up.
  held.clear();
  if (!ServesAgain(options, error)) return {false, error, ""};

  std::string fields = Field("held", count) + Field("refused", refused);
  if (options.ProxyPid && before.Found) {
    // The change since the warm-up, so the proxy's own base is left out: 10240000 bytes more over
    // 1000 connections are 10 KiB each. Converting before subtracting lets a fall show as a
    // negative figure.
    fields +=
        Field("rss_kib_per_conn",
              (static_cast<double>(during.Rss) - static_cast<double>(before.Rss)) / 1024 / count);
    fields += Field("fds_per_conn", (static_cast<double>(during.Descriptors) -
                                     static_cast<double>(before.Descriptors)) /
                                        count);
  }
  return {true, "", fields};
}

}  // namespace loadgen
