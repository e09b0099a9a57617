// Whether a worker's epoll set has been woken, read from memory that the kernel shares, so that a
// thread that waits in place for its next event need not ask the kernel again and again. An
// io_uring of the thread's own keeps a poll on the epoll descriptor armed: every wake-up of the set
// queues work that the thread runs at its next entry into the kernel, and the kernel notes in the
// ring's memory that such work waits (and, once run, adds a completion). A kernel without io_uring,
// or one that refuses it (containers often do), leaves the signal unavailable; the worker then
// polls its context instead.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct io_uring_params;
struct io_uring_sqe;

namespace helper {

class WakeSignal {
 public:
  explicit WakeSignal(int epoll);
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  bool Available() const { return ring_ >= 0; }
  // Whether the poll is armed, so that Woken tells of every wake-up.
  bool Watching() const { return armed_ != 0; }

  // Whether the set has been woken since the last Seen: no system call.
  bool Woken() const {
    if (!Available()) return false;
    return (std::atomic_ref(*sqFlags_).load(std::memory_order_acquire) & kWorkWaits) != 0 ||
           std::atomic_ref(*cqTail_).load(std::memory_order_acquire) != *cqHead_;
  }

  // Before each look at the set: what it reported covers every wake-up noted so far (the work they
  // queued ran on the way out of that wait). Arms the poll anew if the kernel ended it.
  void Seen();

  // Keeps the poll armed, or not: each wake-up of the set costs the thread a little work in the
  // kernel while it is, which a thread that does not wait in place need not pay. Armed anew, the
  // poll tells at once of a set that is already woken. A call only when it changes.
  void Watch(bool on);

 private:
  bool Map(const io_uring_params& params);
  bool Arm();
  void Disarm();
  bool Submit(const io_uring_sqe& entry);
  void Close();

  static constexpr std::uint32_t kWorkWaits = 1U << 2;  // IORING_SQ_TASKRUN
  int epoll_;
  int ring_ = -1;
  // Each arming has a number of its own, so that what an earlier poll completes late is told
  // apart from the armed one's completions.
  std::uint64_t armed_ = 0;  // the armed poll's number, or none
  std::uint64_t arming_ = 0;
  void* sqRing_ = nullptr;
  std::size_t sqRingSize_ = 0;
  void* cqRing_ = nullptr;
  std::size_t cqRingSize_ = 0;
  void* sqes_ = nullptr;
  std::size_t sqesSize_ = 0;
  std::uint32_t* sqFlags_ = nullptr;
  std::uint32_t* sqTail_ = nullptr;
  std::uint32_t* sqArray_ = nullptr;
  std::uint32_t sqMask_ = 0;
  std::uint32_t* cqHead_ = nullptr;
  std::uint32_t* cqTail_ = nullptr;
  void* cqes_ = nullptr;
  std::uint32_t cqMask_ = 0;
};

}  // namespace helper
