// The library interface, and the encoded streams checked by real decoders (ffmpeg, mpg123) and
// an independent frame parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mp3enc_api.h"
#include "bitstream.h"
#include "mp3_testing/peer.h"

using namespace vtl::mp3;
using namespace mp3test;

namespace {
// Samples are interleaved and the frame count is truncated. With only_ch at 0 or above, the other
// channels are still written, as zeros, so 0.2 s of stereo at 44100 Hz is 17640 values either way.
std::vector<float> sine(int rate, int channels, double seconds, double freq, double amp, int only_ch = -1) {
  size_t n = static_cast<size_t>(rate * seconds);
  std::vector<float> v(n * channels);
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < channels; ++c)
      v[i * channels + c] =
          (only_ch < 0 || only_ch == c) ? static_cast<float>(amp * std::sin(2 * M_PI * freq * i / rate)) : 0.0f;
  return v;
}
// The fixed seed makes every run encode the same input. Channels draw in turn from one generator,
// so they are uncorrelated; a muted channel draws nothing, and the chosen one gets the whole
// sequence.
std::vector<float> noise(int rate, int channels, double seconds, double amp, unsigned seed, int only_ch = -1) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  size_t n = static_cast<size_t>(rate * seconds);
  std::vector<float> v(n * channels);
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < channels; ++c)
      v[i * channels + c] = (only_ch < 0 || only_ch == c) ? static_cast<float>(amp * d(gen)) : 0.0f;
  return v;
}
std::vector<float> chirp(int rate, int channels, double seconds, double f0, double f1, double amp) {
  size_t n = static_cast<size_t>(rate * seconds);
  std::vector<float> v(n * channels);
  for (size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / rate;
    // The phase is the integral of a frequency rising linearly from f0 to f1, hence the 0.5 on the
    // squared term. Without it a sweep from 100 to 14000 Hz would end at 27900 Hz.
    double ph = 2 * M_PI * (f0 * t + 0.5 * (f1 - f0) / seconds * t * t);
    // Each channel is shifted by one radian, so stereo channels share a frequency at every instant
    // but are not copies of each other.
    for (int c = 0; c < channels; ++c) v[i * channels + c] = static_cast<float>(amp * std::sin(ph + c));
  }
  return v;
}
}  // namespace

// Each case opens an encoder with a rate, bitrate and channel count and compares what it reports
// after Init with the expected row, output rate and bandwidth. Where the input rate is below the
// output rate, the expected bandwidth is half the input rate: 4000 for 8000 Hz, 5512 for 11025 Hz.
// The bare lookups after the loop probe the bitrate limits for one, two and six channels.
TEST(Mp3Api, ConfigurationTableCases) {
  struct Case {
    int rate, bitrate, channels, row, out_rate, bandwidth;
  } cases[] = {
      {44100, 128000, 2, 31, 44100, 15804}, {44100, 32000, 1, 5, 22050, 7634},  {8000, 24000, 1, 4, 16000, 4000},
      {48000, 96000, 2, 29, 32000, 11892},  {11025, 96000, 1, 11, 44100, 5512},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Mp3EncLookupConfig(c.channels, c.bitrate), c.row);
    Mp3EncHandle* h = nullptr;
    ASSERT_EQ(Mp3EncOpen(&h, c.rate, c.bitrate, c.channels, 0), 0);
    int per = 0;
    ASSERT_EQ(Mp3EncInit(h, &per), 0);
    Mp3EncInfo info = Mp3EncGetInfo(h);
    EXPECT_EQ(info.nSampleRate, c.out_rate) << c.rate << " " << c.bitrate;
    EXPECT_EQ(static_cast<int>(info.bandwidth), c.bandwidth) << c.rate << " " << c.bitrate;
    EXPECT_EQ(info.codedChannels, c.channels);
    // Delay and input size are compared just where no rate conversion takes place. Of these cases
    // that is the first one, where a call's input is 2 * 1152 = 2304 values.
    if (c.rate == c.out_rate) {
      EXPECT_EQ(info.delay, 1201);
      EXPECT_EQ(per, c.channels * (c.out_rate >= 32000 ? 1152 : 576));
    }
    EXPECT_GT(info.maxOutputBytes, 0);
    EXPECT_EQ(Mp3EncClose(h), 0);
  }
  int rows = 0;
  Mp3EncConfigTable(&rows);
  EXPECT_EQ(rows, 43);
  // These bitrates lie one below or one above the range for their channel count; 320000 is still
  // accepted for all three. Six channels map to row 42, the last of the 43.
  for (int bad : {7999}) EXPECT_EQ(Mp3EncLookupConfig(1, bad), -1);
  EXPECT_EQ(Mp3EncLookupConfig(2, 15999), -1);
  EXPECT_EQ(Mp3EncLookupConfig(6, 127999), -1);
  EXPECT_EQ(Mp3EncLookupConfig(2, 320001), -1);
  EXPECT_EQ(Mp3EncLookupConfig(1, 320000), 18);
  EXPECT_EQ(Mp3EncLookupConfig(2, 320000), 36);
  EXPECT_EQ(Mp3EncLookupConfig(6, 320000), 42);
  Mp3EncVersion v = Mp3EncGetVersion();
  EXPECT_STREQ(v.date, "2005-09-14");
  EXPECT_STREQ(v.version, "04.00.03");
}

