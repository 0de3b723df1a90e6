/*
 * Tests Win32-style events, mutexes, multiple waits, signal-and-wait, critical sections and
 * interlocked counters within one process, with threads as the competing parties. A wait of 0
 * polls a state, a short wait shows that something stays blocked, and the hang time-out bounds
 * waits that should succeed. Mutex ownership is counted per thread, so a check from outside runs
 * in a short-lived thread, joined before its results are read. Many tests keep their handles in a
 * holder that closes them at scope end, so threads using them must be joined before that.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "vtl_testing/wait.h"
#include "win/sync.h"
#include "win/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

// The cast drops fractions, so 24.9 ms counts as 24 and a wait that returns slightly early fails a
// lower-bound check.
long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Closes its handles at scope end.
struct Handles {
  std::vector<HANDLE> hs;
  // Returns the handle it stores, so that creation and registration fit in one expression.
  HANDLE add(HANDLE h) {
    hs.push_back(h);
    return h;
  }
  // Also runs when an ASSERT leaves the test early.
  ~Handles() {
    for (HANDLE h : hs) CloseHandle(h);
  }
};

struct EventCase {
  const char* name;
  BOOL manual;
  BOOL initial;
  // The set comes before the reset, so a case with both flags ends up unsignalled.
  bool set_before;
  bool reset_before;
  DWORD first_wait;
  DWORD second_wait;
};

class EventTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventTest, WaitsConsumeOnlyAutoResetSignals) {
  const EventCase& c = GetParam();
  Handles hs;
  HANDLE e = hs.add(CreateEventW(nullptr, c.manual, c.initial, nullptr));
  ASSERT_NE(e, nullptr);
  if (c.set_before) {
    ASSERT_TRUE(SetEvent(e));
  }
  if (c.reset_before) {
    ASSERT_TRUE(ResetEvent(e));
  }
  EXPECT_EQ(WaitForSingleObject(e, 0), c.first_wait);
  // The second poll tells the kinds apart: in auto_set the first wait uses up the signal and this
  // one times out, while in manual_set both succeed.
  EXPECT_EQ(WaitForSingleObject(e, 0), c.second_wait);
}

INSTANTIATE_TEST_SUITE_P(
    Events, EventTest,
    ::testing::Values(EventCase{"auto_unsignalled", FALSE, FALSE, false, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
                      EventCase{"auto_initial", FALSE, TRUE, false, false, WAIT_OBJECT_0, WAIT_TIMEOUT},
                      EventCase{"auto_set", FALSE, FALSE, true, false, WAIT_OBJECT_0, WAIT_TIMEOUT},
                      EventCase{"auto_set_reset", FALSE, FALSE, true, true, WAIT_TIMEOUT, WAIT_TIMEOUT},
                      EventCase{"manual_initial", TRUE, TRUE, false, false, WAIT_OBJECT_0, WAIT_OBJECT_0},
                      EventCase{"manual_set", TRUE, FALSE, true, false, WAIT_OBJECT_0, WAIT_OBJECT_0},
                      EventCase{"manual_reset", TRUE, TRUE, false, true, WAIT_TIMEOUT, WAIT_TIMEOUT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Event, AutoResetReleasesOneWaiterPerSet) {
  Handles hs;
  HANDLE e = hs.add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::atomic<int> woken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      if (WaitForSingleObject(e, vtl::testing::kHangTimeoutMs) == WAIT_OBJECT_0) ++woken;
    });
  }
  for (int i = 1; i <= 4; ++i) {
    SetEvent(e);
    // Setting an auto-reset event that is already signalled adds nothing. Without waiting for each
    // wake-up, two sets could merge into one and leave a thread waiting until its time-out.
    vtl::testing::WaitUntil([&] { return woken.load() >= i; }, vtl::testing::kHangTimeout,
                            std::chrono::milliseconds(1));
    Sleep(10);  // a second waiter, if wrongly released, would show up here
    // EXPECT rather than ASSERT: an early return would destroy joinable threads, which ends the
    // program.
    EXPECT_EQ(woken.load(), i);
  }
  for (auto& t : ts) t.join();
}

TEST(Event, ManualResetReleasesAllWaiters) {
  Handles hs;
  HANDLE e = hs.add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<int> woken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      if (WaitForSingleObject(e, vtl::testing::kHangTimeoutMs) == WAIT_OBJECT_0) ++woken;
    });
  }
  // Gives the threads time to block first. A late one still gets through, because the event stays
  // signalled after the set.
  Sleep(20);
  SetEvent(e);
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken.load(), 4);
}

TEST(Mutex, RecursiveOwnershipAndNotOwnerRelease) {
  Handles hs;
  HANDLE m = hs.add(CreateMutexA(nullptr, FALSE, nullptr));
  ASSERT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursive
  // The starting values differ from the expected ones, so a result that was not written cannot
  // pass.
  DWORD other = WAIT_FAILED;
  BOOL other_release = TRUE;
  DWORD other_err = 0;
  std::thread([&] {
    other_release = ReleaseMutex(m);
    // The last error is kept per thread, so it has to be read inside the thread that made the
    // failing call.
    other_err = GetLastError();
    other = WaitForSingleObject(m, 20);
  }).join();
  EXPECT_FALSE(other_release);
  EXPECT_EQ(other_err, ERROR_NOT_OWNER);
  EXPECT_EQ(other, WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));
  std::thread([&] { other = WaitForSingleObject(m, 20); }).join();
  EXPECT_EQ(other, WAIT_TIMEOUT) << "one release of two levels must keep it owned";
  // The two waits above gave two levels. This release ends the second one, so the next must fail
  // as not owned.
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  std::thread([&] {
    other = WaitForSingleObject(m, 20);
    // Released before the thread ends, since a mutex still owned at that point would become
    // abandoned.
    ReleaseMutex(m);
  }).join();
  EXPECT_EQ(other, WAIT_OBJECT_0);
}

TEST(Mutex, InitialOwnerHoldsIt) {
  Handles hs;
  // TRUE makes the creating thread the owner at once, with one level to release.
  HANDLE m = hs.add(CreateMutexW(nullptr, TRUE, nullptr));
  DWORD other = WAIT_FAILED;
  std::thread([&] { other = WaitForSingleObject(m, 10); }).join();
  EXPECT_EQ(other, WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));
}

class TimedMutexTest : public ::testing::TestWithParam<DWORD> {};

TEST_P(TimedMutexTest, WaitOnHeldMutexTimesOutNoEarlierThanAsked) {
  const DWORD timeout = GetParam();
  Handles hs;
  HANDLE m = hs.add(CreateMutexW(nullptr, TRUE, nullptr));
  DWORD r = 0;
  long elapsed = 0;
  // The wait needs another thread: the owner itself would get the mutex again at once, as
  // ownership is recursive.
  std::thread([&] {
    auto t0 = Clock::now();
    r = WaitForSingleObject(m, timeout);
    elapsed = ElapsedMs(t0);
  }).join();
  EXPECT_EQ(r, WAIT_TIMEOUT);
  // Only the lower bound is checked, because scheduling can delay the return by any amount.
  EXPECT_GE(elapsed, static_cast<long>(timeout));
  ReleaseMutex(m);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, TimedMutexTest, ::testing::Values(0u, 1u, 25u, 60u));

TEST(Mutex, WaiterGetsItWhenOwnerReleases) {
  Handles hs;
  HANDLE m = hs.add(CreateMutexW(nullptr, TRUE, nullptr));
  std::atomic<bool> got{false};
  std::thread t([&] {
    if (WaitForSingleObject(m, vtl::testing::kHangTimeoutMs) == WAIT_OBJECT_0) {
      got = true;
      ReleaseMutex(m);
    }
  });
  // Leaves the waiter time to block, so that the check below would notice it getting in while the
  // mutex is held.
  Sleep(20);
  EXPECT_FALSE(got.load());
  ReleaseMutex(m);
  t.join();
  EXPECT_TRUE(got.load());
}

TEST(Mutex, GuardsCounterUnderContention) {
  Handles hs;
  HANDLE m = hs.add(CreateMutexW(nullptr, FALSE, nullptr));
  long counter = 0;  // plain: only the mutex protects it (ThreadSanitizer checks that)
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        WaitForSingleObject(m, INFINITE);
        // Taken twice so that the nested path is contended too: the first of the two releases must
        // not let another thread in. Four threads times 2000 rounds give 8000.
        WaitForSingleObject(m, INFINITE);
        ++counter;
        ReleaseMutex(m);
        ReleaseMutex(m);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 8000);
}

TEST(WaitMultiple, AnyReturnsLowestSignalledIndexAndConsumesOnlyIt) {
  Handles hs;
  HANDLE e[3];
  for (auto& h : e) h = hs.add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  // Signalled in the order 2, 1 to show that the index decides and not the time. The first wait
  // takes 1 and leaves 2, the second takes 2 and the third finds nothing.
  SetEvent(e[2]);
  SetEvent(e[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_TIMEOUT);
}

TEST(WaitMultiple, AnyWakesOnLaterSignal) {
  Handles hs;
  HANDLE e[2] = {hs.add(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
                 hs.add(CreateEventW(nullptr, TRUE, FALSE, nullptr))};
  std::thread t([&] {
    Sleep(20);
    SetEvent(e[1]);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, e, FALSE, vtl::testing::kHangTimeoutMs), WAIT_OBJECT_0 + 1);
  t.join();
}

TEST(WaitMultiple, AllTakesEverythingAtOnceOrNothing) {
  Handles hs;
  HANDLE ev = hs.add(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  HANDLE mx = hs.add(CreateMutexW(nullptr, FALSE, nullptr));
  HANDLE both[2] = {ev, mx};
  std::atomic<bool> hold{true};
  std::atomic<bool> holding{false};
  std::thread owner([&] {
    WaitForSingleObject(mx, INFINITE);
    holding = true;
    while (hold) Sleep(1);
    ReleaseMutex(mx);
  });
  while (!holding) Sleep(1);
  // The mutex is held elsewhere: the wait times out and leaves the event signalled.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 30), WAIT_TIMEOUT);
  // This successful poll proves that the failed wait left the event alone, but it uses up the
  // signal, so the event is set again for the next wait.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  SetEvent(ev);
  std::thread releaser([&] {
    Sleep(20);
    hold = false;
  });
  // Succeeds only once the owner thread lets go of the mutex, and then takes both objects
  // together: the event is reset and this thread owns the mutex.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, vtl::testing::kHangTimeoutMs), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT) << "the auto-reset event was taken";
  EXPECT_TRUE(ReleaseMutex(mx)) << "the mutex was taken";
  releaser.join();
  owner.join();
}

struct BadWaitCase {
  const char* name;
  int count;
  bool duplicate;
  bool invalid;
  bool null_handle;
  BOOL all;
  DWORD error;
};

class BadWaitTest : public ::testing::TestWithParam<BadWaitCase> {};

TEST_P(BadWaitTest, FailsWithoutWaiting) {
  const BadWaitCase& c = GetParam();
  Handles hs;
  std::vector<HANDLE> v;
  HANDLE e = hs.add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  for (int i = 0; i < c.count; ++i) v.push_back(e);
  // The list starts as copies of one handle. Unless the case wants duplicates, the second entry is
  // replaced, so that a duplicate cannot be the cause of the failure.
  if (!c.duplicate && c.count >= 2) v[1] = hs.add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (c.invalid) v.back() = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7777770));
  if (c.null_handle) v.back() = nullptr;
  auto t0 = Clock::now();
  EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(v.size()), v.empty() ? nullptr : v.data(), c.all, 2000),
            WAIT_FAILED);
  EXPECT_EQ(GetLastError(), c.error);
  // The wait was given 2000 ms, so staying under 1000 shows that the call failed up front and did
  // not sleep first.
  EXPECT_LT(ElapsedMs(t0), 1000);
}

// Win32 allows at most 64 handles per wait, so 65 is the first count that is too large. That case
// repeats one handle in a wait-any, where duplicates are allowed, which leaves the count as the
// only reason to fail.
INSTANTIATE_TEST_SUITE_P(
    Bad, BadWaitTest,
    ::testing::Values(BadWaitCase{"none", 0, false, false, false, FALSE, ERROR_INVALID_PARAMETER},
                      BadWaitCase{"too_many", 65, true, false, false, FALSE, ERROR_INVALID_PARAMETER},
                      BadWaitCase{"duplicate_in_all", 2, true, false, false, TRUE, ERROR_INVALID_PARAMETER},
                      BadWaitCase{"unknown_handle", 2, false, true, false, FALSE, ERROR_INVALID_HANDLE},
                      BadWaitCase{"null_handle", 1, false, false, true, FALSE, ERROR_INVALID_HANDLE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WaitMultiple, DuplicatesAllowedInWaitAny) {
  Handles hs;
  HANDLE e = hs.add(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  HANDLE v[2] = {e, e};
  // Both entries are signalled and the lowest index is reported. Duplicates are refused only when
  // waiting for all.
  EXPECT_EQ(WaitForMultipleObjects(2, v, FALSE, 0), WAIT_OBJECT_0);
}

TEST(Handles, StaleHandlesAreRejected) {
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  EXPECT_TRUE(CloseHandle(e));
  // No handle is created between the two closes, so the old value cannot have been given out
  // again.
  EXPECT_FALSE(CloseHandle(e));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
  EXPECT_FALSE(CloseHandle(nullptr));
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  EXPECT_FALSE(SetEvent(m)) << "a mutex is not an event";
  CloseHandle(m);
}

TEST(Handles, ClosingWhileAnotherThreadWaitsIsSafe) {
  // The close lands before or during the wait: the wait fails or times out, never crashes.
  for (DWORD delay = 0; delay < 6; ++delay) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD r = 0;
    // The thread writes r by reference, so it is joined before r is read and before the next
    // round. Delays of 0 to 5 ms fall inside its 30 ms wait or ahead of its start.
    std::thread t([&] { r = WaitForSingleObject(e, 30); });
    Sleep(delay);
    CloseHandle(e);
    t.join();
    EXPECT_TRUE(r == WAIT_TIMEOUT || r == WAIT_FAILED) << r;
  }
}

TEST(SignalObjectAndWait, ReleasesOneLevelAndWaits) {
  Handles hs;
  HANDLE m = hs.add(CreateMutexW(nullptr, FALSE, nullptr));
  HANDLE e = hs.add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  WaitForSingleObject(m, INFINITE);
  // Nothing sets e, so the wait half times out, yet the release half has already happened and is
  // not undone. The thread below confirms this by taking m.
  EXPECT_EQ(SignalObjectAndWait(m, e, 10, FALSE), WAIT_TIMEOUT);
  DWORD other = 0;
  std::thread([&] {
    other = WaitForSingleObject(m, 0);
    if (other == WAIT_OBJECT_0) ReleaseMutex(m);
  }).join();
  EXPECT_EQ(other, WAIT_OBJECT_0) << "the mutex was released";
  // Not owned any more: releasing fails and nothing is waited for.
  EXPECT_EQ(SignalObjectAndWait(m, e, 1000, FALSE), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  // An event as the object to signal.
  HANDLE e2 = hs.add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  SetEvent(e);
  EXPECT_EQ(SignalObjectAndWait(e2, e, 0, FALSE), WAIT_OBJECT_0);
  // e2 is a manual-reset event, so the signal given by SignalObjectAndWait is still there to be
  // polled.
  EXPECT_EQ(WaitForSingleObject(e2, 0), WAIT_OBJECT_0);
}

// The allocator's pattern: under the owner's mutex check for a free buffer; when none is free
// release the mutex and wait for the "released" auto-reset event in one step. A releaser takes
// the mutex, frees a buffer and sets the event. Were a wake-up lost between the release and
// the wait, the consumer would sleep until its time-out.
TEST(SignalObjectAndWait, NeverMissesAWakeUp) {
  Handles hs;
  HANDLE m = hs.add(CreateMutexW(nullptr, FALSE, nullptr));
  HANDLE released = hs.add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  int free_buffers = 0;  // guarded by m
  constexpr int kRounds = 3000;
  std::atomic<int> lost{0};
  std::thread consumer([&] {
    for (int i = 0; i < kRounds; ++i) {
      WaitForSingleObject(m, INFINITE);
      // A loop and not a single test, because the event can be left over. If the producer adds a
      // buffer and the consumer takes it without waiting, the signal remains; the next wait
      // returns at once with the count still 0 and must be repeated.
      while (free_buffers == 0) {
        // A time-out counts as a lost wake-up. The loop then checks the count again, so the test
        // still ends.
        if (SignalObjectAndWait(m, released, 5000, FALSE) != WAIT_OBJECT_0) ++lost;
        WaitForSingleObject(m, INFINITE);
      }
      --free_buffers;
      ReleaseMutex(m);
    }
  });
  std::thread producer([&] {
    for (int i = 0; i < kRounds; ++i) {
      WaitForSingleObject(m, INFINITE);
      ++free_buffers;
      // Count and event change while the mutex is held, so the consumer cannot see 0 and then miss
      // the signal that belongs to the increment.
      SetEvent(released);
      ReleaseMutex(m);
      // Yields every seventh round to vary how the two threads interleave.
      if (i % 7 == 0) Sleep(0);
    }
  });
  producer.join();
  consumer.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(free_buffers, 0);
}

TEST(CriticalSection, RecursiveAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  // A second entry by the owner succeeds and adds a level, so two leaves are needed before another
  // thread can enter.
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  BOOL other = TRUE;
  std::thread([&] {
    other = TryEnterCriticalSection(&cs);
    if (other) LeaveCriticalSection(&cs);
  }).join();
  EXPECT_FALSE(other);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  std::thread([&] {
    other = TryEnterCriticalSection(&cs);
    if (other) LeaveCriticalSection(&cs);
  }).join();
  EXPECT_TRUE(other);
  DeleteCriticalSection(&cs);
}

TEST(Interlocked, CountsFromManyThreads) {
  volatile LONG n = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) InterlockedIncrement(&n);
      for (int k = 0; k < 5000; ++k) InterlockedDecrement(&n);
    });
  }
  for (auto& t : ts) t.join();
  // Each thread adds 10000 and takes away 5000, so four leave 20000.
  EXPECT_EQ(n, 20000);
  // These calls return the value from before. The first finds 20000 and stores 7, the second finds
  // 7 instead of 20000 and changes nothing, and the exchange returns 7 and stores 1.
  EXPECT_EQ(InterlockedCompareExchange(&n, 7, 20000), 20000);
  EXPECT_EQ(InterlockedCompareExchange(&n, 9, 20000), 7);
  EXPECT_EQ(InterlockedExchange(&n, 1), 7);
}

}  // namespace

namespace {

TEST(Mutex, OwnerThreadEndingAbandonsIt) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread([&] {
    WaitForSingleObject(m, INFINITE);
    WaitForSingleObject(m, INFINITE);  // two levels, never released
  }).join();
  HANDLE both[2] = {e, m};
  // An abandoned mutex still passes to the waiter; only the result differs, with the index 1 added
  // to the abandoned base.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, vtl::testing::kHangTimeoutMs), WAIT_ABANDONED_0 + 1);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0) << "now owned here, recursively, not abandoned again";
  EXPECT_TRUE(ReleaseMutex(m));
  // The two levels released here are this thread's own waits. The two levels of the ended thread
  // are not inherited, so a third release fails.
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  // Released properly before its thread ends: nothing is abandoned.
  std::thread([&] {
    WaitForSingleObject(m, INFINITE);
    ReleaseMutex(m);
  }).join();
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  ReleaseMutex(m);
  CloseHandle(e);
  CloseHandle(m);
}

}  // namespace
