#include <gtest/gtest.h>

#include <vector>

#include "rtmp/engine.h"

using namespace vtl::rtmp;

namespace {

MessagePtr Video(uint32_t ts, bool key, uint32_t len = 100) {
  auto m = std::make_unique<RtmpMessage>(kMsgVideo, ts, 1);
  m->payload.assign(len, 0);
  m->payload[0] = key ? 0x14 : 0x24;
  return m;
}

MessagePtr Audio(uint32_t ts) {
  auto m = std::make_unique<RtmpMessage>(kMsgAudio, ts, 1);
  m->payload.assign(10, 0x2F);
  return m;
}

// Pushes a run of frames at 40 ms with a key frame every `gop` frames; returns the
// number accepted.
int PushRun(MessageQueue& q, uint32_t start, int frames, int gop) {
  int accepted = 0;
  for (int i = 0; i < frames; ++i) accepted += q.Push(Video(start + uint32_t(i) * 40, i % gop == 0));
  return accepted;
}

}  // namespace

TEST(Pacer, BudgetArithmetic) {
  Pacer p;
  // First pass: no previous flush time, so the elapsed time is large and the carry
  // allowance P / 20 is set.
  EXPECT_GE(p.Budget(100000, 1000000), 50000);
  EXPECT_EQ(p.carry, 50000);
  Pacer tiny;
  EXPECT_EQ(tiny.Budget(10, 1000000), 10000);
  // 5 MB/s over 900 ms does not overflow.
  Pacer q;
  q.last_flush = 1000;
  EXPECT_EQ(q.Budget(1900, 5000000), 4500000);
  // A run of send passes at 100,000 bytes/s: each flush takes its count off both the carry
  // allowance K and the pass's budget B, so bytes sent ahead of time are owed by later passes.
  struct Pass {
    uint32_t now;
    size_t sent;     // bytes flushed by the pass
    int64_t budget;  // B as the pass starts
    int64_t left;    // B after the flush
    int64_t carry;   // K after the flush
  };
  const Pass passes[] = {
      {100, 9000, 10000, 1000, -4000},  // >50 ms since the start: K = 5,000, B = 10,000
      {100, 0, 0, 0, -4000},            // no time passed: nothing earned, the debt withholds K
      {120, 1500, 2000, 500, -5500},    // 20 ms earned
      {121, 0, 100, 100, -5500},        // 1 ms earned
      {200, 6000, 8000, 2000, -1000},   // 80 ms: K = 5,000 again, B = 8,000
      {230, 3000, 3000, 0, -4000},      // 30 ms
      {230, 0, 0, 0, -4000},
  };
  Pacer r;
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.now);
    int64_t b = r.Budget(pass.now, 100000);
    EXPECT_EQ(b, pass.budget);
    if (pass.sent) r.OnFlush(pass.now, b, pass.sent);
    EXPECT_EQ(b, pass.left);
    EXPECT_EQ(r.carry, pass.carry);
  }
  // A 50 ms allowance is spent over several passes of one out buffer each: with no time
  // between them, the budget is what K has left.
  Pacer s;
  s.last_flush = 1000;
  int64_t sb = s.Budget(1051, 5000000);
  EXPECT_EQ(sb, 255000);
  s.OnFlush(1051, sb, 16384);
  EXPECT_EQ(s.carry, 250000 - 16384);
  EXPECT_EQ(s.Budget(1051, 5000000), 250000 - 16384);
  // Clock wrap of the 31-bit timer.
  Pacer w;
  w.last_flush = 0x7FFFFFF0;
  EXPECT_EQ(w.Budget(0x10, 1000000), 32000);
}

TEST(ClientThread, StopAsksTheRoutineToEndAndWaitsForIt) {
  ClientThread t;
  EXPECT_FALSE(t.Running());
  ClientEvent started;
  ASSERT_TRUE(t.Start([&] {
    started.Set();
    while (!t.StopRequested()) std::this_thread::yield();
  }));
  ASSERT_TRUE(started.Wait(60000));
  EXPECT_TRUE(t.Running());
  EXPECT_FALSE(t.Start([] {}));  // the previous run's thread is not joined yet
  EXPECT_TRUE(t.Stop(60000));
  EXPECT_FALSE(t.Running());
  EXPECT_FALSE(t.StopRequested());
  t.Join();
  // A routine that never looks at the request: Stop gives up after its time-out.
  std::atomic<bool> release{false};
  ASSERT_TRUE(t.Start([&] {
    while (!release) std::this_thread::yield();
  }));
  EXPECT_FALSE(t.Stop(0));
  release = true;
  t.Join();
  EXPECT_FALSE(t.Running());
}

TEST(Congestion, ModeTwoNeverDrops) {
  MessageQueue q(nullptr, true);
  EXPECT_EQ(PushRun(q, 1000, 400, 25), 400);
  EXPECT_EQ(q.dropped(), 0u);
  EXPECT_EQ(q.size(), 400u);
}

