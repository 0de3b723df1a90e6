// The MP3 filter's time-stamp queue and frame header reader.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mp3_time_queue.h"

using namespace vtl::mp3trans;

// Checks how pushed input chunks turn into MP3 frame times, and how header bytes turn into frame
// lengths and durations. Each push records how many frames begin in the chunk and how many values
// of the next chunk complete the last one; that count is the next push's fourth argument, so
// pushes must follow in order. Times are in 100 ns units: 4410 values need two 2304-value frames,
// 4608 - 4410 = 198 carry over, and those 99 stereo samples last 22448.
TEST(Mp3TimeQueue, ItemsOfTheStereo44100Example) {
  Mp3TimeQueue q;
  q.set_format(44100, 2304, 2);
  q.push(1000000, 1500000, 4410, 0);
  const auto& a = q.back();
  EXPECT_EQ(a.m_SamplesPrevious, 0);
  EXPECT_EQ(a.m_Mp3Frames, 2);
  EXPECT_EQ(a.m_SampleNext, 198);
  EXPECT_EQ(a.m_Mp3StartTime, 1000000);
  // The carry leaves 4410 - 198 = 4212 values for new frames, so two begin again and borrow 4608 -
  // 4212 = 396.
  q.push(1500000, 2000000, 4410, 198);
  const auto& b = q.back();
  EXPECT_EQ(b.m_Mp3StartTime, 1500000 + 22448);
  EXPECT_EQ(b.m_Mp3Frames, 2);
  EXPECT_EQ(b.m_SampleNext, 396);
  // A chunk that ends on a frame boundary needs nothing from the next one.
  q.push(2000000, 2500000, 2304 + 396, 396);
  EXPECT_EQ(q.back().m_SampleNext, 0);
  EXPECT_EQ(q.back().m_Mp3Frames, 1);
  q.push(2500000, 3000000, 100, 0);
  EXPECT_EQ(q.back().m_Mp3StartTime, 2500000);
}

TEST(Mp3TimeQueue, FramesOfAnItemFollowAtTheFrameDuration) {
  Mp3TimeQueue q;
  q.set_format(44100, 2304, 2);
  q.push(0, 1000000, 2304 * 3, 0);
  q.push(5000000, 6000000, 2304, 0);
  RefTime s, e;
  // The first item holds three frames back to back; the fourth starts at its own item's 5000000,
  // not at 783672 where the third ended.
  const RefTime want[4][2] = {{0, 261224}, {261224, 522448}, {522448, 783672}, {5000000, 5261224}};
  for (const auto& w : want) {
    ASSERT_TRUE(q.take_frame(261224, &s, &e));
    EXPECT_EQ(s, w[0]);
    EXPECT_EQ(e, w[1]);
  }
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(q.take_frame(261224, &s, &e));
}

TEST(Mp3TimeQueue, TakingAFrameAlwaysCountsIt) {
  // A frame whose delivery fails still leaves the queue: the next frame is stamped after it
  // and the next item starts on its own time, rather than the front item lingering.
  Mp3TimeQueue q;
  q.set_format(22050, 576, 1);
  q.push(0, 261224, 576, 0);
  q.push(261224, 522448, 576, 0);
  RefTime s, e;
  ASSERT_TRUE(q.take_frame(261224, &s, &e));  // suppose downstream refused this one
  ASSERT_TRUE(q.take_frame(261224, &s, &e));
  EXPECT_EQ(s, 261224);
  EXPECT_TRUE(q.empty());
}

// Expected lengths are 144 * bitrate / rate for MPEG-1 and 72 * bitrate / rate for the lower
// rates, rounded down: 144 * 128000 / 44100 gives 417, and padding adds one byte.
TEST(Mp3FrameHeader, LengthsAndDurations) {
  struct Case {
    std::vector<uint8_t> head;
    uint32_t rate;
    size_t length;
    RefTime duration;
  } cases[] = {
      {{0xFF, 0xFB, 0x90, 0x00}, 44100, 417, 261224},  // MPEG-1 128 kbit/s
      {{0xFF, 0xFB, 0x92, 0x00}, 44100, 418, 261224},  // padded
      {{0xFF, 0xFB, 0x94, 0x00}, 48000, 384, 240000}, {{0xFF, 0xFB, 0x98, 0x00}, 32000, 576, 360000},
      {{0xFF, 0xF3, 0x80, 0x00}, 22050, 208, 261224},  // MPEG-2 64 kbit/s
      {{0xFF, 0xE3, 0x80, 0x00}, 11025, 417, 522448},  // MPEG-2.5
      {{0xFF, 0xE3, 0x88, 0x00}, 8000, 576, 720000},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> f(c.head);
    f.resize(2000, 0);
    EXPECT_EQ(Mp3FrameLength(f.data(), f.size(), c.rate), c.length) << c.rate;
    RefTime d = 0;
    ASSERT_TRUE(Mp3FrameDuration(f.data(), c.length, c.rate, &d));
    EXPECT_EQ(d, c.duration) << c.rate;
    // Wrong rate, Layer II, a reserved version, a short buffer and a frame that does not fit.
    EXPECT_EQ(Mp3FrameLength(f.data(), f.size(), c.rate == 44100 ? 48000 : 44100), 0u);
    f[1] = static_cast<uint8_t>((f[1] & ~0x06) | 0x04);
    EXPECT_EQ(Mp3FrameLength(f.data(), f.size(), c.rate), 0u);
    // Restoring the header also shrinks f to four bytes, hence the second resize: the version bits
    // must be the only reason for refusal.
    f = c.head;
    f[1] = static_cast<uint8_t>((f[1] & ~0x18) | 0x08);
    f.resize(2000, 0);
    EXPECT_EQ(Mp3FrameLength(f.data(), f.size(), c.rate), 0u);
    EXPECT_EQ(Mp3FrameLength(c.head.data(), 4, c.rate), 0u);
    std::vector<uint8_t> shortf(c.head);
    shortf.resize(c.length - 1, 0);
    EXPECT_EQ(Mp3FrameLength(shortf.data(), shortf.size(), c.rate), 0u);
  }
}

TEST(Mp3FrameHeader, WalksTheFramesOfAnFfmpegFile) {
  if (std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libmp3lame") != 0)
    GTEST_SKIP() << "no MP3 encoder in ffmpeg";
  const std::string path = "/tmp/mp3trans_walk_" + std::to_string(getpid()) + ".mp3";
  // Without a Xing frame or an ID3v2 tag, byte 0 is already the first audio frame's header.
  ASSERT_EQ(
      std::system(("ffmpeg -v error -y -f lavfi -i sine=sample_rate=22050:duration=2 -ac 1 -c:a libmp3lame -b:a 32k "
                   "-write_xing 0 -id3v2_version 0 -f mp3 " +
                   path)
                      .c_str()),
      0);
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  size_t pos = 0, frames = 0;
  while (pos < d.size()) {
    const size_t n = Mp3FrameLength(&d[pos], d.size() - pos, 22050);
    // A zero length would leave pos in place and loop forever, so the test must stop here.
    ASSERT_GT(n, 0u) << "at byte " << pos;
    pos += n;
    ++frames;
  }
  EXPECT_EQ(pos, d.size());
  RefTime total = 0;
  ASSERT_TRUE(Mp3FrameDuration(d.data(), d.size(), 22050, &total));
  // Each frame's duration is rounded down before adding: three frames give 783672, while 1728
  // samples taken at once would give 783673.
  EXPECT_EQ(total, static_cast<RefTime>(frames) * 261224);
}