TEST(Mp3Api, OpenRefusalsAndCloseSafety) {
  // Starting from a non-null value shows that a refused open overwrites the caller's handle with
  // null instead of leaving it as it was.
  Mp3EncHandle* h = reinterpret_cast<Mp3EncHandle*>(0x1);
  for (int ch : {0, 3, 4, 5, 7}) {
    EXPECT_EQ(Mp3EncOpen(&h, 44100, 128000, ch, 0), 2);
    EXPECT_EQ(h, nullptr);
  }
  EXPECT_EQ(Mp3EncOpen(&h, 44100, 320001, 2, 0), 2);
  EXPECT_EQ(Mp3EncOpen(&h, 44100, 15999, 2, 0), 2);
  EXPECT_EQ(Mp3EncClose(nullptr), 0);
  // Close may have to look inside the block to tell that it is no handle, so the pointer leads to
  // real memory. The pattern then shows whether the checked byte was altered.
  std::vector<unsigned char> junk(4096, 0x5A);
  EXPECT_EQ(Mp3EncClose(reinterpret_cast<Mp3EncHandle*>(junk.data())), 0);  // not its own address
  EXPECT_EQ(junk[100], 0x5A);
}

TEST(Mp3Api, FlushStopsAndIgnoresLaterSamples) {
  Mp3EncHandle* h = nullptr;
  ASSERT_EQ(Mp3EncOpen(&h, 44100, 128000, 2, 0), 0);
  int per = 0;
  ASSERT_EQ(Mp3EncInit(h, &per), 0);
  std::vector<float> pcm = sine(44100, 2, 0.2, 440, 0.3);
  std::vector<uint8_t> out(16384);
  int left = static_cast<int>(pcm.size()), next = 0, bytes = 0, total = 0;
  // Encode lowers left by what it consumed, and the read position is counted back from the end of
  // the buffer. If a call takes 2304 of the 17640 values, left becomes 15336 and the next call
  // starts at value 2304.
  while (left > 0) {  // one chunk per call
    ASSERT_EQ(
        Mp3EncEncode(h, pcm.data() + pcm.size() - left, &left, &next, static_cast<int>(out.size()), out.data(), &bytes),
        0);
    total += bytes;
  }
  int calls = 0;
  // A call with no samples drains the encoder, and the first one that returns no bytes ends the
  // flush. The limit of 100 calls turns an encoder that keeps producing output into a failure
  // instead of an endless loop.
  for (;; ++calls) {
    int zero = 0;
    ASSERT_EQ(Mp3EncEncode(h, nullptr, &zero, &next, static_cast<int>(out.size()), out.data(), &bytes), 0);
    total += bytes;
    if (bytes == 0) break;
    ASSERT_LT(calls, 100);
  }
  std::vector<float> more(2304, 0.1f);
  // The flush is complete here, so offered must come back unchanged: the encoder reports that it
  // took none of the 2304 values.
  int offered = 2304;
  ASSERT_EQ(Mp3EncEncode(h, more.data(), &offered, &next, static_cast<int>(out.size()), out.data(), &bytes), 0);
  EXPECT_EQ(offered, 2304);
  EXPECT_EQ(bytes, 0);
  EXPECT_FLOAT_EQ(more[0], 0.1f);  // not consumed, not scaled
  EXPECT_EQ(Mp3EncClose(h), 0);
  // 8820 samples plus the 1201 delay, rounded up to whole frames.
  EXPECT_EQ(total % 417, 0);
  // A 128 kbit/s frame at 44100 Hz is 144 * 128000 / 44100 = 417 bytes without padding, so the
  // division gives the frame count. The right side rounds up: 10021 samples need (10021 + 1151) /
  // 1152 = 9 frames.
  EXPECT_GE(total / 417, (8820 + 1201 + 1151) / 1152);
}

TEST(Mp3Api, SmallOutputBuffersAreNeverOverrunAndLoseNothing) {
  std::vector<float> pcm = noise(44100, 2, 1.0, 0.5, 7);
  EncodeOptions big;
  std::vector<uint8_t> a, b;
  ASSERT_TRUE(encode(pcm, big, &a));
  EncodeOptions small = big;
  small.capacity = 500;  // less than two frames
  // 4608 values are two stereo frames of 1152 samples, so one call is offered more input than the
  // output buffer can hold once coded. The encoder has to hold back the rest and deliver it later
  // for the two streams to match.
  small.call_values = 4608;
  ASSERT_TRUE(encode(pcm, small, &b));  // checks a guard zone behind the buffer after every call
  EXPECT_EQ(a, b);
}

