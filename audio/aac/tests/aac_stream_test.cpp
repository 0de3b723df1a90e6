// The encoding behind the AAC encoder filter, on its own: every AAC-LC and HE-AAC rate the
// option tables offer, at each of their sample rates, keeps its bit rate; every HE-AAC rate
// decodes in ffmpeg (-xerror) as HE-AAC at the full rate; bad input (silence, full-scale
// squares, the highest frequency at full scale, single clicks, mono into parametric stereo)
// decodes without error to finite samples, and silence stays silent; steady signals decode
// with each SBR band at the input's level.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/tx.h>
}

#include "aac/aac_stream.h"
#include "profile/options.h"
#include "sbr_encoder.h"

using vtl::aac::AacFrequencyIndex;
using vtl::aac::AacKind;
using vtl::aac::AacPacket;
using vtl::aac::AacStream;

namespace {

bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

struct Output {
  std::vector<std::vector<uint8_t>> units;
  size_t bytes = 0;
  int64_t samples = 0;  // input samples the units cover
  double peak_excess = 0;
  // The stream's rate by its own timing, in kbit/s.
  double kbits(int rate) const { return bytes * 8.0 / 1000 / (static_cast<double>(samples) / rate); }
};

bool EncodeAll(const std::vector<int16_t>& pcm, int rate, int channels, int bit_rate, AacKind kind, Output* out,
               bool fixed_grid = false) {
  AacStream s;
  s.set_fixed_sbr_grid(fixed_grid);
  if (!s.Open(rate, channels, bit_rate, kind)) return false;
  auto sink = [&](const AacPacket& p) {
    out->units.emplace_back(p.data, p.data + p.size);
    out->bytes += static_cast<size_t>(p.size);
    out->samples += p.samples;
    out->peak_excess = s.peak_excess_bits();
    return true;
  };
  const int frames = static_cast<int>(pcm.size() / channels);
  // Uneven pieces, as a capture device delivers them.
  for (int at = 0, piece = 700; at < frames; at += piece, piece = piece % 1500 + 333)
    if (!s.Encode(pcm.data() + static_cast<size_t>(at) * channels, std::min(piece, frames - at), sink)) return false;
  return s.Finish(sink);
}

// ADTS around each unit; ffmpeg finds the SBR payload in the units themselves.
std::string AdtsFile(const Output& o, int core_rate, int channels, const std::string& tag = "") {
  const std::string path = ::testing::TempDir() + "vtl_aac_stream_" + std::to_string(getpid()) + tag + ".aac";
  std::ofstream f(path, std::ios::binary);
  for (const auto& u : o.units) {
    const size_t len = u.size() + 7;
    const uint8_t h[7] = {0xFF,
                          0xF1,
                          static_cast<uint8_t>(1 << 6 | AacFrequencyIndex(core_rate) << 2 | channels >> 2),
                          static_cast<uint8_t>((channels & 3) << 6 | len >> 11),
                          static_cast<uint8_t>(len >> 3),
                          static_cast<uint8_t>((len & 7) << 5 | 0x1F),
                          0xFC};
    f.write(reinterpret_cast<const char*>(h), 7);
    f.write(reinterpret_cast<const char*>(u.data()), static_cast<std::streamsize>(u.size()));
  }
  return path;
}

std::string Shell(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// ffmpeg's decoding (-xerror) of an ADTS file as interleaved floats; empty on an error.
std::vector<float> DecodeAdts(const std::string& path) {
  int status = 0;
  const std::string raw = Shell("ffmpeg -v error -xerror -i '" + path + "' -f f32le - 2>/dev/null", &status);
  std::vector<float> out(raw.size() / 4);
  if (status != 0) return {};
  std::memcpy(out.data(), raw.data(), out.size() * 4);
  return out;
}

// The lag (0 to 8191 samples) that best lines the decoding up with the original: the largest
// of the sums orig[i] * dec[(i + lag) * channels] over the even i. A sum for each lag took most
// of the suite's time; libavutil's FFT gives all of them at once, the even lags and the odd
// ones as two correlations of the original's even samples (with the decoding's even samples,
// then its odd ones), each on 2^17 points: the largest power of two libavutil transforms
// quickly (it falls back to a plain sum over every pair beyond that).
size_t DecoderDelay(const std::vector<double>& orig, const std::vector<float>& dec, int channels) {
  constexpr size_t kLags = 8192, kN = size_t{1} << 17;
  const size_t half = (orig.size() + 1) / 2;
  if (half + kLags / 2 > kN) {  // a lag's sum would wrap around
    ADD_FAILURE() << "a signal of " << orig.size() << " samples is too long for the delay search";
    return 0;
  }
  AVTXContext *forward = nullptr, *inverse = nullptr;
  av_tx_fn forward_fn = nullptr, inverse_fn = nullptr;
  const double scale = 1.0;
  if (av_tx_init(&forward, &forward_fn, AV_TX_DOUBLE_FFT, 0, kN, &scale, AV_TX_UNALIGNED) < 0 ||
      av_tx_init(&inverse, &inverse_fn, AV_TX_DOUBLE_FFT, 1, kN, &scale, AV_TX_UNALIGNED) < 0) {
    ADD_FAILURE() << "av_tx_init failed";
    av_tx_uninit(&forward);
    return 0;
  }
  std::vector<AVComplexDouble> a(kN, AVComplexDouble{0, 0}), fa(kN), b(kN), fb(kN);
  for (size_t k = 0; k < half; ++k) a[k].re = orig[2 * k];
  forward_fn(forward, fa.data(), a.data(), sizeof(AVComplexDouble));
  size_t best = 0;
  double best_c = -1e300;
  for (size_t odd = 0; odd < 2; ++odd) {
    for (size_t k = 0; k < kN; ++k) {
      const size_t at = (2 * k + odd) * channels;
      b[k] = {at < dec.size() ? dec[at] : 0.0, 0.0};
    }
    forward_fn(forward, fb.data(), b.data(), sizeof(AVComplexDouble));
    // conj(A) * B transforms back to the correlation at each lag.
    for (size_t k = 0; k < kN; ++k)
      b[k] = {fa[k].re * fb[k].re + fa[k].im * fb[k].im, fa[k].re * fb[k].im - fa[k].im * fb[k].re};
    inverse_fn(inverse, fb.data(), b.data(), sizeof(AVComplexDouble));
    for (size_t m = 0; m < kLags / 2; ++m) {
      const size_t lag = 2 * m + odd;
      if (fb[m].re > best_c || (fb[m].re == best_c && lag < best)) best_c = fb[m].re, best = lag;
    }
  }
  av_tx_uninit(&forward);
  av_tx_uninit(&inverse);
  return best;
}

// A windowed-sinc filter: high-pass above `hz` (low-pass below it when `low`).
std::vector<double> Filter(const std::vector<double>& x, double hz, int rate, bool low) {
  constexpr int kHalf = 100;
  std::vector<double> h(2 * kHalf + 1);
  const double fc = hz / rate;
  for (int n = -kHalf; n <= kHalf; ++n) {
    const double sinc = n == 0 ? 2 * fc : std::sin(2 * M_PI * fc * n) / (M_PI * n);
    const double w = 0.42 + 0.5 * std::cos(M_PI * n / kHalf) + 0.08 * std::cos(2 * M_PI * n / kHalf);
    const double lp = sinc * w;
    h[n + kHalf] = low ? lp : (n == 0 ? 1.0 : 0.0) - lp;
  }
  std::vector<double> y(x.size(), 0.0);
  for (size_t i = 0; i < x.size(); ++i)
    for (int n = -kHalf; n <= kHalf; ++n) {
      const int64_t at = static_cast<int64_t>(i) - n;
      if (at >= 0 && at < static_cast<int64_t>(x.size())) y[i] += h[n + kHalf] * x[static_cast<size_t>(at)];
    }
  return y;
}

// A music-like second: a tone with partials to 10 kHz and light noise.
std::vector<int16_t> Music(int rate, int channels, double seconds) {
  std::vector<int16_t> pcm;
  uint32_t seed = 1;
  for (int i = 0; i < static_cast<int>(rate * seconds); ++i) {
    double v = 0;
    for (int h = 1; 330.0 * h < 10000; ++h) v += 3000.0 / h * std::sin(2 * M_PI * 330.0 * h * i / rate);
    seed = seed * 1664525u + 1013904223u;
    v += (static_cast<double>(seed >> 16) / 65536.0 - 0.5) * 2000;
    for (int c = 0; c < channels; ++c) pcm.push_back(static_cast<int16_t>(c ? v * 0.7 : v));
  }
  return pcm;
}

// A denser music-like signal for the rate: a held tone with partials up to 16 kHz, a second
// note struck four times a second over it, and light noise. Each note is read from a table of
// one period.
std::vector<int16_t> StruckNotes(int rate, int channels, double seconds) {
  const double top = std::min(16000.0, rate / 2.0);
  constexpr int kTable = 8192;
  auto note = [&](double f, double level) {
    std::vector<double> period(kTable + 1, 0.0);
    for (int h = 1; f * h < top; ++h)
      for (int k = 0; k <= kTable; ++k) period[k] += level / h * std::sin(2 * M_PI * h * k / kTable);
    return period;
  };
  const std::vector<double> held = note(330.0, 3000), struck = note(495.0, 2500);
  auto at = [](const std::vector<double>& period, double f, double t) {
    const double x = std::fmod(f * t, 1.0) * kTable;
    const int k = static_cast<int>(x);
    return period[k] + (period[k + 1] - period[k]) * (x - k);
  };
  std::vector<int16_t> pcm;
  uint32_t seed = 1;
  for (int i = 0; i < static_cast<int>(rate * seconds); ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = at(held, 330.0, t) + std::exp(-8 * std::fmod(t, 0.25)) * at(struck, 495.0, t);
    seed = seed * 1664525u + 1013904223u;
    v += (static_cast<double>(seed >> 16) / 65536.0 - 0.5) * 2000;
    for (int c = 0; c < channels; ++c) pcm.push_back(static_cast<int16_t>(c ? v * 0.7 : v));
  }
  return pcm;
}

// A live stream must fit the rate the operator set: within a few percent over four seconds
// (the encoder's first frames, before the feedback takes hold, included), and never far ahead
// of it on the way.
void ExpectRateKept(const Output& o, int rate, int kbps) {
  const double kbits = o.kbits(rate);
  EXPECT_LT(kbits, kbps * 1.05) << kbps << " kbit/s asked, " << kbits << " spent";
  EXPECT_LT(o.peak_excess, kbps * 1000 * 0.5) << kbps << " kbit/s: ahead by " << o.peak_excess << " bits";
}

}  // namespace

struct HeTable {
  AacKind kind;
  int channels;
  const std::array<AudioBitRateList, 4>& rates;
  const std::array<int32_t, 4>& sample_rates;
};
const HeTable kHeTables[] = {{AacKind::kHeAac, 1, ::kHeAacMonoBitRates, ::kHeAacSampleRates},
                             {AacKind::kHeAac, 2, ::kHeAacStereoBitRates, ::kHeAacSampleRates},
                             {AacKind::kHeAacPs, 2, ::kHeAacPsBitRates, ::kHeAacPsSampleRates}};

// Every rate a profile accepts, at each sample rate, on a music-like signal long enough for
// the stream to settle: AAC-LC up to 16 bits a sample and channel, mono and stereo, and each
// row of the HE-AAC tables. Where libavcodec's largest frame (6144 bits a channel) caps the
// stream below the rate, it spends close to that cap. One test a table, so each has its own
// time under the sanitizers.
struct RateCase {
  AacKind kind;
  int rate, channels, kbps;
};

void ExpectEveryRateKept(const std::vector<RateCase>& cases) {
  std::vector<int16_t> pcm;
  for (size_t i = 0; i < cases.size(); ++i) {
    const RateCase& c = cases[i];
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch, " << c.kbps << " kbit/s");
    if (i == 0 || c.rate != cases[i - 1].rate || c.channels != cases[i - 1].channels)
      pcm = StruckNotes(c.rate, c.channels, 4.0);
    Output o;
    ASSERT_TRUE(EncodeAll(pcm, c.rate, c.channels, c.kbps * 1000, c.kind, &o));
    ExpectRateKept(o, c.rate, c.kbps);
    const double cap = 6144.0 * c.channels * c.rate / 1024 / 1000;
    EXPECT_GT(o.kbits(c.rate), std::min(c.kbps * 0.9, cap * 0.7));
  }
}

std::vector<RateCase> TableCases(const HeTable& t) {
  std::vector<RateCase> cases;
  for (size_t r = 0; r < t.rates.size(); ++r)
    for (int i = 0; i < t.rates[r].count; ++i)
      cases.push_back({t.kind, t.sample_rates[r], t.channels, t.rates[r].rates[i]});
  return cases;
}

TEST(AacRate, AacLcKeepsEveryRateOfTheTables) {
  std::vector<RateCase> cases;
  for (const int rate : ::kAacSampleRates)
    for (const int channels : {1, 2})
      for (const int kbps : ::kAacBitRates)
        if (kbps * 1000 <= 16 * channels * rate) cases.push_back({AacKind::kLc, rate, channels, kbps});
  ExpectEveryRateKept(cases);
}

TEST(AacRate, HeAacMonoKeepsEveryRateOfItsTable) { ExpectEveryRateKept(TableCases(kHeTables[0])); }
TEST(AacRate, HeAacStereoKeepsEveryRateOfItsTable) { ExpectEveryRateKept(TableCases(kHeTables[1])); }
TEST(AacRate, ParametricStereoKeepsEveryRateOfItsTable) { ExpectEveryRateKept(TableCases(kHeTables[2])); }

TEST(AacStream, EveryHeAacRateOfTheTablesDecodesAtTheFullRate) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  // Every row's files are encoded first; one run of ffmpeg then decodes them all, each to its
  // own output, and lists each input's profile and rate (a run costs far more to start than to
  // decode a second). When that run fails, it fails the test, and each row is decoded in a run
  // of its own, so that the failure names the row.
  struct Row {
    const HeTable* table;
    size_t r;
    std::string trace;
    std::vector<std::string> paths;
  };
  std::vector<Row> rows;
  for (const HeTable& t : kHeTables) {
    const int channels = t.channels;
    const AacKind kind = t.kind;
    const auto& table = t.rates;
    for (size_t r = 0; r < table.size(); ++r) {
      const int rate = t.sample_rates[r];
      Row row{
          &t,
          r,
          std::to_string(rate) + " Hz, " + std::to_string(channels) + " ch" + (kind == AacKind::kHeAacPs ? ", PS" : ""),
          {}};
      SCOPED_TRACE(row.trace);
      const std::vector<int16_t> pcm = Music(rate, channels, 1.0);
      for (int i = 0; i < table[r].count; ++i) {
        const int kbps = table[r].rates[i];
        ASSERT_EQ(AacStream::Effective(kind, rate, channels, kbps * 1000), kind) << kbps;
        Output o;
        ASSERT_TRUE(EncodeAll(pcm, rate, channels, kbps * 1000, kind, &o)) << kbps;
        // One unit per 2048 input samples, the encoder's priming unit and the rest included.
        EXPECT_NEAR(static_cast<double>(o.units.size()), pcm.size() / channels / 2048.0 + 2, 1.5) << kbps;
        row.paths.push_back(AdtsFile(o, rate / 2, kind == AacKind::kHeAacPs ? 1 : channels,
                                     std::to_string(rate) + "_" + std::to_string(channels) +
                                         (kind == AacKind::kHeAacPs ? "ps_" : "_") + std::to_string(kbps)));
      }
      rows.push_back(std::move(row));
    }
  }
  // Decodes the rows' files in one run of ffmpeg; its log lists them as inputs 0, 1, ...
  auto decode = [](const std::vector<const Row*>& of, int* status) {
    std::string cmd = "ffmpeg -hide_banner -xerror", outputs;
    int n = 0;
    for (const Row* row : of)
      for (const std::string& path : row->paths) {
        cmd += " -i '" + path + "'";
        outputs += " -map " + std::to_string(n++) + ":a -f null -";
      }
    return Shell(cmd + outputs + " 2>&1", status);
  };
  // The checks of one row, whose first file is the log's input `first`.
  auto check = [](const Row& row, const std::string& log, int first) {
    SCOPED_TRACE(row.trace);
    const HeTable& t = *row.table;
    const int rate = t.sample_rates[row.r];
    for (int i = 0; i < t.rates[row.r].count; ++i) {
      const size_t at = log.find("Input #" + std::to_string(first + i) + ",");
      ASSERT_NE(at, std::string::npos) << log;
      const std::string stream = log.substr(log.find("Audio:", at), 60);
      EXPECT_EQ(stream.find("aac (HE-AAC"), 7u) << t.rates[row.r].rates[i] << " kbit/s: " << stream;
      EXPECT_NE(stream.find(", " + std::to_string(rate) + " Hz"), std::string::npos) << stream;
      if (t.kind == AacKind::kHeAacPs) {
        EXPECT_NE(stream.find("stereo"), std::string::npos) << stream;
      }
    }
  };
  std::vector<const Row*> all;
  for (const Row& row : rows) all.push_back(&row);
  int status = 0;
  const std::string log = decode(all, &status);
  if (status == 0 && log.find("rror") == std::string::npos) {
    int first = 0;
    for (const Row& row : rows) {
      check(row, log, first);
      first += static_cast<int>(row.paths.size());
    }
  } else {
    ADD_FAILURE() << "ffmpeg failed on the rows together:\n" << log;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.trace);
      const std::string alone = decode({&row}, &status);
      EXPECT_EQ(status, 0) << alone;
      EXPECT_EQ(alone.find("rror"), std::string::npos) << alone;
      check(row, alone, 0);
    }
  }
  for (const Row& row : rows)
    for (const std::string& path : row.paths) std::remove(path.c_str());
}

