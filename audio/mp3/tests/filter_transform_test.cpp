// The MP3 filter's coding step: frames decode with ffmpeg and mpg123, and their time stamps
// follow the input's times: the first frame starts at the first input value's time and every
// frame lasts its own duration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mp3_transform.h"

using namespace vtl::mp3trans;

namespace {

struct Frame {
  std::vector<uint8_t> data;
  RefTime start, stop;
  bool discontinuity;
};

std::vector<int16_t> StereoSine(size_t frames, double rate) {
  std::vector<int16_t> v(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    v[2 * i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate));
    v[2 * i + 1] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 660 * i / rate));
  }
  return v;
}

int RunCmd(const std::string& cmd, std::string* out) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  return pclose(p);
}

}  // namespace

TEST(Mp3Transform, StereoFramesDecodeWithFfmpegAndMpg123AndFollowTheInputTimes) {
  const uint32_t rate = 44100;
  Mp3Transform t(rate, 2, 128000);
  std::vector<Frame> got;
  auto sink = [&](const uint8_t* f, size_t n, RefTime s, RefTime e, bool d) {
    got.push_back({std::vector<uint8_t>(f, f + n), s, e, d});
    return 0;
  };
  const auto pcm = StereoSine(44100 * 2, rate);
  // Chunks of 4410 values (0.05 s), as in the example of the queue, plus empty and odd ones.
  // The capture began a while before the stream: its times do not start at 0.
  const RefTime base = 7000000;
  EXPECT_EQ(t.Transform(pcm.data(), 0, 0, 0, false, sink), 0);
  size_t at = 0;
  int chunk = 0;
  while (at < pcm.size()) {
    const size_t n = std::min<size_t>(4410, pcm.size() - at);
    const RefTime s = base + static_cast<RefTime>(chunk * 500000), e = s + 500000;
    ASSERT_EQ(t.Transform(&pcm[at], n * 2, s, e, chunk == 10, sink), 0);
    at += n;
    ++chunk;
  }
  const size_t before_flush = got.size();
  ASSERT_EQ(t.Flush(sink), 0);
  EXPECT_GT(got.size(), before_flush);  // the tail and the library's delay come out at the end
  ASSERT_GT(got.size(), 70u);
  // The flag of chunk 10 reaches only the first frame delivered in that call.
  int flagged = 0;
  for (const Frame& f : got) flagged += f.discontinuity;
  EXPECT_EQ(flagged, 1);

  // Stamps: the first two frames begin in the first chunk, at its start and one frame on; the
  // third begins 198 values into the second chunk: 500000 + 22448. The library's coding delay
  // shifts nothing, and every frame, the first and the flushed ones too, lasts 1152 samples,
  // back to back (within the truncation at each chunk's re-anchoring).
  EXPECT_EQ(got[0].start, base);
  EXPECT_EQ(got[1].start, base + 261224);
  EXPECT_EQ(got[2].start, base + 500000 + 22448);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].stop - got[i].start, 261224) << i;
    if (i > 0) {
      EXPECT_LE(std::llabs(got[i].start - got[i - 1].stop), 2) << i;
    }
  }

  char path[] = "/tmp/mp3trans_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  for (const Frame& f : got) ASSERT_EQ(write(fd, f.data.data(), f.data.size()), static_cast<ssize_t>(f.data.size()));
  close(fd);
  std::string log;
  EXPECT_EQ(RunCmd("ffmpeg -v error -xerror -f mp3 -i " + std::string(path) + " -f null -", &log), 0) << log;
  EXPECT_EQ(log, "");
  // The flush brings out everything that was put in: the decoded audio is at least as long as
  // the input, in both decoders. (The bytes of 16-bit stereo are counted: 4 a sample.)
  std::string bytes;
  EXPECT_EQ(
      RunCmd("(ffmpeg -v error -xerror -f mp3 -i " + std::string(path) + " -f s16le -ac 2 - 2>/dev/null)", &bytes), 0);
  EXPECT_GE(bytes.size() / 4, pcm.size() / 2) << "ffmpeg: decoded audio is shorter than the input";
  if (RunCmd("mpg123 --version", &log) == 0) {
    log.clear();
    EXPECT_EQ(RunCmd("mpg123 -q -t " + std::string(path), &log), 0) << log;
    EXPECT_EQ(log.find("rror"), std::string::npos) << log;
    bytes.clear();
    EXPECT_EQ(RunCmd("(mpg123 -q -s " + std::string(path) + " 2>/dev/null)", &bytes), 0);
    EXPECT_GE(bytes.size() / 4, pcm.size() / 2) << "mpg123: decoded audio is shorter than the input";
  }
  std::remove(path);
}

TEST(Mp3Transform, FailedDeliveryKeepsTheStampsInStep) {
  Mp3Transform a(22050, 1, 32000), b(22050, 1, 32000);
  const auto pcm = StereoSine(22050, 22050);  // read as mono: 44100 values, 2 s
  std::vector<Frame> ok, partial;
  auto keep = [](std::vector<Frame>* v) {
    return [v](const uint8_t* f, size_t n, RefTime s, RefTime e, bool d) {
      v->push_back({std::vector<uint8_t>(f, f + n), s, e, d});
      return 0;
    };
  };
  int calls = 0;
  auto flaky = [&](const uint8_t* f, size_t n, RefTime s, RefTime e, bool d) {
    if (++calls == 5) return -1;  // one refused frame
    partial.push_back({std::vector<uint8_t>(f, f + n), s, e, d});
    return 0;
  };
  for (size_t at = 0, c = 0; at < pcm.size(); at += 2205, ++c) {
    const RefTime s = static_cast<RefTime>(c * 1000000);
    a.Transform(&pcm[at], 2205 * 2, s, s + 1000000, false, keep(&ok));
    b.Transform(&pcm[at], 2205 * 2, s, s + 1000000, false, flaky);
  }
  ASSERT_GT(ok.size(), 20u);
  // Every frame delivered after the refusal carries the same time as in the clean run.
  for (const Frame& f : partial) {
    bool found = false;
    for (const Frame& g : ok) found |= g.start == f.start && g.stop == f.stop;
    EXPECT_TRUE(found) << f.start;
  }
  EXPECT_LT(partial.size(), ok.size());
  EXPECT_EQ(partial.back().stop, ok.back().stop);
}
