// The timecode queue between the reader's callback and the multiplexer: exact matches, the
// stream restart at time 0, entries of an old run that must not hold back the new one,
// timecodes that may not be sent, bounded copies, and the two threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/timecode_queue.h"

namespace vtl::engine {
namespace {

// "00:00:ss:ff" of frame k at 30 labels a second; a frame's text tells which frame it was.
std::string TextOf(int64_t k) {
  auto two = [](int64_t v) { return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)}; };
  return "00:" + two(k / 1800 % 60) + ":" + two(k / 30 % 60) + ":" + two(k % 30);
}

struct Step {
  int64_t lookup;
  const char* answer;  // null: false
  size_t left;         // entries left afterwards
};

void Expect(TimecodeQueue& q, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE("lookup " + std::to_string(s.lookup));
    char text[kTimecodeTextSize + 1] = {};
    const bool found = q.Lookup(s.lookup, text);
    EXPECT_EQ(found, s.answer != nullptr);
    if (s.answer && found) {
      EXPECT_STREQ(text, s.answer);
    }
    EXPECT_EQ(q.size(), s.left);
  }
}

TEST(TimecodeQueue, ExactTimesAnswerAndOlderEntriesGo) {
  TimecodeQueue q;
  q.Push(100, "00:00:00:01");
  q.Push(200, "00:00:00:02");
  q.Push(300, "00:00:00:03");
  Expect(q, {{50, nullptr, 3},         // earlier than every entry: nothing removed
             {200, "00:00:00:02", 1},  // 100 dropped, 200 answered, 300 kept
             {250, nullptr, 1},        // 300 is later: never answered early
             {300, "00:00:00:03", 0},
             {400, nullptr, 0}});  // empty
}

// The multiplexer's first frame is written at 0, possibly after later frames were read: their
// entries stay for them.
TEST(TimecodeQueue, TimeZeroKeepsTheEntriesOfLaterFrames) {
  TimecodeQueue q;
  q.Push(0, "00:00:00:00");
  q.Push(100, "00:00:00:01");
  Expect(q, {{0, "00:00:00:00", 1}, {100, "00:00:00:01", 0}});
  q.Push(200, "00:00:00:02");
  q.Push(300, "00:00:00:03");
  Expect(q, {{0, nullptr, 2}, {300, "00:00:00:03", 0}});
  EXPECT_EQ(q.Front(), nullptr);
  EXPECT_FALSE(q.PopFront());
  q.Push(400, "00:00:00:04");
  q.Clear();
  EXPECT_EQ(q.size(), 0u);
}

// A missing entry (the reader could not read that frame) answers nothing: the earlier entries
// are another frame's timecode, and go; the later one stays for its frame.
TEST(TimecodeQueue, AFrameWithoutItsOwnEntryGetsNone) {
  TimecodeQueue q;
  q.Push(100, "00:00:00:01");
  q.Push(200, "00:00:00:02");
  q.Push(400, "00:00:00:04");
  Expect(q, {{300, nullptr, 1}, {400, "00:00:00:04", 0}});
}

// Entries of a capture run (the preview) are ahead of the times of the next run, which start
// again near 0: they go as soon as the new run's first entry arrives, so they hold nothing
// back, and a lookup before that blocks nothing either.
TEST(TimecodeQueue, EntriesOfAnEarlierRunDoNotBlockTheNextOne) {
  TimecodeQueue q;
  for (int64_t k = 1; k <= 300; ++k) q.Push(k * 333667, TextOf(k).c_str());
  Expect(q, {{1001001, "00:00:00:03", 297}});  // still the old run's times
  Expect(q, {{500000, nullptr, 297}});         // earlier than the head: no answer, nothing lost
  q.Push(333667, TextOf(1).c_str());           // the new run starts again
  EXPECT_EQ(q.size(), 1u);
  q.Push(667334, TextOf(2).c_str());
  Expect(q, {{333667, "00:00:00:01", 1}, {667334, "00:00:00:02", 0}});
}

// Nobody asks while a capture graph runs alone: only the newest entries are kept.
TEST(TimecodeQueue, KeepsABoundedNumberOfEntries) {
  TimecodeQueue q;
  const int64_t n = TimecodeQueue::kMaxEntries + 10;
  for (int64_t k = 1; k <= n; ++k) q.Push(k, TextOf(k).c_str());
  EXPECT_EQ(q.size(), TimecodeQueue::kMaxEntries);
  ASSERT_NE(q.Front(), nullptr);
  EXPECT_EQ(q.Front()->time, 11);
  Expect(q, {{n, TextOf(n).c_str(), 0}});
}

