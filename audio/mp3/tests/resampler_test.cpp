// The sample-rate converter: structure choice, both block directions, its reported delay and
// its accuracy on a swept tone against libswresample, errors, and the interpolator's sinc table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "kernels.h"
#include "resampler.h"

using namespace vtl::mp3;

namespace {

struct ResamplerDeleter {
  void operator()(Resampler* r) const { Resampler::destroy(r); }
};
using ResamplerPtr = std::unique_ptr<Resampler, ResamplerDeleter>;

// A linear sweep from 40 Hz to `top` Hz over `frames` frames, channel c phase-shifted by c,
// sampled `late` seconds late.
std::vector<float> sweep(int rate, int frames, int channels, double top, double late = 0) {
  std::vector<float> v(static_cast<size_t>(frames) * channels);
  const double seconds = static_cast<double>(frames) / rate;
  for (int i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate - late;
    const double ph = 2 * M_PI * (40.0 * t + 0.5 * (top - 40.0) / seconds * t * t);
    for (int c = 0; c < channels; ++c)
      v[static_cast<size_t>(i) * channels + c] = static_cast<float>(0.5 * std::sin(ph + c));
  }
  return v;
}

// Runs the whole signal through the converter the way its callers do: input-driven, whole
// input blocks; output-driven, the unconsumed input moved to the front and topped up. Zeros
// follow the signal so that the filter's delay drains.
std::vector<float> convert(Resampler* r, const std::vector<float>& in, int in_block, int out_block, bool input_driven,
                           size_t want) {
  std::vector<float> out, block(out_block), buf(in_block, 0.0f);
  size_t pos = 0;
  int have = 0;
  for (int guard = 0; out.size() < want && guard < 100000; ++guard) {
    while (have < in_block) buf[have++] = pos < in.size() ? in[pos++] : 0.0f;
    const int made = Resampler::process(r, buf.data(), block.data(), in_block);
    if (input_driven) {
      EXPECT_EQ(r->consumed, in_block);
    } else {
      EXPECT_EQ(made, out_block) << "an output-driven block is always whole";
      EXPECT_GE(r->consumed, 0);
      EXPECT_LE(r->consumed, in_block);
    }
    EXPECT_GE(made, 0);
    EXPECT_LE(made, out_block);
    out.insert(out.end(), block.begin(), block.begin() + made);
    const int rest = in_block - r->consumed;
    std::memmove(buf.data(), buf.data() + r->consumed, sizeof(float) * rest);
    have = rest;
  }
  return out;
}

std::vector<float> swr_reference(const std::vector<float>& in, int in_rate, int out_rate, int channels) {
  SwrContext* s = nullptr;
  AVChannelLayout layout;
  av_channel_layout_default(&layout, channels);
  EXPECT_EQ(
      swr_alloc_set_opts2(&s, &layout, AV_SAMPLE_FMT_FLT, out_rate, &layout, AV_SAMPLE_FMT_FLT, in_rate, 0, nullptr),
      0);
  av_opt_set_int(s, "filter_size", 128, 0);
  av_opt_set_int(s, "phase_shift", 14, 0);
  av_opt_set_double(s, "cutoff", 0.9, 0);
  EXPECT_EQ(swr_init(s), 0);
  const int frames = static_cast<int>(in.size() / channels);
  std::vector<float> out(static_cast<size_t>(swr_get_out_samples(s, frames) + 4096) * channels);
  const uint8_t* src[1] = {reinterpret_cast<const uint8_t*>(in.data())};
  uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(out.data())};
  int got = swr_convert(s, dst, static_cast<int>(out.size() / channels), src, frames);
  EXPECT_GE(got, 0);
  uint8_t* tail[1] = {reinterpret_cast<uint8_t*>(out.data() + static_cast<size_t>(got) * channels)};
  const int more = swr_convert(s, tail, static_cast<int>(out.size() / channels) - got, nullptr, 0);
  if (more > 0) got += more;
  out.resize(static_cast<size_t>(got) * channels);
  swr_free(&s);
  return out;
}

// Signal-to-difference ratio in dB of `ours` shifted back by `lag` frames against `ref`, over
// the middle of the signal (away from both ends' transients).
double snr_db(const std::vector<float>& ours, const std::vector<float>& ref, int channels, int lag, size_t frames) {
  double sig = 0, err = 0;
  for (size_t i = frames / 10; i < frames * 9 / 10; ++i)
    for (int c = 0; c < channels; ++c) {
      const size_t k = i * channels + c, o = (i + lag) * channels + c;
      if (k >= ref.size() || o >= ours.size()) continue;
      sig += static_cast<double>(ref[k]) * ref[k];
      const double d = static_cast<double>(ours[o]) - ref[k];
      err += d * d;
    }
  return err > 0 ? 10 * std::log10(sig / err) : 300.0;
}