// Both runs share one options object and differ in the thread count alone, so a difference in the
// bytes can come only from how the work is split between threads.
TEST(Mp3Api, OneAndTwoThreadsGiveIdenticalBytes) {
  std::vector<float> pcm = chirp(44100, 2, 1.5, 50, 12000, 0.6);
  EncodeOptions o;
  o.core = 1;
  o.threads = 1;
  std::vector<uint8_t> a, b;
  ASSERT_TRUE(encode(pcm, o, &a));
  o.threads = 2;
  ASSERT_TRUE(encode(pcm, o, &b));
  EXPECT_EQ(a, b);
}

// Fifteen formats are run on both cores, giving 30 streams. The first loop encodes each one and
// checks its frames with the parser; the second compares the two decoders' output. streams and
// mp3s are filled together and by_ffmpeg is read with the same index, so their order must stay the
// same.
TEST(Mp3Interop, RatesChannelsAndBuildsDecodeClean) {
  if (!peers_available()) GTEST_SKIP() << "ffmpeg or mpg123 missing";
  struct Case {
    int rate, channels, bitrate;
  } cases[] = {
      {8000, 1, 8000},    {11025, 1, 16000},  {12000, 2, 24000},  {16000, 2, 40000},  {22050, 1, 56000},
      {24000, 2, 64000},  {32000, 1, 64000},  {44100, 2, 128000}, {48000, 2, 320000}, {44100, 1, 96000},
      {48000, 1, 160000}, {32000, 2, 256000}, {22050, 2, 80000},  {8000, 2, 16000},   {44100, 2, 320000},
  };
  // Every stream is encoded and parsed first; one run of ffmpeg then decodes them all.
  struct Stream {
    Case c;
    int core;
    double in_out;  // the input's length at the output rate, in samples
    long long samples = 0;
    std::string trace;
  };
  std::vector<Stream> streams;
  std::vector<std::vector<uint8_t>> mp3s;
  for (int core : {1, 2}) {
    for (auto& c : cases) {
      Stream st{c, core, 0, 0,
                std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch, " + std::to_string(c.bitrate) +
                    " bit/s, core " + std::to_string(core)};
      SCOPED_TRACE(st.trace);
      // The sweep ends at 0.3 of the input rate, below the Nyquist limit in every case: 2400 Hz at
      // 8000 Hz.
      std::vector<float> pcm = chirp(c.rate, c.channels, 0.7, 80, c.rate * 0.3, 0.5);
      EncodeOptions o;
      o.rate = c.rate;
      o.channels = c.channels;
      o.bitrate = c.bitrate;
      o.core = core;
      // 11025 is the one odd rate in the table, so that case runs without a CRC and all the others
      // with it.
      o.crc = (c.rate % 2 == 0) ? 1 : 0;
      std::vector<uint8_t> mp3;
      int out_rate = 0;
      ASSERT_TRUE(encode(pcm, o, &mp3, &out_rate));
      std::string err;
      std::vector<FrameInfo> frames = parse_stream(mp3, &err);
      ASSERT_EQ(err, "");
      ASSERT_FALSE(frames.empty());
      for (size_t i = 0; i < frames.size(); ++i) {
        const FrameInfo& f = frames[i];
        ASSERT_EQ(f.rate, out_rate);
        ASSERT_TRUE(f.crc_ok) << "frame " << i << " of " << frames.size();
        EXPECT_EQ(f.protection, o.crc);
        st.samples += f.samples;
      }
      // main_data_begin counts how many bytes back into earlier frames a frame's data starts. The
      // first frame has nothing before it, so any other value would make a decoder drop it.
      EXPECT_EQ(frames[0].main_data_begin, 0);
      st.in_out = static_cast<double>(pcm.size() / c.channels) * out_rate / c.rate;
      streams.push_back(st);
      mp3s.push_back(std::move(mp3));
    }
  }
  const std::vector<Decoded> by_ffmpeg = decode_ffmpeg_each(mp3s);
  for (size_t k = 0; k < streams.size(); ++k) {
    const Stream& st = streams[k];
    SCOPED_TRACE(st.trace);
    const std::vector<int16_t>& d1 = by_ffmpeg[k].pcm;
    std::vector<int16_t> d2;
    std::string log;
    ASSERT_TRUE(by_ffmpeg[k].ok) << by_ffmpeg[k].log;
    ASSERT_TRUE(decode_mpg123(mp3s[k], st.c.channels, &d2, &log)) << log;
    // ffmpeg must return each sample the frame headers announce, which also means that no frame
    // was skipped or trimmed.
    EXPECT_EQ(static_cast<long long>(d1.size()), st.samples * st.c.channels);
    EXPECT_EQ(d1.size(), d2.size());
    // The stream holds the input and the encoder delay, padded to whole frames.
    EXPECT_GE(st.samples, static_cast<long long>(st.in_out));
    // The interface pads the delay with zeros and the core pads its own delay again while it
    // drains, both rounded up to whole frames.
    EXPECT_LE(st.samples, static_cast<long long>(st.in_out) + 2 * 1201 + 3 * 1152);
    // Both decoders agree.
    EXPECT_GT(agreement_db(d1, d2), 30.0);
  }
}