TEST(Congestion, FullQueueEmptiedAtKeyFrame) {
  MessageQueue q(nullptr, true);
  q.SetFrameDropMode(0, 0);
  q.Push(Audio(0));
  // 2.6 s of video queued (A = 5,000 ms without measured intervals): the next key frame
  // removes all queued video, key frames included, and is itself queued.
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(q.Push(Video(uint32_t(i) * 40, i % 100 == 0)));
  EXPECT_TRUE(q.Push(Video(2600, true)));
  EXPECT_EQ(q.dropped(), 65u);
  EXPECT_EQ(q.size(), 2u);  // the audio and the new key frame
  // An AVC sequence header is never dropped nor counted.
  auto seq = std::make_unique<RtmpMessage>(kMsgVideo, 2600, 1);
  seq->payload = {0x17, 0x00, 0, 0, 0};
  EXPECT_TRUE(q.Push(std::move(seq)));
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.dropped(), 65u);
}

TEST(Congestion, FirstKeyFrameIsOnlyAReference) {
  // A stream starting at 100 s: the first key frame must not count 100 s as a key-frame
  // interval (that would make A enormous and switch the emptying rule off).
  MessageQueue q(nullptr, true);
  q.SetFrameDropMode(0, 0);
  for (int i = 0; i < 65; ++i) q.Push(Video(100000 + uint32_t(i) * 40, i == 0));
  q.Push(Video(102600, true));
  EXPECT_EQ(q.size(), 1u);
}

TEST(Congestion, GrowthDropsNonKeyFramesUntilNextKey) {
  MessageQueue q(nullptr, true);
  std::vector<std::string> log;
  q.set_debug_log([&](const char* l) { log.push_back(l); });
  q.SetFrameDropMode(0, 0);
  // Key frames every 1,000 ms; nothing is fetched, so the queue grows by the whole
  // interval: growth 100 (stored as 100, never clamped to 99).
  q.Push(Video(0, false));
  PushRun(q, 40, 25, 25);
  PushRun(q, 1040, 1, 25);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Rate of Increase curr=100 avg=100 OutBandwidth=0\n");
  // With R = 100 the allowance L = 0: non-key frames after the key frame are dropped.
  const uint32_t before = q.dropped();
  EXPECT_FALSE(q.Push(Video(1080, false)));
  EXPECT_FALSE(q.Push(Video(1120, false)));
  EXPECT_EQ(q.dropped(), before + 2);
  // Switching to mode 1 finishes the drop up to the next key frame, then keeps all.
  q.SetFrameDropMode(1, 0);
  EXPECT_FALSE(q.Push(Video(1160, false)));
  EXPECT_TRUE(q.Push(Video(2040, true)));
  EXPECT_TRUE(q.Push(Video(2080, false)));
  EXPECT_TRUE(q.Push(Video(2120, false)));
  EXPECT_EQ(q.QueueStatistic(), 50u);  // mean of 100 and 0 (the queue shrank)
}

TEST(Congestion, BufferLengthCountsVideoSpan) {
  MessageQueue q(nullptr, true);
  uint32_t bytes = 12345;
  q.Push(Audio(0));
  EXPECT_EQ(q.BufferLength(&bytes), 0.0);
  EXPECT_EQ(bytes, 12345u);  // untouched with only audio queued
  q.Push(Video(100, true));
  q.Push(Video(600, false));
  EXPECT_DOUBLE_EQ(q.BufferLength(&bytes), 0.5);
  EXPECT_EQ(bytes, 210u);
  // A stream channel never sends messages without a stream id.
  auto m = std::make_unique<RtmpMessage>(kMsgData, 0, 0);
  q.Push(std::move(m));
  int fetched = 0;
  while (q.Fetch()) ++fetched;
  EXPECT_EQ(fetched, 3);
}

// What a queue discards (its connection closed) and what never reached it (offered after the
// close) is lost: the video frames count as dropped, like those congestion control drops; audio
// and the AVC sequence header are no frames and are not counted.
TEST(Congestion, DiscardedAndRefusedVideoFramesCountAsDropped) {
  MessageQueue q(nullptr, true);
  const uint8_t seq[] = {0x17, 0x00, 0, 0, 0};
  q.Push(MakeMessage(kMsgVideo, seq, sizeof seq, 0, 1));
  q.Push(Audio(0));
  q.Push(Video(0, true));
  q.Push(Video(40, false));
  q.Push(Audio(40));
  EXPECT_EQ(q.Clear(), 2u);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.dropped(), 2u);
  EXPECT_EQ(q.Clear(), 0u);

  const uint8_t frame[] = {0x27, 1, 0, 0, 0, 9};
  const uint8_t audio[] = {0x2F, 1, 2};
  q.CountLost(kMsgVideo, frame, sizeof frame);
  q.CountLost(kMsgAudio, audio, sizeof audio);
  q.CountLost(kMsgVideo, seq, sizeof seq);
  EXPECT_EQ(q.dropped(), 3u);
}