TEST(AacStream, BadInputDecodesToFiniteSamplesAndSilenceStaysSilent) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  constexpr int kRate = 44100;
  struct Signal {
    const char* name;
    int16_t (*at)(int i, int c);
    bool silent;
  };
  const Signal signals[] = {
      {"silence", [](int, int) -> int16_t { return 0; }, true},
      {"full-scale square", [](int i, int c) -> int16_t { return (i / (21 + c)) % 2 ? 32767 : -32768; }, false},
      {"full scale at Nyquist", [](int i, int) -> int16_t { return i % 2 ? 32767 : -32768; }, false},
      {"clicks in silence", [](int i, int) -> int16_t { return i % 9000 == 0 ? 32767 : 0; }, false},
      {"the smallest steps", [](int i, int) -> int16_t { return static_cast<int16_t>(i % 3 - 1); }, false},
  };
  // Every signal's four streams are encoded first; one run of ffmpeg then decodes them all,
  // each into a file of its own (a run of ffmpeg costs more to start than to decode two
  // seconds). When that run fails, it fails the test, and each signal's streams are decoded in
  // a run of their own, so that the failure names the signal.
  struct Stream {
    const Signal* signal;
    int channels;
    AacKind kind;
    std::string in, out;
  };
  std::vector<Stream> streams;
  for (const Signal& s : signals) {
    SCOPED_TRACE(s.name);
    for (int channels : {1, 2}) {
      std::vector<int16_t> pcm;
      for (int i = 0; i < kRate * 2; ++i)
        for (int c = 0; c < channels; ++c) pcm.push_back(s.at(i, c));
      for (AacKind kind : {AacKind::kHeAac, AacKind::kHeAacPs}) {
        // Parametric stereo takes mono input too: a centred image.
        const int config_channels = kind == AacKind::kHeAacPs ? 1 : channels;
        Output o;
        ASSERT_TRUE(EncodeAll(pcm, kRate, channels, 32000, kind, &o)) << channels << " ch";
        const std::string in = AdtsFile(o, kRate / 2, config_channels, "bad" + std::to_string(streams.size()));
        streams.push_back({&s, channels, kind, in, in + ".f32"});
      }
    }
  }
  auto decode = [&](const Signal* only, std::string* log) {
    std::string cmd = "ffmpeg -nostdin -y -v error -xerror", outputs;
    int n = 0;
    for (const Stream& st : streams) {
      if (only && st.signal != only) continue;
      cmd += " -i '" + st.in + "'";
      outputs += " -map " + std::to_string(n++) + ":a -f f32le '" + st.out + "'";
    }
    int status = 0;
    *log = Shell(cmd + outputs + " 2>&1", &status);
    return status;
  };
  std::string log;
  if (decode(nullptr, &log) != 0) {
    ADD_FAILURE() << "ffmpeg failed on the signals' streams together:\n" << log;
    for (const Signal& s : signals) {
      SCOPED_TRACE(s.name);
      EXPECT_EQ(decode(&s, &log), 0) << log;
    }
  }
  for (const Stream& st : streams) {
    SCOPED_TRACE(testing::Message() << st.signal->name << ", " << st.channels << " ch"
                                    << (st.kind == AacKind::kHeAacPs ? ", PS" : ""));
    std::string raw;
    {
      std::ifstream f(st.out, std::ios::binary);
      raw.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::remove(st.in.c_str());
    std::remove(st.out.c_str());
    ASSERT_GT(raw.size(), static_cast<size_t>(kRate) * 4);
    float peak = 0;
    for (size_t i = 0; i + 4 <= raw.size(); i += 4) {
      float v;
      std::memcpy(&v, raw.data() + i, 4);
      ASSERT_TRUE(std::isfinite(v)) << "sample " << i / 4;
      peak = std::max(peak, std::fabs(v));
    }
    if (st.signal->silent) {
      EXPECT_LT(peak, 1e-3f);
    }
  }
}