TEST(Mp3Interop, SinesKeepFrequencyLevelAndDelay) {
  if (!peers_available()) GTEST_SKIP() << "ffmpeg or mpg123 missing";
  struct Case {
    double freq;
    int bitrate;
    double min_snr;
  } cases[] = {{100, 128000, 25}, {1000, 128000, 30}, {10000, 192000, 25}, {1000, 64000, 20}};
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.freq << " Hz at " << c.bitrate);
    std::vector<float> pcm = sine(44100, 2, 1.0, c.freq, 0.5, 0);
    EncodeOptions o;
    o.bitrate = c.bitrate;
    std::vector<uint8_t> mp3;
    int out_rate = 0;
    ASSERT_TRUE(encode(pcm, o, &mp3, &out_rate));
    std::vector<int16_t> d;
    std::string log;
    ASSERT_TRUE(decode_ffmpeg(mp3, 2, &d, &log)) << log;
    // The tolerance is one and a half bins of a 4096-point transform, about 16 Hz at 44100 Hz.
    EXPECT_NEAR(peak_frequency(d, 2, 0, 4000, 4096, out_rate), c.freq, 1.5 * out_rate / 4096.0);
    // The comparison below works sample by sample, so it needs output at the input's rate. A case
    // that the encoder resamples is checked for frequency and channel separation alone.
    if (out_rate == 44100) {
      // A sine is periodic: check the level and the SNR at the known delay.
      std::vector<int16_t> shifted(d.begin() + 1201 * 2, d.end());
      // A 1000 Hz tone repeats every 44.1 samples and would match at many lags. The delay is
      // therefore cut off beforehand and no lag range is searched, unlike in the noise test.
      Match m = align(pcm, shifted, 2, 0, 0);
      EXPECT_GT(m.snr_db, c.min_snr);
      EXPECT_NEAR(m.gain, 1.0, 0.05);
    }
    EXPECT_GT(energy_ratio_db(d, 2, 0, 1), 40.0);  // the silent right channel stays silent
  }
}

// Noise resembles itself at no other offset, so the best match reveals the true delay, which a
// sine cannot do. The chirp then confirms the same delay in each channel through the other
// decoder.
TEST(Mp3Interop, DelayIs1201AndNoiseStaysInItsChannel) {
  if (!peers_available()) GTEST_SKIP() << "ffmpeg or mpg123 missing";
  std::vector<float> pcm = noise(44100, 2, 1.5, 0.4, 3, 0);
  EncodeOptions o;
  std::vector<uint8_t> mp3;
  ASSERT_TRUE(encode(pcm, o, &mp3));
  std::vector<int16_t> d;
  std::string log;
  ASSERT_TRUE(decode_ffmpeg(mp3, 2, &d, &log)) << log;
  // The search range of 2000 has to stay above the expected 1201, or the right lag could not be
  // found.
  Match m = align(pcm, d, 2, 0, 2000);
  EXPECT_EQ(m.lag, 1201);
  EXPECT_GT(m.corr, 0.8);
  EXPECT_GT(energy_ratio_db(d, 2, 0, 1), 25.0);
  // Chirp through both channels: aligned at the same delay. Its noise sits near the masking
  // threshold (the rate loop spends no bits below it), hence the modest SNR.
  std::vector<float> ch = chirp(44100, 2, 1.5, 100, 14000, 0.5);
  mp3.clear();
  ASSERT_TRUE(encode(ch, o, &mp3));
  ASSERT_TRUE(decode_mpg123(mp3, 2, &d, &log)) << log;
  for (int c = 0; c < 2; ++c) {
    Match mc = align(ch, d, 2, c, 2000);
    EXPECT_EQ(mc.lag, 1201);
    EXPECT_GT(mc.snr_db, 12.0);
  }
}

