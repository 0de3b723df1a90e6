// Two-pass variable bit rate: the first pass keeps the stream's statistics, the second shapes
// its targets from them. Rates are measured by an independent frame parser, streams are
// decoded by ffmpeg and mpg123, and the ownership of the statistics record is exercised so
// that the sanitizer builds catch a leak or a second release.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "mp3core.h"
#include "mp3_testing/peer.h"
#include "tuning_encode.h"

using namespace vtl::mp3;
using namespace mp3test;

namespace {

struct TwoPass {
  EncodeResult first, second;
};

TwoPass encode_two_pass(const std::vector<float>& pcm, EncodeOptions o) {
  TwoPass t;
  o.pass = 1;
  o.take_statistics = true;
  t.first = encode_stream(pcm, o);
  if (!t.first.ok || !t.first.statistics) return t;
  o.pass = 2;
  o.take_statistics = false;
  o.statistics = t.first.statistics;  // the second pass's handle owns it from here
  t.second = encode_stream(pcm, o);
  return t;
}

}  // namespace

// A stream that turns quiet after a dense start misleads a single pass, which judges the quiet
// granules by the statistics of the dense ones it has seen and spends too little; the second
// pass judges every granule by the whole stream and lands nearer the average rate. Its stream
// decodes cleanly with both peers.
TEST(Mp3TwoPass, AverageRateLandsNearerTheTarget) {
  struct Case {
    int rate, channels, average;
  } cases[] = {{44100, 2, 128000}, {22050, 1, 48000}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.rate << " Hz, " << k.channels << " ch, " << k.average << " bit/s");
    const std::vector<float> pcm = dense_then_quiet(k.rate, k.channels, 1.5);
    EncodeOptions o;
    o.rate = k.rate;
    o.channels = k.channels;
    o.bitrate = k.average;
    o.vbr = 1;
    o.average = k.average;
    const EncodeResult single = encode_stream(pcm, o);
    ASSERT_TRUE(single.ok) << single.error;
    const TwoPass two = encode_two_pass(pcm, o);
    ASSERT_TRUE(two.second.ok) << two.first.error << two.second.error;
    // The first pass encodes exactly as a single pass does.
    EXPECT_EQ(two.first.mp3, single.mp3);
    std::string err;
    const double one_rate = stream_bit_rate(single.mp3, &err);
    ASSERT_TRUE(err.empty()) << err;
    const double two_rate = stream_bit_rate(two.second.mp3, &err);
    ASSERT_TRUE(err.empty()) << err;
    EXPECT_LT(std::fabs(two_rate - k.average), std::fabs(one_rate - k.average))
        << "one pass " << one_rate << ", two passes " << two_rate;
    // The running correction of the rate is slow: on a short stream the second pass still
    // lands a little below the average.
    EXPECT_NEAR(two_rate, k.average, 0.15 * k.average);
    if (peers_available()) {
      std::string log;
      std::vector<int16_t> out;
      EXPECT_TRUE(peers_decode(two.second.mp3, k.channels, &out, &log)) << log;
      EXPECT_GE(out.size(), pcm.size());
    }
  }
}

// Quality-driven VBR keeps its statistics too; the second pass of it also decodes cleanly,
// and both passes give the same bytes with one and two threads.
TEST(Mp3TwoPass, QualityModeAndThreadIdentity) {
  const std::vector<float> pcm = tuning_music(44100, 2, 1.0);
  for (const int average : {0, 128000}) {
    SCOPED_TRACE(testing::Message() << "average " << average);
    EncodeOptions o;
    o.vbr = 1;
    o.quality = 70;
    o.average = average;
    o.core = 1;
    o.threads = 1;
    const TwoPass one = encode_two_pass(pcm, o);
    o.threads = 2;
    const TwoPass two = encode_two_pass(pcm, o);
    ASSERT_TRUE(one.second.ok && two.second.ok);
    EXPECT_EQ(one.first.mp3, two.first.mp3);
    EXPECT_EQ(one.second.mp3, two.second.mp3);
    std::string err;
    EXPECT_GT(stream_bit_rate(one.second.mp3, &err), 0.0);
    EXPECT_TRUE(err.empty()) << err;
    if (peers_available()) {
      std::string log;
      std::vector<int16_t> out;
      EXPECT_TRUE(peers_decode(one.second.mp3, 2, &out, &log)) << log;
    }
  }
}