// Castanet-like clicks over faint noise: with the variable time grid each click gets an
// envelope of its own, so the decoded high band before a click stays far quieter than with
// the fixed grid, whose envelopes spread a click's energy over up to 1024 samples before it.
TEST(AacStream, ClicksSpreadLessHighBandEnergyBeforeThemThanTheFixedGrid) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  constexpr int kRate = 44100, kEvery = 11000;
  for (int channels : {1, 2}) {
    SCOPED_TRACE(testing::Message() << channels << " ch");
    std::vector<double> orig(static_cast<size_t>(kRate) * 3);
    uint32_t seed = 3;
    std::vector<int64_t> clicks;
    for (size_t i = 0; i < orig.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      const double noise = static_cast<double>(seed >> 16) / 65536.0 - 0.5;
      const size_t since = (i + kEvery - 3000) % kEvery;
      if (since == 0) clicks.push_back(static_cast<int64_t>(i));
      orig[i] = noise * 40 + (since < 400 ? 24000 * noise * std::exp(-static_cast<double>(since) / 60.0) : 0);
    }
    std::vector<int16_t> pcm;
    for (double v : orig)
      for (int c = 0; c < channels; ++c) pcm.push_back(static_cast<int16_t>(std::lrint(v)));
    double pre_echo_db[2];
    for (bool fixed : {false, true}) {
      Output o;
      ASSERT_TRUE(EncodeAll(pcm, kRate, channels, 32000 * channels, AacKind::kHeAac, &o, fixed));
      const std::string path = AdtsFile(o, kRate / 2, channels, fixed ? "fixed" : "variable");
      const std::vector<float> dec = DecodeAdts(path);
      std::remove(path.c_str());
      ASSERT_FALSE(dec.empty()) << "ffmpeg -xerror failed";
      // Mono HE-AAC decodes to two channels (a decoder cannot know there is no stereo).
      const size_t delay = DecoderDelay(orig, dec, 2);
      std::vector<double> d(orig.size());
      for (size_t i = 0; i < d.size(); ++i) {
        const size_t at = (i + delay) * 2;
        d[i] = at < dec.size() ? dec[at] * 32768.0 : 0.0;
      }
      AacStream probe;
      ASSERT_TRUE(probe.Open(kRate, channels, 32000 * channels, AacKind::kHeAac));
      const std::vector<double> high = Filter(d, probe.crossover_hz() + 1000.0, kRate, false);
      // The high band's energy from 1024 to 256 samples before each click against its first
      // 512 (the analysis and synthesis windows blur a click over a few slots in any case).
      double pre = 0, click = 0;
      for (int64_t c : clicks) {
        if (c < 4096 || c + 1024 > static_cast<int64_t>(d.size())) continue;
        for (int64_t i = c - 1024; i < c - 256; ++i) pre += high[static_cast<size_t>(i)] * high[static_cast<size_t>(i)];
        for (int64_t i = c; i < c + 512; ++i) click += high[static_cast<size_t>(i)] * high[static_cast<size_t>(i)];
      }
      pre_echo_db[fixed] = 10 * std::log10((pre + 1) / (click + 1));
    }
    std::printf("pre-echo in the high band, %d ch: variable grid %.1f dB, fixed grid %.1f dB\n", channels,
                pre_echo_db[0], pre_echo_db[1]);
    EXPECT_LT(pre_echo_db[0], pre_echo_db[1] - 6);
    EXPECT_LT(pre_echo_db[0], -20);
  }
}