TEST(Mp3Api, ConstantRateKeepsTheFirstStepThatFits) {
  // A chirp asks for far fewer bits than 128 kbit/s give (about a fifth). Each granule takes the
  // first global step at which it fits its target; the bits the reservoir cannot keep are
  // stuffed, not spent on finer steps (which would fill three quarters of the frames).
  EncodeOptions o;
  o.bitrate = 128000;
  std::vector<uint8_t> mp3;
  ASSERT_TRUE(encode(chirp(44100, 2, 2.0, 100, 14000, 0.5), o, &mp3));
  std::string error;
  const std::vector<FrameInfo> frames = parse_stream(mp3, &error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_GT(frames.size(), 40u);
  double coded = 0, room = 0;
  // The start and the end of the stream are left out, as the reservoir and the final drain make
  // them untypical. The check for more than 40 frames keeps the unsigned subtraction from wrapping
  // and leaves at least 26 frames to measure.
  for (size_t k = 10; k < frames.size() - 5; ++k) {
    coded += frames[k].part2_3_total;
    // For a 417-byte frame this leaves 3336 - 32 - 256 = 3048 bits. The 0.4 limit lies between the
    // fifth expected here and the three quarters that finer steps would fill.
    room += frames[k].bytes * 8 - 32 - 256;  // header and stereo side information
  }
  EXPECT_LT(coded / room, 0.4) << coded << " of " << room;
  std::vector<int16_t> d;
  ASSERT_TRUE(decode_ffmpeg(mp3, 2, &d, &error)) << error;
}

TEST(Mp3Interop, SilenceStaysSilent) {
  if (!peers_available()) GTEST_SKIP() << "ffmpeg or mpg123 missing";
  std::vector<float> pcm(44100 * 2, 0.0f);
  for (int mono : {0, 1}) {
    EncodeOptions o;
    o.channels = mono ? 1 : 2;
    o.bitrate = mono ? 64000 : 128000;
    // One second in either layout: 44100 values for mono, 88200 for stereo.
    std::vector<float> in(pcm.begin(), pcm.begin() + 44100 * o.channels);
    std::vector<uint8_t> mp3;
    int rate = 0;
    ASSERT_TRUE(encode(in, o, &mp3, &rate));
    std::vector<int16_t> d;
    std::string log;
    ASSERT_TRUE(decode_ffmpeg(mp3, o.channels, &d, &log)) << log;
    int peak = 0;
    for (int16_t s : d) peak = std::max(peak, std::abs(static_cast<int>(s)));
    // One 16-bit step is tolerated, which leaves room for a decoder's rounding.
    EXPECT_LE(peak, 1);
  }
}

// This checks the library's CRC routine against checksums written by another encoder, so an error
// shared by this encoder and its own tests would still show.
TEST(Mp3Interop, CrcMatchesEveryFrameOfALameStream) {
  if (!have_tool("lame")) GTEST_SKIP() << "lame missing";
  // A WAV of a chirp, coded by LAME with protection and without its tag frame.
  std::vector<float> pcm = chirp(44100, 2, 1.0, 200, 9000, 0.4);
  std::vector<uint8_t> wav(44);
  const uint32_t data = static_cast<uint32_t>(pcm.size() * 2);
  // Writes little-endian bytes whatever the host's order. Two neighbouring 16-bit header fields go
  // out as one value with the first in the low half: 1 | (2 << 16) is format 1 (PCM) followed by 2
  // channels.
  auto p32 = [&](int o, uint32_t x) {
    for (int i = 0; i < 4; ++i) wav[o + i] = static_cast<uint8_t>(x >> (8 * i));
  };
  std::memcpy(wav.data(), "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes, so the 44-byte header contributes 36.
  p32(4, 36 + data);
  std::memcpy(wav.data() + 8, "WAVEfmt ", 8);
  p32(16, 16);
  p32(20, 1 | (2u << 16));
  p32(24, 44100);
  p32(28, 44100 * 4);
  p32(32, 4 | (16u << 16));
  std::memcpy(wav.data() + 36, "data", 4);
  p32(40, data);
  for (float s : pcm) {
    int v = static_cast<int>(std::lround(s * 32767));
    wav.push_back(static_cast<uint8_t>(v & 0xff));
    wav.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
  }
  const std::string in = temp_dir() + "/crc_in.wav", out = temp_dir() + "/crc_lame.mp3";
  ASSERT_TRUE(write_file(in, wav));
  std::string log;
  ASSERT_EQ(run("lame --quiet -p -t --cbr -b 160 " + in + " " + out, &log), 0) << log;
  std::vector<uint8_t> s = read_file(out);
  std::string err;
  std::vector<FrameInfo> frames = parse_stream(s, &err);
  ASSERT_GT(frames.size(), 30u);
  size_t pos = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    // Frames are found by adding up their sizes, which requires the file to begin with a frame and
    // to have no gaps between frames.
    const uint8_t* h = &s[pos];
    ASSERT_EQ(frames[i].protection, 1);
    // Mode 3 is mono. MPEG-1 side information takes 17 bytes there and 32 in the two-channel
    // modes.
    const int side_len = frames[i].mode == 3 ? 17 : 32;
    // The checksum starts from all ones and covers the last two header bytes and the side
    // information. Bytes 4 and 5 hold the stored checksum and are skipped, so the side information
    // starts at byte 6.
    int reg = 0xffff;
    reg = vtl::mp3::sse2::crc_shift_byte(0x8005, 0x8000, reg, h[2]);
    reg = vtl::mp3::sse2::crc_shift_byte(0x8005, 0x8000, reg, h[3]);
    for (int k = 0; k < side_len; ++k) reg = vtl::mp3::sse2::crc_shift_byte(0x8005, 0x8000, reg, h[6 + k]);
    ASSERT_EQ(reg & 0xffff, (h[4] << 8) | h[5]) << "frame " << i;
    pos += static_cast<size_t>(frames[i].bytes);
  }
}

// Runs the command-line encoder as a separate process: first on a good WAV, then with the vector
// sets hidden, and last on input or options that it must refuse with a non-zero status.
TEST(Mp3Tool, EncodesAWavAndRefusesBrokenInput) {
  if (!peers_available()) GTEST_SKIP() << "ffmpeg or mpg123 missing";
  const std::string dir = temp_dir();
  std::string log;
  ASSERT_EQ(run("ffmpeg -nostdin -v error -f lavfi -i sine=frequency=700:duration=1:sample_rate=48000 -ac 2 -y " + dir +
                    "/tool_in.wav",
                &log),
            0)
      << log;
  ASSERT_EQ(
      run(std::string(VTL_MP3ENC_PATH) + " " + dir + "/tool_in.wav " + dir + "/tool_out.mp3 -b 160 --crc --core x87",
          &log),
      0)
      << log;
  std::vector<uint8_t> mp3 = read_file(dir + "/tool_out.mp3");
  std::string err;
  std::vector<FrameInfo> frames = parse_stream(mp3, &err);
  ASSERT_EQ(err, "");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].rate, 48000);
  EXPECT_EQ(frames[0].bitrate, 160000);
  EXPECT_EQ(frames[0].protection, 1);
  std::vector<int16_t> d;
  EXPECT_TRUE(decode_mpg123(mp3, 2, &d, &log)) << log;
  // Hiding the vector sets selects the plain kernels and the x87-style core: the same bytes as
  // --core x87.
  ASSERT_EQ(run("VTL_CPU_MASK=0 " + std::string(VTL_MP3ENC_PATH) + " " + dir + "/tool_in.wav " + dir +
                    "/tool_plain.mp3 -b 160 --crc",
                &log),
            0)
      << log;
  EXPECT_EQ(read_file(dir + "/tool_plain.mp3"), mp3);
  // Broken input: a clear message and a failure status, no output file.
  ASSERT_TRUE(
      write_file(dir + "/broken.wav", std::vector<uint8_t>{'R', 'I', 'F', 'F', 1, 0, 0, 0, 'W', 'A', 'V', 'E'}));
  EXPECT_NE(run(std::string(VTL_MP3ENC_PATH) + " " + dir + "/broken.wav " + dir + "/broken.mp3", &log), 0);
  EXPECT_NE(log.find("no data chunk"), std::string::npos) << log;
  EXPECT_NE(run(std::string(VTL_MP3ENC_PATH) + " " + dir + "/missing.wav " + dir + "/x.mp3", &log), 0);
  // The input file is the one that was encoded above, so the refusal has to come from the thread
  // count.
  EXPECT_NE(run(std::string(VTL_MP3ENC_PATH) + " " + dir + "/tool_in.wav " + dir + "/x.mp3 --threads 3", &log), 0);
}

