/*
 * Checks Win32 thread calls, the StoppableThread wrapper and the clock functions by running real
 * threads and real waits. Where a test must look at a live thread, it parks the body on a
 * manual-reset event, then sets the event and waits for the end. The StoppableThread bodies leave
 * their loops or waits only on a stop request, made by the test or by the destructor.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "vtl_testing/wait.h"
#include "win/clock.h"
#include "win/thread.h"

namespace {

DWORD ReturnArg(LPVOID arg) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(arg)); }

TEST(Thread, HandleSignalsOnEndAndKeepsExitCode) {
  HANDLE h = CreateThread(nullptr, 0, &ReturnArg, reinterpret_cast<LPVOID>(uintptr_t{42}), 0, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, vtl::testing::kHangTimeoutMs), WAIT_OBJECT_0);
  // A zero timeout only polls; the earlier successful wait must not have used up the signal.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0) << "stays signalled";
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_TRUE(CloseHandle(h));
}

TEST(Thread, StillActiveWhileRunningAndIdsDiffer) {
  // Lives on the test's stack and is written by the thread, so `id` is read only after the wait on
  // `h` has succeeded.
  struct Ctx {
    HANDLE go;
    DWORD id;
  } ctx{CreateEventW(nullptr, TRUE, FALSE, nullptr), 0};
  DWORD reported = 0;
  HANDLE h = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* c = static_cast<Ctx*>(p);
        c->id = GetCurrentThreadId();
        WaitForSingleObject(c->go, INFINITE);
        return 7;
      },
      &ctx, 0, &reported);
  ASSERT_NE(h, nullptr);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  // The body cannot have returned yet, because `go` is still unset.
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(h, 10), WAIT_TIMEOUT);
  SetEvent(ctx.go);
  EXPECT_EQ(WaitForSingleObject(h, vtl::testing::kHangTimeoutMs), WAIT_OBJECT_0);
  EXPECT_EQ(ctx.id, reported);
  EXPECT_NE(reported, GetCurrentThreadId());
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  CloseHandle(h);
  CloseHandle(ctx.go);
}

TEST(Thread, ClosingTheHandleEarlyLetsTheThreadFinish) {
  // Static, so the lambda can use it without a capture; a capturing lambda would not convert to a
  // thread routine pointer.
  static std::atomic<bool> finished{false};
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE h = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
        finished = true;
        return 0;
      },
      go, 0, nullptr);
  // Gives up the handle while the body is still blocked on `go`, so the end can only be seen
  // through the flag.
  CloseHandle(h);
  SetEvent(go);
  vtl::testing::WaitUntil([] { return finished.load(); });
  EXPECT_TRUE(finished.load());
  CloseHandle(go);
}

TEST(Thread, BeginThreadExAndBadArguments) {
  unsigned tid = 0;
  uintptr_t h = _beginthreadex(
      nullptr, 0, [](void*) -> unsigned { return 5; }, nullptr, 0, &tid);
  ASSERT_NE(h, 0u);
  EXPECT_NE(tid, 0u);
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(h), vtl::testing::kHangTimeoutMs), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(reinterpret_cast<HANDLE>(h), &code);
  EXPECT_EQ(code, 5u);
  CloseHandle(reinterpret_cast<HANDLE>(h));
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The routine is valid here, which leaves the creation flag as the reason for the refusal.
  EXPECT_EQ(CreateThread(nullptr, 0, &ReturnArg, nullptr, CREATE_SUSPENDED, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(StoppableThread, StopsOnRequestAndJoins) {
  vtl::win::StoppableThread t;
  std::atomic<int> loops{0};
  ASSERT_TRUE(t.Start([&](vtl::win::StoppableThread& self) -> DWORD {
    while (!self.WaitForStop(1000)) ++loops;
    return 9;
  }));
  EXPECT_FALSE(t.Start([](vtl::win::StoppableThread&) -> DWORD { return 0; })) << "already running";
  EXPECT_TRUE(t.Running());
  auto t0 = std::chrono::steady_clock::now();
  t.RequestStop();
  EXPECT_EQ(t.Join(), 9u);
  // The body waits 1000 ms at a time, so a request that failed to wake it would overrun 900 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900)) << "woken, not timed out";
  EXPECT_FALSE(t.Running());
  EXPECT_FALSE(t.StopRequested()) << "cleared by Join for a restart";
  // Restart, and let the destructor stop it.
  ASSERT_TRUE(t.Start([](vtl::win::StoppableThread& self) -> DWORD {
    // This body captures nothing: `loops` is destroyed before `t`, whose destructor ends this run.
    HANDLE stop = self.StopEvent();
    WaitForMultipleObjects(1, &stop, FALSE, INFINITE);
    return 1;
  }));
}

TEST(StoppableThread, DestructorStopsARunningBody) {
  // Declared outside the block so that it outlives `t` and the body can still write to it during
  // destruction.
  std::atomic<bool> ended{false};
  {
    vtl::win::StoppableThread t;
    t.Start([&](vtl::win::StoppableThread& self) -> DWORD {
      while (!self.StopRequested()) Sleep(1);
      ended = true;
      return 0;
    });
  }
  EXPECT_TRUE(ended.load());
}

TEST(Sleep, SleepsAtLeastAskedAndTicksAreMonotonic) {
  LARGE_INTEGER f, a, b;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  ASSERT_TRUE(QueryPerformanceCounter(&a));
  ULONGLONG t0 = GetTickCount64();
  DWORD m0 = timeGetTime();
  Sleep(30);
  ASSERT_TRUE(QueryPerformanceCounter(&b));
  // Multiplying before the integer division keeps the milliseconds: 300,000 counts at 10,000,000
  // per second give 30, not 0.
  EXPECT_GE((b.QuadPart - a.QuadPart) * 1000 / f.QuadPart, 30);
  EXPECT_GE(GetTickCount64() - t0, 29u);
  // The cast keeps the difference modulo 2^32, so a wrap between readings does no harm: 0x0000000E
  // - 0xFFFFFFF0 is 30.
  EXPECT_GE(static_cast<DWORD>(timeGetTime() - m0), 29u);
}

}  // namespace