// A steady tone above the crossover over noise below it: the decoder's copy of the low band
// is noise there, so the encoder adds a sine and the decoding has a clear peak at the tone.
TEST(AacStream, AToneAboveTheCrossoverOverNoiseComesBackAsATone) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  constexpr int kRate = 44100, kBits = 32000;
  vtl::aac::sbr::Layout l;
  ASSERT_TRUE(vtl::aac::sbr::ChooseLayout(kRate, kBits, &l));
  // At the centre of the subband where the decoder puts a band's sine.
  const size_t band = l.high.size() / 2;
  const double hz = ((l.high[band] + l.high[band + 1]) / 2 + 0.5) * kRate / 128.0;
  std::vector<double> noise(static_cast<size_t>(kRate) * 2);
  uint32_t seed = 17;
  for (double& v : noise) {
    seed = seed * 1664525u + 1013904223u;
    v = (static_cast<double>(seed >> 16) / 65536.0 - 0.5) * 12000;
  }
  noise = Filter(noise, l.crossover_hz(kRate) * 0.8, kRate, true);
  std::vector<int16_t> pcm(noise.size());
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] =
        static_cast<int16_t>(std::lrint(noise[i] + 2000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / kRate)));
  Output o;
  ASSERT_TRUE(EncodeAll(pcm, kRate, 1, kBits, AacKind::kHeAac, &o));
  const std::string path = AdtsFile(o, kRate / 2, 1, "tone");
  const std::vector<float> dec = DecodeAdts(path);
  std::remove(path.c_str());
  ASSERT_GT(dec.size(), static_cast<size_t>(kRate) * 2);  // decoded as two channels
  // Power of the decoding's second half (left channel) at frequencies across the high band.
  const size_t from = static_cast<size_t>(kRate) / 2, count = 16384;
  auto power = [&](double f) {
    double re = 0, im = 0;
    for (size_t i = 0; i < count; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / count);
      const double v = dec[(from + i) * 2] * w;
      re += v * std::cos(2 * M_PI * f * static_cast<double>(i) / kRate);
      im += v * std::sin(2 * M_PI * f * static_cast<double>(i) / kRate);
    }
    return re * re + im * im;
  };
  const double at_tone = std::max({power(hz - 2.7), power(hz), power(hz + 2.7)});
  std::vector<double> around;
  for (double f = l.crossover_hz(kRate) + 500.0; f < 15000; f += 97)
    if (std::fabs(f - hz) > 400) around.push_back(power(f));
  std::sort(around.begin(), around.end());
  const double median = around[around.size() / 2];
  EXPECT_GT(10 * std::log10(at_tone / median), 20) << "tone at " << hz << " Hz";
  // And at about the tone's level: the original's peak is (2000 * count / 4)^2.
  const double expected = std::pow(2000.0 / 32768.0 * count / 4, 2);
  EXPECT_NEAR(10 * std::log10(at_tone / expected), 0, 6);
}