// The core: a first pass adds every granule to the record and leaves it to its caller; a
// second pass only reads it and releases it at its tear-down; a record kept with the other
// histogram layout is refused and stays the caller's.
TEST(Mp3TwoPass, CoreKeepsReadsAndReleasesTheRecord) {
  for (const Layer3Entries* entries : {&sse2::layer3_entries(), &x87::layer3_entries()}) {
    Mp3CoreConfig c{};
    c.sample_rate = 44100;
    c.input_channels = c.output_channels = 2;
    c.joint_stereo = 1;
    c.padding_mode = 1;
    c.vbr = 1;
    c.average_bit_rate = 128000;
    c.long_lookahead = 1;
    c.pass = 1;
    const std::vector<float> pcm = tuning_music(44100, 2, 1.0);
    std::vector<float> scaled(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) scaled[i] = pcm[i] * 32768.0f;
    std::vector<uint8_t> out(1 << 16);
    auto run_core = [&](Layer3Encoder* e) {
      const int granules = static_cast<int>(scaled.size() / 1152);
      for (int g = 0; g < granules; ++g) {
        int n = 0;
        ASSERT_EQ(entries->encode(e, scaled.data() + 1152 * g, 1152, out.data(), static_cast<int>(out.size()), &n,
                                  nullptr, nullptr, nullptr),
                  0);
      }
    };
    Layer3Encoder* e = nullptr;
    ASSERT_EQ(entries->init(&e, &c), 0);
    void* kept = nullptr;
    entries->get_statistics(e, &kept);
    ASSERT_NE(kept, nullptr);
    run_core(e);
    auto* stats = static_cast<BitRateStatistics*>(kept);
    const double count = stats->count;
    // Every granule that reached the rate loop went into the histogram: the pipeline holds
    // back one granule.
    EXPECT_EQ(count, static_cast<double>(pcm.size() / 1152 - 1));
    entries->free(e);  // leaves the record alone

    c.pass = 2;
    c.pass_statistics = stats;
    ASSERT_EQ(entries->init(&e, &c), 0);
    run_core(e);
    EXPECT_EQ(stats->count, count) << "a second pass must not add to the statistics";
    entries->free(e);  // releases the record

    BitRateStatistics* other = bitrate_statistics_create(1);  // the quality mode's layout
    ASSERT_NE(other, nullptr);
    c.pass_statistics = other;
    e = reinterpret_cast<Layer3Encoder*>(&c);
    EXPECT_EQ(entries->init(&e, &c), 1);
    EXPECT_EQ(e, nullptr);
    bitrate_statistics_free(other);  // still the caller's
  }
}