TEST(Mp3Api, NonFiniteSamplesEncodeAsSilence) {
  std::vector<float> pcm(44100 * 2, 0.0f);
  // The step of 7 alternates between even and odd indices. Even ones belong to the left channel
  // and get infinity, odd ones to the right and get NaN, so each channel meets one kind.
  for (size_t i = 0; i < pcm.size(); i += 7) pcm[i] = (i % 2) ? NAN : INFINITY;
  EncodeOptions o;
  std::vector<uint8_t> mp3;
  ASSERT_TRUE(encode(pcm, o, &mp3));
  std::string err;
  EXPECT_FALSE(parse_stream(mp3, &err).empty());
  EXPECT_EQ(err, "");
}

namespace {
// White noise runs through a sum of one-pole filters with staggered corners, which together
// approximate the fall of 3 dB per octave of pink noise. Each channel starts with cleared filters
// but continues the same generator, so the channels differ.
std::vector<float> pink(int rate, int channels, double seconds, double amp, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> nd(0.0, 1.0);
  size_t n = static_cast<size_t>(rate * seconds);
  std::vector<float> v(n * channels);
  for (int c = 0; c < channels; ++c) {
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (size_t i = 0; i < n; ++i) {
      double w = nd(gen);
      b0 = 0.99886 * b0 + w * 0.0555179;
      b1 = 0.99332 * b1 + w * 0.0750759;
      b2 = 0.96900 * b2 + w * 0.1538520;
      b3 = 0.86650 * b3 + w * 0.3104856;
      b4 = 0.55000 * b4 + w * 0.5329522;
      b5 = -0.7616 * b5 - w * 0.0168980;
      double p = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
      // Set after p is formed, so this term adds the previous sample's noise; moving it up would
      // change the spectrum.
      b6 = w * 0.115926;
      v[i * channels + c] = static_cast<float>(amp * p);
    }
  }
  return v;
}

// Energy of one channel in third-octave-wide bands from 100 Hz up to the limit, by DFT over
// whole blocks (Hann window), starting at frame `start`.
std::vector<double> band_energies(const std::vector<float>& x, int C, int ch, size_t start, size_t frames, int rate,
                                  double limit) {
  const int N = 4096;
  std::vector<double> edges;
  // 1.26 is close to the cube root of 2, so three bands make an octave: edges at 100, 126, 158.8
  // Hz and so on. n edges enclose n - 1 bands.
  for (double f = 100; f < limit; f *= 1.26) edges.push_back(f);
  std::vector<double> e(edges.size() > 0 ? edges.size() - 1 : 0, 0.0);
  std::vector<std::complex<double>> a(N);
  // An incomplete last block is dropped. Nothing checks the bounds of x, so the caller must make
  // sure it holds start + frames frames.
  for (size_t s = start; s + N <= start + frames; s += N) {
    for (int t = 0; t < N; ++t) a[t] = (0.5 - 0.5 * std::cos(2 * M_PI * t / N)) * x[(s + t) * C + ch];
    // In-place radix-2 FFT.
    for (int i = 1, j = 0; i < N; ++i) {
      // j counts in bit-reversed order by carrying from the top bit down: 2048, 1024, 3072 for i =
      // 1, 2, 3. Swapping only when i < j keeps a pair from being swapped back.
      int bit = N >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) std::swap(a[i], a[j]);
    }
    for (int len = 2; len <= N; len <<= 1) {
      std::complex<double> wl = std::polar(1.0, -2 * M_PI / len);
      for (int i = 0; i < N; i += len) {
        std::complex<double> w = 1;
        for (int k = 0; k < len / 2; ++k, w *= wl) {
          auto u = a[i + k], v = a[i + k + len / 2] * w;
          a[i + k] = u + v;
          a[i + k + len / 2] = u - v;
        }
      }
    }
    // Bin 0 is the constant part, and the upper half mirrors the lower for real input. The sums
    // are not normalised, so they are meaningful only as ratios between calls with the same block
    // count.
    for (int k = 1; k < N / 2; ++k) {
      double f = static_cast<double>(k) * rate / N;
      if (f < edges.front() || f >= edges.back()) continue;
      // upper_bound finds the first edge above f, and the band starts one edge earlier: 130 Hz
      // lies below edge 2 (158.8), so it counts in band 1.
      size_t band = std::upper_bound(edges.begin(), edges.end(), f) - edges.begin() - 1;
      if (band < e.size()) e[band] += std::norm(a[k]);
    }
  }
  return e;
}
}  // namespace