TEST(TimecodeQueue, TimecodesThatMayNotBeSentAreKeptOut) {
  TimecodeQueue q;
  q.Push(100, "00:00:00:01");
  q.Push(200, "3?:7?:7?:3?");  // a word of all ones from the device
  q.Push(300, "25:00:00:00");
  q.Push(400, nullptr);
  q.Push(500, "00:00:00:05");
  // The invalid entry answers its own frame with nothing, not with the one before it.
  Expect(q, {{200, nullptr, 3}, {300, nullptr, 2}, {400, nullptr, 1}, {500, "00:00:00:05", 0}});
}

TEST(TimecodeQueue, TextsAreCopiedWithinTheirTwelveBytes) {
  TimecodeQueue q;
  const std::string longer = "00:00:00:01-and-far-more-text";
  q.Push(100, longer.c_str());
  const TimecodeEntry* e = q.Front();
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->text, "00:00:00:01");
  struct {
    char text[kTimecodeTextSize];
    char after[8];
  } out;
  std::memset(&out, 0x55, sizeof out);
  ASSERT_TRUE(q.Lookup(100, out.text));
  EXPECT_STREQ(out.text, "00:00:00:01");
  for (char c : out.after) EXPECT_EQ(c, 0x55);
}

// The reader's callback on the capture thread and the multiplexer's lookups on its own thread:
// every lookup answers its frame's timecode when the frame was queued before the lookup,
// otherwise its own or none, never another frame's; nothing blocks, and an old run's
// entries ahead of the new times do not hold the new run back.
TEST(TimecodeQueue, CaptureAndMultiplexerThreadsTogether) {
  constexpr int64_t kFrame = 333667;
  constexpr int64_t kFrames = 500000;
  TimecodeQueue q;
  for (int64_t k = 1; k <= 100; ++k) q.Push((k + 5000) * kFrame, TextOf(k + 5000).c_str());  // an earlier run

  std::atomic<int64_t> pushed{0};  // frames 1..pushed are queued
  std::atomic<int64_t> asked{0};   // the last frame the multiplexer asked for
  std::atomic<bool> done{false};
  // Capture runs at most a second of frames ahead of the multiplexer, as a live source paced by
  // its clock does; far behind, the queue's cap would rightly drop the frames not yet asked for.
  std::thread capture([&] {
    for (int64_t k = 1; k <= kFrames; ++k) {
      while (k - asked.load() > 1000 && !done.load()) std::this_thread::yield();
      q.Push(k * kFrame, TextOf(k).c_str());
      pushed.store(k);
    }
  });
  struct Join {
    std::thread& t;
    std::atomic<bool>& done;
    ~Join() {
      done.store(true);
      t.join();
    }
  } join{capture, done};
  int64_t exact = 0, late = 0, none = 0;
  for (int64_t k = 1; k <= kFrames; k += 1 + k % 3) {  // frames are written in order, some skipped
    // The multiplexer mostly writes frames the reader has passed; now and then it asks ahead.
    const int64_t ahead = k % 5 == 0 ? 2 : 0;
    while (pushed.load() < k - ahead) std::this_thread::yield();
    asked.store(k);
    const int64_t queued_before = pushed.load();
    char text[kTimecodeTextSize] = {};
    const bool found = q.Lookup(k * kFrame, text);
    if (k <= queued_before) {
      ASSERT_TRUE(found) << k;
      ASSERT_EQ(text, TextOf(k)) << k;
      ++exact;
      continue;
    }
    if (!found) {
      ++none;
      continue;
    }
    // Queued just as it was asked for: its own timecode, or none above.
    ASSERT_EQ(text, TextOf(k)) << k;
    ++late;
  }
  while (pushed.load() < kFrames) std::this_thread::yield();
  EXPECT_GT(exact, 0);
  // A frame after the threads is answered: nothing was left blocking the queue.
  q.Push((kFrames + 1) * kFrame, TextOf(kFrames + 1).c_str());
  char text[kTimecodeTextSize] = {};
  ASSERT_TRUE(q.Lookup((kFrames + 1) * kFrame, text));
  EXPECT_EQ(text, TextOf(kFrames + 1));
  EXPECT_EQ(q.size(), 0u);
  std::printf("lookups: %lld exact, %lld queued while asked, %lld none\n", static_cast<long long>(exact),
              static_cast<long long>(late), static_cast<long long>(none));
}

}  // namespace
}  // namespace vtl::engine