// The interface's pass calls: bad values and late calls are refused, only an initialised
// first pass gives its statistics (once), a handle frees what it was given or kept when it is
// closed, and a second pass without statistics still encodes.
TEST(Mp3TwoPass, InterfaceOwnershipAndErrors) {
  Mp3EncHandle* h = nullptr;
  ASSERT_EQ(Mp3EncOpen(&h, 44100, 128000, 2, 0), 0);
  EXPECT_EQ(Mp3EncSetPass(nullptr, 1, nullptr), 1);
  EXPECT_EQ(Mp3EncSetPass(h, 3, nullptr), 1);
  EXPECT_EQ(Mp3EncSetPass(h, -1, nullptr), 1);
  EXPECT_EQ(Mp3EncTakeStatistics(h), nullptr) << "not initialised";
  ASSERT_EQ(Mp3EncSetVbr(h, 0, 128000), 0);
  EXPECT_EQ(Mp3EncSetLongLookahead(h, 0), 1) << "an average rate needs the long look-ahead";
  ASSERT_EQ(Mp3EncSetPass(h, 1, nullptr), 0);
  int per = 0;
  ASSERT_EQ(Mp3EncInit(h, &per), 0);
  EXPECT_EQ(Mp3EncSetPass(h, 2, nullptr), 1) << "too late";
  EXPECT_EQ(Mp3EncSetLongLookahead(h, 1), 1) << "too late";
  Mp3EncStatistics* s = Mp3EncTakeStatistics(h);
  EXPECT_NE(s, nullptr);
  EXPECT_EQ(Mp3EncTakeStatistics(h), nullptr) << "taken once";
  Mp3EncClose(h);
  Mp3EncFreeStatistics(s);

  // A first pass whose statistics nobody takes: the close releases them.
  EncodeOptions o;
  o.vbr = 1;
  o.average = 128000;
  o.pass = 1;
  const std::vector<float> pcm = tuning_music(44100, 2, 0.5);
  EXPECT_TRUE(encode_stream(pcm, o).ok);

  // Statistics kept by a quality-mode first pass do not fit an average-rate second pass: the
  // set-up fails and the handle still releases them at its close.
  EncodeOptions q;
  q.vbr = 1;
  q.quality = 60;
  q.pass = 1;
  q.take_statistics = true;
  EncodeResult first = encode_stream(pcm, q);
  ASSERT_TRUE(first.ok);
  ASSERT_NE(first.statistics, nullptr);
  o.pass = 2;
  o.statistics = first.statistics;
  EXPECT_FALSE(encode_stream(pcm, o).ok);

  // Handing a record over twice replaces the first one, which the handle releases.
  ASSERT_EQ(Mp3EncOpen(&h, 44100, 128000, 2, 0), 0);
  ASSERT_EQ(Mp3EncSetVbr(h, 60, 0), 0);
  ASSERT_EQ(Mp3EncSetPass(h, 2, reinterpret_cast<Mp3EncStatistics*>(bitrate_statistics_create(1))), 0);
  ASSERT_EQ(Mp3EncSetPass(h, 2, reinterpret_cast<Mp3EncStatistics*>(bitrate_statistics_create(1))), 0);
  EXPECT_EQ(Mp3EncInit(h, &per), 0);
  Mp3EncClose(h);

  // A second pass without statistics starts from empty ones.
  o.statistics = nullptr;
  const EncodeResult bare = encode_stream(pcm, o);
  ASSERT_TRUE(bare.ok) << bare.error;
  std::string err;
  EXPECT_GT(stream_bit_rate(bare.mp3, &err), 0.0);
  EXPECT_TRUE(err.empty()) << err;
}

// vtl-mp3enc --two-pass runs both passes over the file; without a VBR option it is refused.
TEST(Mp3TwoPassTool, TwoPassOption) {
  const ToolFiles files("twopass", dense_then_quiet(44100, 2, 1.0), 44100, 2);
  ASSERT_EQ(files.error, "");
  std::string log;
  ASSERT_EQ(run(files.command("--abr 128 --two-pass"), &log), 0) << log;
  std::string err;
  const std::vector<uint8_t> two = read_file(files.out);
  EXPECT_NEAR(stream_bit_rate(two, &err), 128000, 0.15 * 128000);
  EXPECT_TRUE(err.empty()) << err;
  if (peers_available()) {
    EXPECT_TRUE(ffmpeg_silent(two, &log)) << log;
  }
  ASSERT_EQ(run(files.command("--vbr-quality 80 --two-pass"), &log), 0) << log;
  EXPECT_GT(stream_bit_rate(read_file(files.out), &err), 0.0);
  EXPECT_EQ(run(files.command("-b 128 --two-pass"), &log), 2) << log;
}
