/*
 * Exercises the threading primitives, the request and reply thread, and the diagnostics helpers.
 * The lock calls return true when the wait expired, so EXPECT_FALSE on a lock means it was
 * obtained. Thread tests order their steps with flags, events and joins, using sleeps only to give
 * a wrong result time to show. The performance monitor runs on a hand-driven clock, so its
 * averages are exact.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "filterkit/diagnostics.h"
#include "filterkit/os.h"
#include "win/com.h"

using namespace vtl::filterkit;
using namespace std::chrono_literals;

TEST(OsPrimitives, MutexBlocksOtherThreadsAndIsRecursive) {
  OS::Mutex m;
  EXPECT_FALSE(m.lock(OS::INFINITE_WAIT));
  EXPECT_FALSE(m.lock(0));  // recursive for the owner
  std::atomic<bool> tried{false}, timed_out{false}, got{false};
  std::thread t([&] {
    const bool expired = m.lock(10);
    timed_out = expired && m.timed_out();
    tried = true;
    OS::ScopedLock lk(m);  // waits for the owner, however late this thread started
    got = true;
  });
  while (!tried.load()) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(timed_out.load());
  // Gives the other thread time to get past the lock if the mutex wrongly let it through.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(got.load());
  // The owner locked twice, so it takes both unlocks to free the mutex; with one, the join below
  // would never return.
  m.unlock();
  m.unlock();
  t.join();
  EXPECT_TRUE(got.load());
}

TEST(OsPrimitives, EventWaits) {
  OS::Event autoev(false);
  EXPECT_TRUE(autoev.lock(0));
  EXPECT_TRUE(autoev.timed_out());
  autoev.set();
  EXPECT_FALSE(autoev.lock(0));
  EXPECT_FALSE(autoev.timed_out());
  EXPECT_TRUE(autoev.lock(0));  // reset by the wait
  OS::Event manual(true);
  manual.set();
  EXPECT_FALSE(manual.lock(0));
  EXPECT_FALSE(manual.lock(0));
  manual.reset();
  EXPECT_TRUE(manual.lock(0));
  OS::CriticalSection cs;
  EXPECT_FALSE(cs.lock(0));
  EXPECT_FALSE(cs.timed_out());
  cs.unlock();
}

namespace {
class Worker : public OS::Thread {
 public:
  std::atomic<int> calls{0};
  std::atomic<int> com_count{-1};
  ~Worker() override {
    // Code 5 makes run() return, so close() has a finished loop to wait for. If the thread is not
    // running, call() just gives 0.
    call(5);
    close();
  }

 protected:
  int32_t run() override {
    com_count = CoInitializeCount();
    for (;;) {
      int32_t code = get_request();
      // Counted before the reply, so a caller that has its answer also sees the new count.
      ++calls;
      std::this_thread::sleep_for(5ms);
      reply(code * 10);
      if (code == 5) return 0;
    }
  }
};
}  // namespace

TEST(OsThread, RequestReplyProtocol) {
  Worker w;
  EXPECT_EQ(w.call(1), 0);  // not running
  EXPECT_TRUE(w.create());
  EXPECT_FALSE(w.create());
  EXPECT_TRUE(w.running());
  EXPECT_EQ(w.call(2), 20);
  std::atomic<int> sum{0};
  std::thread a([&] { sum += w.call(3); });
  std::thread b([&] { sum += w.call(4); });
  a.join();
  b.join();
  // The two callers share one request slot, yet each must get its own reply: 30 + 40 = 70.
  EXPECT_EQ(sum.load(), 70);
  // Requests 2, 3 and 4; call(1) came before the thread existed and never reached run().
  EXPECT_EQ(w.calls.load(), 3);
  EXPECT_EQ(w.com_count.load(), 1);
  EXPECT_EQ(w.call(5), 50);
  w.close();
  EXPECT_FALSE(w.running());
  EXPECT_TRUE(w.create());  // a new thread after close
}

TEST(OsPrimitives, SignalAndWaitReleasesOneLevel) {
  OS::Mutex m;
  OS::Event ev(false);
  ASSERT_FALSE(m.lock(OS::INFINITE_WAIT));
  std::thread t([&] {
    ASSERT_FALSE(m.lock(OS::INFINITE_WAIT));
    ev.set();
    m.unlock();
  });
  // The signal gives up the single lock held here, which lets the other thread in to set the
  // event. No unlock follows, because ownership has already gone.
  EXPECT_EQ(SignalObjectAndWait(m.handle(), ev.handle(), 2000, FALSE), WAIT_OBJECT_0);
  t.join();
}

namespace {
struct FakeClock : PerformanceMonitor::Clock {
  uint32_t tick = 0;
  uint64_t t = 0;
  uint32_t tick_ms() override { return tick; }
  uint64_t process_time_100ns() override { return t; }
};
}  // namespace

TEST(Diagnostics, PerformanceMonitorAverage) {
  FakeClock c;
  PerformanceMonitor pm(&c);
  int last = 0;
  for (int i = 0; i < 4; ++i) {
    c.tick += 1000;
    c.t += 8000000;  // 800 ms of CPU per 1000 ms: 80 %
    last = pm.sample();
  }
  EXPECT_EQ(last, 80);
  c.tick += 1000;
  // No CPU time was added, so the last four samples are 80, 80, 80, 0 and average 60; another 0
  // makes it 40.
  EXPECT_EQ(pm.sample(), 60);
  EXPECT_EQ(pm.sample(), 40);  // same tick: the sample is 0
}

TEST(Diagnostics, TextLogNeverWrites) {
  char dir[] = "/tmp/fklogXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/YUV12.txt";
  TextLog log;
  // open() reports success although logging stays disabled and no file appears.
  EXPECT_TRUE(log.open(path.c_str(), L"YUV12", true));
  log.print("frame %d", 1);
  EXPECT_FALSE(log.enabled());
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  rmdir(dir);
  debug_printf("nothing %d", 2);
}
