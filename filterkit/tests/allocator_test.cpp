/*
 * Tests the buffer allocator against an owner that counts references and records each callback.
 * The fixture sizes and commits the allocator, the tests take samples with GetBuffer, and results
 * are checked both in the return codes and in what the owner saw. Order matters throughout:
 * properties come before Commit, samples must go back before the next Commit, and Decommit ends
 * each test. Two tests block real threads in GetBuffer and use the owner's wait counter to know
 * when they are waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "filterkit/allocator.h"
#include "vtl_testing/wait.h"
#include "win/sync.h"

using vtl::filterkit::KelvoZktSDK::Allocator;
using namespace std::chrono_literals;

namespace {

struct Owner : Allocator::pin_t {
  // Starts at 0, not 1, so the value is exactly the number of references the allocator and its
  // samples hold on the owner.
  std::atomic<LONG> refs{0};
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  std::vector<LONG> grows, peaks;
  // Atomic because the tests with waiting threads poll these counters while those threads are
  // still inside GetBuffer.
  std::atomic<int> waits{0}, wait_ends{0}, timeouts{0};
  ~Owner() { CloseHandle(mutex); }
  ULONG add_ref() override { return static_cast<ULONG>(++refs); }
  ULONG release() override { return static_cast<ULONG>(--refs); }
  HANDLE lock_handle() override { return mutex; }
  void on_wait_begin(LONG) override { ++waits; }
  void on_wait_end() override { ++wait_ends; }
  void on_timeout() override { ++timeouts; }
  void on_peak(LONG o, LONG) override { peaks.push_back(o); }
  void on_grow(LONG n) override { grows.push_back(n); }
};

class AllocatorTest : public ::testing::Test {
 protected:
  // Declared before the allocator, so it is destroyed after it and stays valid for any callback or
  // release made on the way down.
  Owner owner;
  Allocator a{owner};
  // An ASSERT that fails here leaves only this helper; the test body would carry on with an
  // unsized allocator.
  void size(LONG count, LONG bytes, LONG align = 1, LONG prefix = 0) {
    ALLOCATOR_PROPERTIES p{count, bytes, align, prefix}, actual{};
    ASSERT_EQ(a.SetProperties(&p, &actual), S_OK);
  }
  void TearDown() override { a.Decommit(); }
};

TEST_F(AllocatorTest, PropertiesAndCommitRules) {
  // Values below the minimum are raised rather than refused: 0 buffers become 1, alignment 0
  // becomes 1 and prefix -5 becomes 0.
  ALLOCATOR_PROPERTIES p{0, 100, 0, -5}, actual{};
  EXPECT_EQ(a.GetProperties(&actual), VFW_E_SIZENOTSET);
  EXPECT_EQ(a.Commit(), VFW_E_SIZENOTSET);
  ASSERT_EQ(a.SetProperties(&p, &actual), S_OK);
  EXPECT_EQ(actual.cBuffers, 1);
  EXPECT_EQ(actual.cbAlign, 1);
  EXPECT_EQ(actual.cbPrefix, 0);
  EXPECT_EQ(a.SetProperties(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(a.Commit(), S_OK);
  EXPECT_EQ(a.Commit(), VFW_E_ALREADY_COMMITTED);
  EXPECT_EQ(a.SetProperties(&p, &actual), VFW_E_ALREADY_COMMITTED);
  ALLOCATOR_PROPERTIES zero{1, 0, 1, 0};
  EXPECT_EQ(a.SetProperties(&zero, nullptr), E_INVALIDARG);  // tested before the state
  IMemAllocator* q = nullptr;
  EXPECT_EQ(a.QueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&q)), S_OK);
  // The allocator's own interface reference is counted on the owner, which goes from 0 to 1.
  EXPECT_EQ(owner.refs.load(), 1);
  q->Release();
  // q still holds the old pointer from the query above, so the null check after this shows that a
  // failed query clears it.
  EXPECT_EQ(a.QueryInterface(IID_IMediaSample, reinterpret_cast<void**>(&q)), E_NOINTERFACE);
  EXPECT_EQ(q, nullptr);
}

TEST_F(AllocatorTest, GrowsOneBufferAtATimeAndKeepsTheCount) {
  size(1, 64);
  ASSERT_EQ(a.Commit(), S_OK);
  std::vector<IMediaSample*> out(3);
  for (auto& s : out) ASSERT_EQ(a.GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  // The first sample uses the one committed buffer. The second and third find none free and add
  // one each, giving counts 2 and 3, while the peak of samples in use rises from 1.
  EXPECT_EQ(owner.grows, (std::vector<LONG>{2, 3}));
  EXPECT_EQ(owner.peaks, (std::vector<LONG>{1, 2, 3}));
  EXPECT_EQ(owner.refs.load(), 3);  // every sample holds the pin
  IMediaSample* none = nullptr;
  EXPECT_EQ(a.GetBuffer(&none, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);  // never grows
  for (auto* s : out) s->Release();
  EXPECT_EQ(owner.refs.load(), 0);
  a.Decommit();
  ASSERT_EQ(a.Commit(), S_OK);
  ALLOCATOR_PROPERTIES props{};
  a.GetProperties(&props);
  // The count set was 1; the two buffers added on demand survive Decommit and Commit.
  EXPECT_EQ(props.cBuffers, 3);
}

TEST_F(AllocatorTest, NoWaitAndTimeouts) {
  size(1, 64);
  ASSERT_EQ(a.Commit(), S_OK);
  a.set_no_wait(true);
  BOOL f = 0;
  a.get_no_wait(&f);
  EXPECT_EQ(f, 1);
  IMediaSample *s1 = nullptr, *s2 = nullptr;
  ASSERT_EQ(a.GetBuffer(&s1, nullptr, nullptr, 0), S_OK);
  // No-wait mode wins over growing: with the only buffer held, the call fails at once and reports
  // one time-out to the owner.
  EXPECT_EQ(a.GetBuffer(&s2, nullptr, nullptr, 0), VFW_E_TIMEOUT);
  EXPECT_EQ(owner.timeouts.load(), 1);
  s1->Release();
  a.Decommit();
  EXPECT_EQ(a.GetBuffer(&s2, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  // The allocator is decommitted here, so E_POINTER shows that the null argument is tested before
  // the state.
  EXPECT_EQ(a.GetBuffer(nullptr, nullptr, nullptr, 0), E_POINTER);
}

TEST_F(AllocatorTest, WaitsForAReleasedBuffer) {
  size(1, 64);
  // With growing left on, the second GetBuffer would add a buffer instead of waiting.
  a.set_auto_grow(false);
  ASSERT_EQ(a.Commit(), S_OK);
  IMediaSample* held = nullptr;
  ASSERT_EQ(a.GetBuffer(&held, nullptr, nullptr, 0), S_OK);
  std::atomic<bool> got{false};
  std::thread t([&] {
    IMediaSample* s = nullptr;
    EXPECT_EQ(a.GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    got = true;
    s->Release();
  });
  // However late the thread starts, it ends up waiting for the held buffer.
  vtl::testing::WaitUntil([&] { return owner.waits.load() != 0; });
  EXPECT_FALSE(got.load());
  EXPECT_EQ(owner.waits.load(), 1);
  held->Release();
  t.join();
  EXPECT_TRUE(got.load());
  // Read after the join, when the waiter's GetBuffer has surely returned.
  EXPECT_EQ(owner.wait_ends.load(), 1);
}

TEST_F(AllocatorTest, DecommitWakesEveryWaiter) {
  size(1, 64);
  a.set_auto_grow(false);
  ASSERT_EQ(a.Commit(), S_OK);
  IMediaSample* held = nullptr;
  ASSERT_EQ(a.GetBuffer(&held, nullptr, nullptr, 0), S_OK);
  std::vector<std::thread> waiters;
  std::atomic<int> failed{0};
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      IMediaSample* s = nullptr;
      if (a.GetBuffer(&s, nullptr, nullptr, 0) == VFW_E_NOT_COMMITTED) ++failed;
    });
  vtl::testing::WaitUntil([&] { return owner.waits.load() == 3; });  // every waiter waits
  // Must follow the wait above: a thread that called GetBuffer only after Decommit would get the
  // same error without ever having been woken.
  a.Decommit();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(failed.load(), 3);
  held->Release();  // freed, not returned to a list
  EXPECT_EQ(a.outstanding(), 0);
  // Succeeds only because the held sample was released first; an outstanding one would make Commit
  // fail.
  EXPECT_EQ(a.Commit(), S_OK);
}

TEST_F(AllocatorTest, CommitRefusedWhileBuffersOutstanding) {
  size(2, 64);
  ASSERT_EQ(a.Commit(), S_OK);
  IMediaSample* s = nullptr;
  ASSERT_EQ(a.GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  a.Decommit();
  EXPECT_EQ(a.Commit(), VFW_E_BUFFERS_OUTSTANDING);
  // Valid values, so the refusal can only come from the sample still held.
  ALLOCATOR_PROPERTIES p{1, 10, 1, 0};
  EXPECT_EQ(a.SetProperties(&p, nullptr), VFW_E_BUFFERS_OUTSTANDING);
  s->Release();
  EXPECT_EQ(a.Commit(), S_OK);
}

TEST_F(AllocatorTest, LayoutPrefixAndAlignment) {
  size(4, 1000, 16, 2);
  ASSERT_EQ(a.Commit(), S_OK);
  // All four samples are held together, so each pass checks a different buffer.
  std::vector<IMediaSample*> v(4);
  for (auto& s : v) {
    ASSERT_EQ(a.GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    BYTE* p = nullptr;
    s->GetPointer(&p);
    // With prefix 2 and alignment 16, the data pointer itself lies 2 bytes past a multiple of 16.
    EXPECT_EQ((reinterpret_cast<uintptr_t>(p) - 2) % 16, 0u);  // the prefix starts aligned
    EXPECT_GE(s->GetSize(), 1000);
    EXPECT_LE(s->GetSize(), 1000 + 15);
    std::memset(p - 2, 0xAB, static_cast<size_t>(s->GetSize()) + 2);  // whole range usable (ASan)
  }
  for (auto* s : v) s->Release();
}

TEST_F(AllocatorTest, SampleTimesFlagsAndMediaTypes) {
  size(1, 64);
  ASSERT_EQ(a.Commit(), S_OK);
  IMediaSample* s = nullptr;
  ASSERT_EQ(a.GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  REFERENCE_TIME t0 = 0, t1 = 0;
  EXPECT_EQ(s->GetTime(&t0, &t1), VFW_E_SAMPLE_TIME_NOT_SET);
  REFERENCE_TIME start = 1000;
  s->SetTime(&start, nullptr);
  EXPECT_EQ(s->GetTime(&t0, &t1), VFW_S_NO_STOP_TIME);
  // Without a stop time, the stop reads as start plus one: 1000 gives 1001. GetTime flags this
  // with its own success code, while GetMediaTime returns plain S_OK.
  EXPECT_EQ(t1, 1001);
  LONGLONG m0 = 0, m1 = 0;
  EXPECT_EQ(s->GetMediaTime(&m0, &m1), VFW_E_MEDIA_TIME_NOT_SET);
  s->SetMediaTime(&start, nullptr);
  EXPECT_EQ(s->GetMediaTime(&m0, &m1), S_OK);
  EXPECT_EQ(m1, 1001);
  EXPECT_EQ(s->IsSyncPoint(), S_FALSE);
  // Any nonzero value counts as true.
  s->SetSyncPoint(7);
  EXPECT_EQ(s->IsSyncPoint(), S_OK);
  EXPECT_EQ(s->SetActualDataLength(s->GetSize() + 100), S_OK);
  AM_MEDIA_TYPE* mt = nullptr;
  EXPECT_EQ(s->GetMediaType(&mt), S_FALSE);
  EXPECT_EQ(mt, nullptr);
  MediaType type(MEDIASUBTYPE_YV12, 16, 16, 0);
  EXPECT_EQ(s->SetMediaType(&type), S_OK);
  ASSERT_EQ(s->GetMediaType(&mt), S_OK);
  EXPECT_TRUE(type == *mt);
  // GetMediaType hands the caller a type of its own, which the caller must destroy.
  destroy_media_type(&mt);
  MediaType bad;
  bad.cbFormat = 10;
  EXPECT_EQ(s->SetMediaType(&bad), E_INVALIDARG);
  bad.cbFormat = 0;
  IMediaSample2* s2 = nullptr;
  EXPECT_EQ(s->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&s2)), E_NOINTERFACE);
  s->Release();
  // Back from the free list: everything reset, the media type dropped.
  ASSERT_EQ(a.GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(s->GetMediaType(&mt), S_FALSE);
  EXPECT_EQ(s->IsSyncPoint(), S_FALSE);
  EXPECT_EQ(s->GetActualDataLength(), 0);
  EXPECT_EQ(s->GetTime(&t0, &t1), VFW_E_SAMPLE_TIME_NOT_SET);
  s->Release();
}

TEST_F(AllocatorTest, ForeignSampleRefused) {
  Owner other_owner;
  Allocator other(other_owner);
  ALLOCATOR_PROPERTIES p{1, 8, 1, 0};
  other.SetProperties(&p, nullptr);
  other.Commit();
  size(1, 8);
  a.Commit();
  IMediaSample* s = nullptr;
  ASSERT_EQ(other.GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  // The refusal must leave the sample untouched, as it is released to its real allocator below.
  EXPECT_EQ(a.ReleaseBuffer(s), E_INVALIDARG);
  EXPECT_EQ(a.ReleaseBuffer(nullptr), E_POINTER);
  s->Release();
  // TearDown decommits only the fixture's allocator, so this local one is decommitted by hand.
  other.Decommit();
}

}  // namespace