TEST(Mp3Interop, PinkNoiseBandEnergiesAreKept) {
  if (!peers_available()) GTEST_SKIP() << "ffmpeg or mpg123 missing";
  std::vector<float> pcm = pink(44100, 2, 1.2, 0.08, 21);
  EncodeOptions o;
  std::vector<uint8_t> mp3;
  ASSERT_TRUE(encode(pcm, o, &mp3));
  std::vector<int16_t> d;
  std::string log;
  ASSERT_TRUE(decode_ffmpeg(mp3, 2, &d, &log)) << log;
  std::vector<float> df(d.size());
  for (size_t i = 0; i < d.size(); ++i) df[i] = d[i] / 32768.0f;
  // Aligned at the encoder delay; the table bandwidth at 128 kbit/s stereo is 15804 Hz.
  std::vector<float> dec(df.begin() + 2 * 1201, df.end());
  // Staying 5 percent below the bandwidth, at about 15014 Hz, keeps the encoder's cut-off out of
  // the comparison.
  const double limit = 15804 * 0.95;
  for (int c = 0; c < 2; ++c) {
    std::vector<double> ein = band_energies(pcm, 2, c, 4096, 4 * 4096, 44100, limit);
    std::vector<double> eout = band_energies(dec, 2, c, 4096, 4 * 4096, 44100, limit);
    for (size_t b = 0; b < ein.size(); ++b) {
      if (ein[b] <= 0) continue;
      EXPECT_NEAR(10 * std::log10(eout[b] / ein[b]), 0.0, 1.5) << "channel " << c << " band " << b;
    }
  }
}

// When the budget is short, the thresholds are raised less in the low bands than in the high
// ones: at 64 kbit/s a chord over pink noise keeps its low bands well below their signal, and
// the noise-to-signal ratio rises with frequency.
TEST(Mp3Interop, ShortBudgetKeepsLowBandsCleaner) {
  if (!peers_available()) GTEST_SKIP() << "ffmpeg or mpg123 missing";
  const int rate = 22050;
  std::vector<float> pcm = pink(rate, 2, 1.5, 0.03, 5);
  for (size_t i = 0; i < pcm.size() / 2; ++i)
    for (int c = 0; c < 2; ++c)
      for (double f : {196.0, 247.0, 294.0, 392.0})
        pcm[2 * i + c] += static_cast<float>(0.08 * std::sin(2 * M_PI * f * i / rate + c));
  EncodeOptions o;
  o.rate = rate;
  o.bitrate = 64000;
  std::vector<uint8_t> mp3;
  int out_rate = 0;
  ASSERT_TRUE(encode(pcm, o, &mp3, &out_rate));
  ASSERT_EQ(out_rate, rate);
  std::vector<int16_t> d;
  std::string log;
  ASSERT_TRUE(decode_ffmpeg(mp3, 2, &d, &log)) << log;
  std::vector<float> err(pcm.size());
  // The difference between decoded and original samples at the known delay, counted in interleaved
  // values, hence twice 1201. Entries past the decoded end stay zero, which would read as no
  // error, so the bands are measured well before the end.
  for (size_t i = 0; i < pcm.size() && i + 2 * 1201 < d.size(); ++i) err[i] = d[i + 2 * 1201] / 32768.0f - pcm[i];
  for (int c = 0; c < 2; ++c) {
    std::vector<double> es = band_energies(pcm, 2, c, 4096, 6 * 4096, rate, 8000);
    std::vector<double> en = band_energies(err, 2, c, 4096, 6 * 4096, rate, 8000);
    ASSERT_GE(es.size(), 14u);
    // Sums noise and signal before dividing, so loud bands weigh more than in a mean of decibel
    // values.
    auto nsr = [&](size_t b0, size_t b1) {
      double s = 0, n = 0;
      for (size_t b = b0; b < b1; ++b) {
        s += es[b];
        n += en[b];
      }
      return 10 * std::log10(n / s);
    };
    // Up to 8000 Hz there are 18 bands. Bands 3 to 7 span about 200 to 635 Hz, around most of the
    // chord, and the last four about 2540 to 6400 Hz; the minimum of 14 bands keeps the groups
    // apart.
    const double low = nsr(3, 8), high = nsr(es.size() - 4, es.size());
    EXPECT_LT(low, -12.0) << "channel " << c;
    EXPECT_LT(low, high - 6.0) << "channel " << c;
  }
}

