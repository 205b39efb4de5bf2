// The histogram's reader-writer lock: one atomic word, so that an uncontended lock and
// unlock cost two atomic operations (std::shared_mutex costs about three times as much,
// which alone would use up the budget of a recording). Contended threads spin briefly
// and then sleep on the word (C++20 atomic wait), so nobody burns a core while a long
// reader, such as a quantile walk over many bins, holds the lock.
//
// Readers are admitted whenever no writer holds the lock; holds are short (one
// recording, one walk over the bins), so writers are not starved in practice.
#pragma once

#include <atomic>
#include <cstdint>

namespace llhist {

class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock() {
    uint32_t expected = 0;
    if (state_.compare_exchange_weak(expected, kWriter, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return;
    }
    LockSlow();
  }

  void unlock() {
    const uint32_t prev = state_.exchange(0, std::memory_order_release);
    if (prev & kWaiters) state_.notify_all();
  }

  void lock_shared() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    if (!(s & kWriter) && state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                                       std::memory_order_relaxed)) {
      return;
    }
    LockSharedSlow();
  }

  void unlock_shared() {
    const uint32_t prev = state_.fetch_sub(1, std::memory_order_release);
    if ((prev & kReaders) == 1 && (prev & kWaiters)) {
      // The last reader wakes the sleepers. Clearing the flag first is safe: every
      // sleeper is woken by the notify below and sets the flag again if it must wait.
      state_.fetch_and(~kWaiters, std::memory_order_relaxed);
      state_.notify_all();
    }
  }

 private:
  static constexpr uint32_t kWriter = 1u << 31;
  static constexpr uint32_t kWaiters = 1u << 30;  // someone sleeps on state_
  static constexpr uint32_t kReaders = kWaiters - 1;
  static constexpr int kSpins = 100;

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  // Spins, then sleeps until the word changes. Returns when `can_take(state)` holds and
  // `take(state)` was stored over it.
  template <class CanTake, class Take>
  void Acquire(CanTake can_take, Take take) {
    int spins = 0;
    uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if (can_take(s)) {
        if (state_.compare_exchange_weak(s, take(s), std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      if (spins < kSpins) {
        ++spins;
        Pause();
        s = state_.load(std::memory_order_relaxed);
        continue;
      }
      if (!(s & kWaiters) &&
          !state_.compare_exchange_weak(s, s | kWaiters, std::memory_order_relaxed)) {
        continue;
      }
      state_.wait(s | kWaiters, std::memory_order_relaxed);
      s = state_.load(std::memory_order_relaxed);
    }
  }

  // A thread that slept keeps the waiters flag set when it takes the lock: others may
  // still sleep, and one spare wake-up costs less than a lost one.
  void LockSlow() {
    Acquire([](uint32_t s) { return (s & ~kWaiters) == 0; },
            [](uint32_t s) { return kWriter | (s & kWaiters); });
  }
  void LockSharedSlow() {
    Acquire([](uint32_t s) { return !(s & kWriter); }, [](uint32_t s) { return s + 1; });
  }

  std::atomic<uint32_t> state_{0};
};

}  // namespace llhist