// Where the converter's output really lies, in output frames: the prototype's centre, plus in
// the interpolated structure the one stored phase below the instant that it interpolates from
// (half a phase on average when it takes the nearest phase below). The reported delay is its
// whole part.
double exact_delay(const Resampler* r) {
  const int P = r->mode_ == 3 ? r->interp.phases : r->L;
  const double frame = static_cast<double>(r->L) / (static_cast<double>(P) * r->M);
  double d = ((r->length - 1) / 2) * frame;
  if (r->mode_ == 3) d += (r->interp.no_interpolation ? 0.5 : 1.0) * frame;
  return d;
}

struct ModeCase {
  const char* name;
  int in_rate, out_rate, channels, flags;
  bool input_driven;
  int mode;
  double min_snr_db;
};

class ResamplerModes : public ::testing::TestWithParam<ModeCase> {};

// Each structure, in each direction it is used in, gives the sweep back within the Kaiser
// design's accuracy of libswresample's high-quality filter, with the first output at the
// reported delay (libswresample converts the same sweep moved by the delay's fraction): a lag
// of one frame either way costs tens of dB, as does a wrong phase or a lost or doubled block.
TEST_P(ResamplerModes, SweepMatchesLibswresampleAtTheReportedDelay) {
  const ModeCase& c = GetParam();
  install_vector_kernels();
  const int channels = c.channels;
  int in_block = c.input_driven ? 1152 * channels : 0;
  int out_block = c.input_driven ? 0 : 1152 * channels;
  Resampler* raw = nullptr;
  ASSERT_EQ(
      Resampler::create(&raw, c.in_rate, c.out_rate, channels, 90.0f, 0.0f, 0.0f, 0, &in_block, &out_block, c.flags),
      0);
  ResamplerPtr r(raw);
  EXPECT_EQ(Resampler::mode(r.get()), c.mode);
  ASSERT_GT(in_block, 0);
  ASSERT_GT(out_block, 0);
  EXPECT_EQ(in_block % channels, 0);
  EXPECT_EQ(out_block % channels, 0);
  const int in_frames = c.in_rate;  // one second
  const double top = 0.75 * std::min(c.in_rate, c.out_rate) / 2.0;
  const std::vector<float> in = sweep(c.in_rate, in_frames, channels, top);
  const double fraction = c.mode == 0 ? 0.0 : exact_delay(r.get()) - r->delay;
  EXPECT_GE(fraction, 0.0);
  EXPECT_LT(fraction, 1.0);
  const std::vector<float> ref =
      swr_reference(sweep(c.in_rate, in_frames, channels, top, fraction / c.out_rate), c.in_rate, c.out_rate, channels);
  const size_t frames = ref.size() / channels;
  const std::vector<float> ours =
      convert(r.get(), in, in_block, out_block, c.input_driven, (frames + r->delay + 8) * channels);
  if (c.mode == 0) {
    ASSERT_GE(ours.size(), in.size());
    EXPECT_EQ(std::vector<float>(ours.begin(), ours.begin() + in.size()), in);
    EXPECT_EQ(r->delay, 0);
    return;
  }
  EXPECT_GT(r->delay, 0);
  // The lag that matches best is the reported delay.
  int best_lag = -1;
  double best = -1e9;
  for (int lag = 0; lag <= 2 * r->delay + 16; ++lag) {
    const double s = snr_db(ours, ref, channels, lag, frames);
    if (s > best) {
      best = s;
      best_lag = lag;
    }
  }
  EXPECT_EQ(best_lag, r->delay);
  const double at_delay = snr_db(ours, ref, channels, r->delay, frames);
  std::printf("[ figures ] %s: mode %d, delay %d, SNR %.1f dB against libswresample\n", c.name, c.mode, r->delay,
              at_delay);
  EXPECT_GE(at_delay, c.min_snr_db);
}

// Modes 2 and 3 differ by where the output instant falls: exactly on a stored phase, or
// between two of them (interpolated, or the nearest one below, whose error the lower bound
// allows for).
INSTANTIATE_TEST_SUITE_P(Structures, ResamplerModes,
                         ::testing::Values(ModeCase{"copy", 44100, 44100, 2, 7, false, 0, 0},
                                           ModeCase{"half_direct_out", 44100, 22050, 1, 1, false, 1, 80},
                                           ModeCase{"half_direct_in", 44100, 22050, 2, 1, true, 1, 80},
                                           ModeCase{"three_halves_direct", 32000, 48000, 2, 7, false, 1, 80},
                                           ModeCase{"two_thirds_direct_in", 48000, 32000, 1, 7, true, 1, 80},
                                           ModeCase{"cd_to_dat_polyphase", 44100, 48000, 2, 6, false, 2, 80},
                                           ModeCase{"cd_to_dat_polyphase_in", 44100, 48000, 1, 7, true, 2, 80},
                                           ModeCase{"cd_to_dat_interpolated", 44100, 48000, 1, 4, false, 3, 80},
                                           ModeCase{"cd_to_dat_nearest", 44100, 48000, 1, 0, false, 3, 40},
                                           ModeCase{"dat_to_cd_interpolated_in", 48000, 44100, 2, 4, true, 3, 80},
                                           ModeCase{"cd_to_32k_256_phases", 44100, 32000, 1, 6, false, 3, 80}),
                         [](const ::testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.name); });

