#include "helper/runtime/wake_signal_linux.hpp"

#include <linux/io_uring.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace helper {
namespace {

// Room for the completions that wake-ups add between two waits of a busy thread: each of its
// system calls may run the work of one.
constexpr unsigned kCompletions = 256;
constexpr std::uint64_t kRemoval = 0;           // the number of a removal's own completion
constexpr std::uint32_t kOverflowed = 1U << 1;  // IORING_SQ_CQ_OVERFLOW

int Setup(io_uring_params& params) {
  return static_cast<int>(::syscall(__NR_io_uring_setup, 1, &params));
}

int Enter(int ring, unsigned submit, unsigned flags) {
  return static_cast<int>(::syscall(__NR_io_uring_enter, ring, submit, 0, flags, nullptr, 0));
}

void* MapRing(int ring, std::size_t size, off_t offset) {
  void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring, offset);
  return at == MAP_FAILED ? nullptr : at;
}

template <typename T>
T* At(void* base, std::uint32_t offset) {
  return reinterpret_cast<T*>(static_cast<unsigned char*>(base) + offset);
}

}  // namespace

WakeSignal::WakeSignal(int epoll) : epoll_(epoll) {
  io_uring_params params{};
  // The queued work waits for the thread's own next entry into the kernel, which marks it in the
  // ring: no interrupt of a thread that runs, and the mark is what a look from user space finds.
  params.flags = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG | IORING_SETUP_CQSIZE;
  params.cq_entries = kCompletions;
  ring_ = Setup(params);
  if (ring_ < 0) return;
  if (!Map(params) || !Arm()) Close();
  // A poll the kernel refuses is refused at once.
  Seen();
}

WakeSignal::~WakeSignal() {
  Close();
}

bool WakeSignal::Map(const io_uring_params& params) {
  sqRingSize_ = params.sq_off.array + params.sq_entries * sizeof(std::uint32_t);
  cqRingSize_ = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
  const bool single = (params.features & IORING_FEAT_SINGLE_MMAP) != 0;
  if (single) sqRingSize_ = cqRingSize_ = std::max(sqRingSize_, cqRingSize_);
  sqRing_ = MapRing(ring_, sqRingSize_, IORING_OFF_SQ_RING);
  if (!sqRing_) return false;
  cqRing_ = single ? sqRing_ : MapRing(ring_, cqRingSize_, IORING_OFF_CQ_RING);
  if (!cqRing_) return false;
  sqesSize_ = params.sq_entries * sizeof(io_uring_sqe);
  sqes_ = MapRing(ring_, sqesSize_, IORING_OFF_SQES);
  if (!sqes_) return false;
  sqFlags_ = At<std::uint32_t>(sqRing_, params.sq_off.flags);
  sqTail_ = At<std::uint32_t>(sqRing_, params.sq_off.tail);
  sqArray_ = At<std::uint32_t>(sqRing_, params.sq_off.array);
  sqMask_ = *At<std::uint32_t>(sqRing_, params.sq_off.ring_mask);
  cqHead_ = At<std::uint32_t>(cqRing_, params.cq_off.head);
  cqTail_ = At<std::uint32_t>(cqRing_, params.cq_off.tail);
  cqes_ = At<void>(cqRing_, params.cq_off.cqes);
  cqMask_ = *At<std::uint32_t>(cqRing_, params.cq_off.ring_mask);
  return true;
}

// A poll that stays armed, and adds a completion for each wake-up of the set.
bool WakeSignal::Arm() {
  io_uring_sqe entry{};
  entry.opcode = IORING_OP_POLL_ADD;
  entry.fd = epoll_;
  entry.poll32_events = POLLIN;
  entry.len = IORING_POLL_ADD_MULTI;
  entry.user_data = ++arming_;
  if (!Submit(entry)) return false;
  armed_ = arming_;
  return true;
}

void WakeSignal::Disarm() {
  io_uring_sqe entry{};
  entry.opcode = IORING_OP_POLL_REMOVE;
  entry.addr = armed_;
  entry.user_data = kRemoval;
  // Refused, the poll stays; its completions are no longer counted all the same.
  Submit(entry);
  armed_ = 0;
}

// The ring's one entry, handed to the kernel at once.
bool WakeSignal::Submit(const io_uring_sqe& entry) {
  *static_cast<io_uring_sqe*>(sqes_) = entry;
  const std::uint32_t tail = *sqTail_;
  sqArray_[tail & sqMask_] = 0;
  std::atomic_ref(*sqTail_).store(tail + 1, std::memory_order_release);
  return Enter(ring_, 1, 0) == 1;
}

void WakeSignal::Watch(bool on) {
  if (!Available() || on == (armed_ != 0)) return;
  if (!on) return Disarm();
  if (!Arm()) Close();
}

void WakeSignal::Seen() {
  if (!Available()) return;
  // Completions the kernel could not place wait in its own list until the thread asks for them.
  if ((std::atomic_ref(*sqFlags_).load(std::memory_order_acquire) & kOverflowed) != 0)
    Enter(ring_, 0, IORING_ENTER_GETEVENTS);
  const std::uint32_t tail = std::atomic_ref(*cqTail_).load(std::memory_order_acquire);
  bool ended = false;
  bool failed = false;
  for (std::uint32_t head = *cqHead_; head != tail; ++head) {
    const auto& cqe = static_cast<const io_uring_cqe*>(cqes_)[head & cqMask_];
    if (armed_ == 0 || cqe.user_data != armed_) continue;  // a removal, or an earlier poll
    if ((cqe.flags & IORING_CQE_F_MORE) == 0) ended = true;
    if (cqe.res < 0) failed = true;
  }
  std::atomic_ref(*cqHead_).store(tail, std::memory_order_release);
  // A poll that failed would fail again: the worker polls its context from then on.
  if (failed || (ended && !Arm())) Close();
}

void WakeSignal::Close() {
  if (sqes_) ::munmap(sqes_, sqesSize_);
  if (cqRing_ && cqRing_ != sqRing_) ::munmap(cqRing_, cqRingSize_);
  if (sqRing_) ::munmap(sqRing_, sqRingSize_);
  sqes_ = cqRing_ = sqRing_ = cqes_ = nullptr;
  sqFlags_ = sqTail_ = sqArray_ = cqHead_ = cqTail_ = nullptr;
  if (ring_ >= 0) ::close(ring_);
  ring_ = -1;
  armed_ = 0;
}

}  // namespace helper