namespace {

// Pink noise (white noise through a filter falling 3 dB an octave, within 0.05 dB) at an RMS
// of about 3000.
std::vector<double> PinkNoise(size_t count, uint32_t seed) {
  std::vector<double> x(count);
  double b0 = 0, b1 = 0, b2 = 0;
  for (double& v : x) {
    seed = seed * 1664525u + 1013904223u;
    const double white = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 2 * 3000;
    b0 = 0.99765 * b0 + white * 0.0990460;
    b1 = 0.96300 * b1 + white * 0.2965164;
    b2 = 0.57000 * b2 + white * 1.0526913;
    v = (b0 + b1 + b2 + white * 0.1848) * 0.33;
  }
  return x;
}

// A sine sweeping from 100 Hz to 0.45 of the rate, linearly, again every `period` seconds.
std::vector<double> SineSweep(int rate, size_t count, double period) {
  std::vector<double> x(count);
  const double f0 = 100, f1 = 0.48 * rate;
  for (size_t i = 0; i < count; ++i) {
    const double t = std::fmod(static_cast<double>(i) / rate, period);
    x[i] = 6000 * std::sin(2 * M_PI * (f0 * t + (f1 - f0) * t * t / (2 * period)));
  }
  return x;
}

// The power in each FFT bin (2048 points, rate / 2048 Hz apart), summed over Hann-windowed
// frames half a frame apart of x[from, from + count).
std::vector<double> PowerSpectrum(const std::vector<double>& x, size_t from, size_t count) {
  constexpr int kN = 2048;
  std::vector<double> power(kN / 2 + 1, 0.0);
  AVTXContext* tx = nullptr;
  av_tx_fn fn = nullptr;
  const double scale = 1.0;
  if (av_tx_init(&tx, &fn, AV_TX_DOUBLE_FFT, 0, kN, &scale, AV_TX_UNALIGNED) < 0) {
    ADD_FAILURE() << "av_tx_init failed";
    return power;
  }
  std::vector<AVComplexDouble> in(kN), out(kN);
  for (size_t at = from; at + kN <= from + count && at + kN <= x.size(); at += kN / 2) {
    for (int i = 0; i < kN; ++i) in[i] = {x[at + i] * (0.5 - 0.5 * std::cos(2 * M_PI * i / kN)), 0.0};
    fn(tx, out.data(), in.data(), sizeof(AVComplexDouble));
    for (int i = 0; i <= kN / 2; ++i) power[i] += out[i].re * out[i].re + out[i].im * out[i].im;
  }
  av_tx_uninit(&tx);
  return power;
}

}  // namespace