TEST(Resampler, SetupErrorsCarryTheirMessages) {
  struct Case {
    int in_rate, out_rate, channels;
    float passband, transition;
    int in_block, out_block;
    const char* message;
  } cases[] = {
      {0, 22050, 1, 0, 0, 0, 576, "Invalid input frequencies !"},
      {44100, 22050, 2, 0, 0, 0, 575, "output block size inconsistent"},
      {44100, 22050, 2, 0, 0, 575, 0, "input block size inconsistent"},
      {1000, 300000, 1, 0, 0, 0, 576, "sampling rate conversion ratio too large !"},
      // Upsampling cannot shorten a filter that is too long by using fewer phases.
      {32000, 44100, 1, 12000, 500, 0, 1152, "Filter length too large !"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    int in_block = c.in_block, out_block = c.out_block;
    Resampler* r = nullptr;
    ErrorRecord* e = Resampler::setup(
        &r, resampler_params(c.in_rate, c.out_rate, 90.0f, c.passband, c.transition, 0, 7, in_block != 0), c.channels,
        &in_block, &out_block);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(r, nullptr);
    EXPECT_STREQ(e->message, c.message);
    error_record_free(e);
    in_block = c.in_block;
    out_block = c.out_block;
    EXPECT_EQ(Resampler::create(&r, c.in_rate, c.out_rate, c.channels, 90.0f, c.passband, c.transition, 0, &in_block,
                                &out_block, 7),
              1);
    EXPECT_EQ(r, nullptr);
  }
  // Both block sizes, or neither: refused before anything else.
  Resampler* r = nullptr;
  int in_block = 576, out_block = 576;
  EXPECT_EQ(Resampler::create(&r, 44100, 22050, 1, 90, 0, 0, 0, &in_block, &out_block, 7), 1);
  in_block = out_block = 0;
  EXPECT_EQ(Resampler::create(&r, 44100, 22050, 1, 90, 0, 0, 0, &in_block, &out_block, 7), 1);
  EXPECT_EQ(r, nullptr);
  Resampler::destroy(nullptr);
}

// Downsampling with a filter too long for 256 phases retries with fewer phases instead of
// failing.
TEST(Resampler, OverlongDownsamplingFilterFallsBackToFewerPhases) {
  install_vector_kernels();
  int in_block = 0, out_block = 1152;
  Resampler* raw = nullptr;
  ASSERT_EQ(Resampler::create(&raw, 44100, 32000, 1, 90, 12000, 900, 0, &in_block, &out_block, 7), 0);
  ResamplerPtr r(raw);
  EXPECT_EQ(Resampler::mode(r.get()), 3);
  EXPECT_LT(r->interp.phases, 256);
  EXPECT_LE(r->length, 32768);
  // A 1 kHz tone still comes through at unit gain.
  std::vector<float> in(44100);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / 44100));
  const std::vector<float> out = convert(r.get(), in, in_block, out_block, false, 32000);
  double peak = 0;
  for (size_t i = 16000; i < 24000; ++i) peak = std::max(peak, std::fabs(static_cast<double>(out[i])));
  EXPECT_NEAR(peak, 1.0, 0.01);
}

// The interpolator's table: the right half of a windowed sinc of the given cut-off, sampled
// `oversampling` times per unit, zero at every whole multiple of 1 / (2 cut-off) units and
// weighted by the Kaiser window down to 1 / I0(beta) at its last value.
TEST(Resampler, SincTableIsTheWindowedSinc) {
  const int count = 8 * 512 + 257, over = 512;
  const double beta = 7.0;
  std::vector<double> t(count);
  sinc_table_design(t.data(), count, 0.5, beta, over);
  EXPECT_DOUBLE_EQ(t[0], 1.0);
  for (int k = 1; k * over < count; ++k) EXPECT_NEAR(t[k * over], 0.0, 1e-12) << k;
  // Half-way between zeros the sign alternates and the window shrinks the lobes.
  for (int k = 0; k + 1 < 8; ++k) {
    const double a = t[k * over + over / 2], b = t[(k + 1) * over + over / 2];
    EXPECT_LT(a * b, 0.0) << k;
    EXPECT_LT(std::fabs(b), std::fabs(a)) << k;
  }
  const double d = M_PI * (count - 1) / over;
  const double sinc_end = std::sin(d) / d;
  EXPECT_NEAR(t[count - 1], sinc_end / bessel_i0(beta), 1e-12);
  // I0 against its known values.
  EXPECT_NEAR(bessel_i0(0.0), 1.0, 1e-15);
  EXPECT_NEAR(bessel_i0(1.0), 1.2660658777520082, 1e-14);
  EXPECT_NEAR(bessel_i0(7.0), 168.59390851028968, 1e-10);
  EXPECT_EQ(gcd(44100, 48000), 300);
  EXPECT_EQ(gcd(22050, 44100), 22050);
}

}  // namespace