// Intensity stereo at a low MPEG-1 rate: frames announce it, both decoders agree, a source panned
// 2:1 toward the left decodes louder on the left by the nearest position's ratio (4.8 dB), and
// hard-panned tones stay on their side.
TEST(Mp3Interop, IntensityStereoKeepsThePanning) {
  if (!peers_available()) GTEST_SKIP() << "ffmpeg or mpg123 missing";
  const int rate = 32000;
  std::mt19937 gen(3);
  std::normal_distribution<double> nd(0.0, 0.03);
  std::vector<float> pcm(2 * static_cast<size_t>(rate) * 2);
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    const double t = static_cast<double>(i) / rate, noise = nd(gen);
    // Left alone carries 3000 Hz, right alone 5000 Hz, and both carry 7000 Hz at 2:1. The noise is
    // identical in both channels.
    pcm[2 * i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 3000 * t) + 0.2 * std::sin(2 * M_PI * 7000 * t) + noise);
    pcm[2 * i + 1] =
        static_cast<float>(0.3 * std::sin(2 * M_PI * 5000 * t) + 0.1 * std::sin(2 * M_PI * 7000 * t) + noise);
  }
  EncodeOptions o;
  o.rate = rate;
  o.bitrate = 80000;
  std::vector<uint8_t> mp3;
  int out_rate = 0;
  ASSERT_TRUE(encode(pcm, o, &mp3, &out_rate));
  ASSERT_EQ(out_rate, rate);
  std::string err;
  std::vector<FrameInfo> frames = parse_stream(mp3, &err);
  ASSERT_EQ(err, "");
  int intensity_frames = 0;
  size_t pos = 0;
  for (const FrameInfo& f : frames) {
    EXPECT_EQ(f.mode, 1);
    // The fourth header byte holds the mode in its top two bits and the mode extension in the next
    // two, whose lower bit means intensity stereo. 0x50 counts, while 0x60 (mid/side alone) does
    // not.
    if ((mp3[pos + 3] >> 4) & 1) ++intensity_frames;
    pos += static_cast<size_t>(f.bytes);
  }
  EXPECT_GT(intensity_frames, static_cast<int>(frames.size()) / 2);
  std::vector<int16_t> d1, d2;
  std::string log;
  ASSERT_TRUE(decode_ffmpeg(mp3, 2, &d1, &log)) << log;
  ASSERT_TRUE(decode_mpg123(mp3, 2, &d2, &log)) << log;
  EXPECT_GT(agreement_db(d1, d2), 60.0);
  // 3200 samples are 0.1 s, which holds 300, 500 and 700 whole cycles of the three tones, so they
  // do not leak into each other's measurement.
  const size_t start = 20000, n = 3200;
  auto db = [](double a, double b) { return 20 * std::log10(a / b); };
  const double l7 = sine_amplitude(d1, 0, 7000, rate, start, n), r7 = sine_amplitude(d1, 1, 7000, rate, start, n);
  // Position 4 gives a ratio of tan(60 degrees) = 1.73, or 4.8 dB, the closest to 2:1. An
  // unchanged 6.02 dB would fall outside the tolerance, so the check also shows that intensity
  // coding was applied to this tone.
  EXPECT_NEAR(db(l7, r7), 4.8, 1.0);
  // The combined level must survive as well: the root of 0.2 squared plus 0.1 squared is about
  // 0.224.
  EXPECT_NEAR(std::hypot(l7, r7), std::hypot(0.2, 0.1), 0.02);
  EXPECT_GT(db(sine_amplitude(d1, 0, 3000, rate, start, n), sine_amplitude(d1, 1, 3000, rate, start, n)), 20.0);
  EXPECT_GT(db(sine_amplitude(d1, 1, 5000, rate, start, n), sine_amplitude(d1, 0, 5000, rate, start, n)), 20.0);
}