// Steady signals (pink noise, a sine sweep repeated every 10 ms, so that every envelope holds
// whole sweeps) through HE-AAC (two SBR channels, low-resolution envelopes at 32 kbit/s) and
// HE-AAC v2 (one SBR channel, high resolution) at two rates, decoded by ffmpeg: the energy of
// each SBR band comes back within 1.75 dB of the input's, summed over both channels (parametric
// stereo may move energy between them). The bands are those of the low-resolution table, which
// every envelope resolves; envelopes go in 3 dB steps, so a steady band may be up to 1.5 dB off
// (today's encoder stays within 1.2 dB), and an envelope one step too high is 2.2 dB or more.
TEST(AacStream, EachSbrBandDecodesAtTheInputsLevel) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  constexpr double kSeconds = 3.0, kToleranceDb = 1.75;
  constexpr int kKbps = 32;
  struct Signal {
    const char* name;
    std::vector<double> (*make)(int rate, size_t count);
  };
  const Signal signals[] = {
      {"pink noise", [](int, size_t count) { return PinkNoise(count, 11); }},
      {"sine sweep", [](int rate, size_t count) { return SineSweep(rate, count, 0.01); }},
  };
  struct Stream {
    const Signal* signal;
    int rate;
    AacKind kind;
    std::vector<double> left;  // the right channel is 0.7 of it
    std::string in, out;
  };
  std::vector<Stream> streams;
  for (int rate : {22050, 44100})
    for (const Signal& s : signals)
      for (AacKind kind : {AacKind::kHeAac, AacKind::kHeAacPs}) {
        Stream st{&s, rate, kind, s.make(rate, static_cast<size_t>(rate * kSeconds)), "", ""};
        std::vector<int16_t> pcm;
        for (double v : st.left) {
          pcm.push_back(static_cast<int16_t>(std::lrint(v)));
          pcm.push_back(static_cast<int16_t>(std::lrint(v * 0.7)));
        }
        Output o;
        ASSERT_TRUE(EncodeAll(pcm, rate, 2, kKbps * 1000, kind, &o)) << s.name << ", " << rate;
        st.in = AdtsFile(o, rate / 2, kind == AacKind::kHeAacPs ? 1 : 2, "level" + std::to_string(streams.size()));
        st.out = st.in + ".f32";
        streams.push_back(std::move(st));
      }
  // One run of ffmpeg decodes every stream into a file of its own.
  std::string cmd = "ffmpeg -nostdin -y -v error -xerror", outputs;
  for (size_t i = 0; i < streams.size(); ++i) {
    cmd += " -i '" + streams[i].in + "'";
    outputs += " -map " + std::to_string(i) + ":a -f f32le '" + streams[i].out + "'";
  }
  int status = 0;
  const std::string log = Shell(cmd + outputs + " 2>&1", &status);
  EXPECT_EQ(status, 0) << log;
  for (const Stream& st : streams) {
    const bool ps = st.kind == AacKind::kHeAacPs;
    SCOPED_TRACE(testing::Message() << st.signal->name << ", " << st.rate << " Hz, " << (ps ? "HE-AAC v2" : "HE-AAC"));
    std::string raw;
    {
      std::ifstream f(st.out, std::ios::binary);
      raw.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::remove(st.in.c_str());
    std::remove(st.out.c_str());
    std::vector<float> dec(raw.size() / 4);
    std::memcpy(dec.data(), raw.data(), dec.size() * 4);
    ASSERT_GT(dec.size(), st.left.size() * 2 - 4096);  // two channels
    const size_t delay = DecoderDelay(st.left, dec, 2);
    // From half a second in (the encoder's start) to the end of what both cover.
    const size_t from = static_cast<size_t>(st.rate) / 2, count = st.left.size() - from - delay;
    std::vector<double> in_power(1025, 0.0), out_power(1025, 0.0);
    for (int c = 0; c < 2; ++c) {
      std::vector<double> in(st.left.size()), out(st.left.size());
      for (size_t i = 0; i < in.size(); ++i) {
        in[i] = st.left[i] * (c ? 0.7 : 1.0);
        const size_t at = (i + delay) * 2 + static_cast<size_t>(c);
        out[i] = at < dec.size() ? dec[at] * 32768.0 : 0.0;
      }
      const std::vector<double> pi = PowerSpectrum(in, from, count), po = PowerSpectrum(out, from, count);
      for (size_t i = 0; i < pi.size(); ++i) in_power[i] += pi[i], out_power[i] += po[i];
    }
    vtl::aac::sbr::SbrEncoder probe;
    ASSERT_TRUE(probe.Configure(st.rate, ps ? 1 : 2, kKbps * 1000, ps));
    const std::vector<int>& bands = probe.layout().low;
    std::string figures;
    for (size_t b = 0; b + 1 < bands.size(); ++b) {
      // Bins whose centres lie in the band (subband k spans k to k + 1 times rate / 128 Hz).
      double e_in = 0, e_out = 0;
      for (size_t i = 0; i < in_power.size(); ++i) {
        const double subband = static_cast<double>(i) * 128 / 2048;
        if (subband >= bands[b] && subband < bands[b + 1]) e_in += in_power[i], e_out += out_power[i];
      }
      const double db = 10 * std::log10(e_out / e_in);
      char figure[16];
      std::snprintf(figure, sizeof figure, " %+.1f", db);
      figures += figure;
      EXPECT_NEAR(db, 0, kToleranceDb) << "band " << b << " (subbands " << bands[b] << " to " << bands[b + 1] << ")";
    }
    std::printf("SBR bands, decoded against the input (dB), %s, %d Hz, %s:%s\n", st.signal->name, st.rate,
                ps ? "HE-AAC v2" : "HE-AAC", figures.c_str());
  }
}
