// The surround coder on its own: configuration and band tables, the downmix against the mixing
// matrix with its delay, the parameters of known inputs read back from the packets by an
// independent reader, the code grids, and the payload bound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "surround_coder.h"
#include "surround_reader.h"

using namespace vtl::mp3;

namespace {

constexpr int kFrameValues = 6 * 1152;

struct CoderDeleter {
  void operator()(Mp3SurroundCoder* c) const { Mp3SurroundDestroy(&c); }
};
using CoderPtr = std::unique_ptr<Mp3SurroundCoder, CoderDeleter>;

CoderPtr make_coder(int rate) {
  Mp3SurroundCoder* c = nullptr;
  EXPECT_EQ(Mp3SurroundAlloc(&c), 0);
  EXPECT_EQ(Mp3SurroundConfigure(c, rate, 6, 2, 1201, 0), 1);
  return CoderPtr(c);
}

struct CoderRun {
  std::vector<float> downmix;
  std::vector<std::vector<uint8_t>> packets;  // one per frame (may be empty)
  std::vector<Mp3SurroundSlot> slots;         // quantised parameters of every analysed slot
  std::vector<int> fine;                      // per frame: 1 fine, 0 coarse, -1 none
};

// Runs whole frames of interleaved six-channel samples (16-bit scale) through the coder.
CoderRun run_coder(Mp3SurroundCoder* c, std::vector<float> pcm) {
  CoderRun r;
  const int frames = static_cast<int>(pcm.size() / kFrameValues);
  for (int f = 0; f < frames; ++f) {
    uint8_t packet[128];
    int bytes = -1, values = 0;
    float dm[2304];
    EXPECT_EQ(Mp3SurroundEncode(c, pcm.data() + static_cast<size_t>(f) * kFrameValues, kFrameValues,
                                c->config.sampleRate, 6, 2, 0, 1201, packet, &bytes, dm, &values),
              1);
    EXPECT_EQ(values, 2304);
    EXPECT_LE(bytes, 89);
    r.downmix.insert(r.downmix.end(), dm, dm + 2304);
    r.packets.emplace_back(packet, packet + std::max(bytes, 0));
    r.fine.push_back(c->lastFine);
    // After the store moved down, entries 1 and 2 hold the two slots just analysed.
    r.slots.push_back(c->writer->store[1]);
    r.slots.push_back(c->writer->store[2]);
  }
  return r;
}

// Six channels of one noise source with a gain per channel, plus independent noise per channel
// at a relative level `own` (0: fully common).
std::vector<float> noise_mix(int frames, const float gains[6], float own, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(frames) * kFrameValues);
  for (size_t t = 0; t < v.size() / 6; ++t) {
    const float common = n(rng);
    for (int ch = 0; ch < 6; ++ch) v[t * 6 + ch] = 2000.0f * gains[ch] * (common + own * n(rng));
  }
  return v;
}

struct Coded {
  int pcmSets = 0, huffmanSets = 0;
};

// Decodes the packet of frame f, which carries slots 2f - 3 and 2f - 2.
void expect_packets_match_slots(const CoderRun& r, int bands, int firstFrame, Coded* coded = nullptr) {
  for (size_t f = static_cast<size_t>(firstFrame); f < r.packets.size(); ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    ASSERT_FALSE(r.packets[f].empty());
    std::vector<uint8_t> payload;
    std::string err;
    ASSERT_EQ(surroundtest::parse_packet(r.packets[f].data(), r.packets[f].size(), &payload, &err),
              static_cast<int>(r.packets[f].size()))
        << err;
    surroundtest::Payload p;
    ASSERT_TRUE(surroundtest::parse_payload(payload, bands, &p, &err)) << err;
    if (coded) {
      coded->pcmSets += p.pcmSets;
      coded->huffmanSets += p.huffmanSets;
    }
    for (int t = 0; t < 2; ++t) {
      const Mp3SurroundSlot& want = r.slots[2 * f - 3 + static_cast<size_t>(t)];
      const surroundtest::Slot& got = p.slot[t];
      const bool fine = r.fine[f] == 1;
      if (got.fineUsed >= 0) {
        EXPECT_EQ(got.fineUsed, fine ? 1 : 0);
      }
      for (int ch = 0; ch < 6; ++ch) EXPECT_EQ(got.active[ch], want.active[ch]) << "channel " << ch;
      for (int s = 0; s < 5; ++s)
        for (int b = 0; b < (s == 2 ? 1 : bands); ++b)
          ASSERT_EQ(got.cld[s][b], fine ? want.fine[s][b] : 2 * want.coarse[s][b]) << "set " << s << " band " << b;
      for (int b = 0; b < bands; ++b) ASSERT_EQ(got.icc[b], want.icc[b]) << "band " << b;
    }
  }
}

}  // namespace

TEST(Mp3SurroundCoder, ConfigurationBandsAndWeightsAtBothRates) {
  struct Case {
    int rate;
    float smoothing;
    int budget, fineFlatEnd;
    std::vector<int> ends;
  } cases[] = {
      {44100, 0.2612f, 261, 400, {5,  8,   11,  14,  19,  24,  31,  40,  51,  64,
                                  81, 101, 127, 159, 198, 246, 307, 382, 474, 513}},
      {48000, 0.24f, 240, 410, {5, 7, 10, 13, 17, 22, 29, 37, 47, 59, 74, 93, 117, 146, 182, 226, 282, 351, 436, 513}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.rate);
    CoderPtr c = make_coder(k.rate);
    EXPECT_NEAR(c->smoothing, k.smoothing, 1e-4);
    EXPECT_EQ(c->bins, 513);
    EXPECT_EQ(c->delayPad, 527);
    EXPECT_EQ(c->slotDelay, 3);
    EXPECT_EQ(c->delay, 2816);
    EXPECT_EQ(Mp3SurroundDelay(c.get()), 2816);
    EXPECT_EQ(c->history, 975);
    EXPECT_EQ(c->paramBitBudget, k.budget);
    EXPECT_EQ(std::vector<int>(c->bandEnd, c->bandEnd + c->bandCount), k.ends);
    // Correction bands: five bins wide up to the flat end, then never narrower, ending at 513.
    int prev = 0, width = 5;
    for (int b = 0; b < c->fineBandCount; ++b) {
      const int w = c->fineBandEnd[b] - prev;
      if (c->fineBandEnd[b] <= k.fineFlatEnd) {
        EXPECT_EQ(w, 5) << b;
      } else if (b + 1 < c->fineBandCount) {
        EXPECT_GE(w, width) << b;
      }
      width = w;
      prev = c->fineBandEnd[b];
    }
    EXPECT_EQ(prev, 513);
    std::vector<double> sum(513, 0.0);
    for (int b = 0; b < c->fineBandCount; ++b)
      for (int i = 0; i < c->fineWeightLength[b]; ++i)
        sum[static_cast<size_t>(c->fineWeightStart[b] + i)] += c->fineWeights[c->fineWeightOffset[b] + i];
    for (int bin = 0; bin < 513; ++bin) ASSERT_NEAR(sum[static_cast<size_t>(bin)], 1.0, 1e-5) << bin;
  }
}

TEST(Mp3SurroundCoder, DownmixFollowsTheMatrixWithItsDelay) {
  // One channel at a time: the downmix is that channel scaled by its matrix gains, 975 samples
  // late (the window overlap plus the pad that rounds the core delay up to whole slots).
  struct Case {
    int channel;
    float lo, ro;
    bool lowTone;  // the LFE keeps only its lowest band
    double minSnrDb;
  } cases[] = {{0, 0.63f, 0, false, 60},    {1, 0, 0.63f, false, 60}, {2, 0.44f, 0.44f, false, 60},
               {3, 0.44f, 0.44f, true, 30}, {4, 0.63f, 0, false, 60}, {5, 0, 0.63f, false, 60}};
  const int frames = 12, delay = 975;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.channel);
    CoderPtr c = make_coder(44100);
    std::mt19937 rng(7 + k.channel);
    std::normal_distribution<float> n(0.0f, 3000.0f);
    std::vector<float> pcm(static_cast<size_t>(frames) * kFrameValues, 0.0f), src(pcm.size() / 6);
    for (size_t t = 0; t < src.size(); ++t) {
      src[t] = k.lowTone ? 8000.0f * static_cast<float>(std::sin(2 * M_PI * 60.0 * t / 44100)) : n(rng);
      pcm[t * 6 + static_cast<size_t>(k.channel)] = src[t];
    }
    CoderRun r = run_coder(c.get(), pcm);
    const float gain[2] = {k.lo, k.ro};
    for (int o = 0; o < 2; ++o) {
      double sig = 1e-9, err = 0;
      for (size_t t = 4096; t < src.size(); ++t) {
        const double want = gain[o] * src[t - delay];
        const double got = r.downmix[t * 2 + static_cast<size_t>(o)];
        sig += want * want;
        err += (got - want) * (got - want);
      }
      if (gain[o] > 0) {
        EXPECT_GT(10 * std::log10(sig / (err + 1e-9)), k.minSnrDb) << "output " << o;
      } else {
        EXPECT_LT(err / (src.size() - 4096), 1e-6) << "output " << o;
      }
    }
  }
}

TEST(Mp3SurroundCoder, KnownInputsGiveTheirParameters) {
  // Fine index = floor(8.5 + CLD / 3); coherence index = floor(7 ICC + 0.5).
  struct Case {
    const char* name;
    float gains[6];
    float own;  // independent noise per channel
    int fine[5];
    int iccMin, iccMax;
    int active[6];
  } cases[] = {
      {"one source, channel gains", {1, 0.5f, 0.25f, 1, 1, 2}, 0, {6, 4, 8, 8, 10}, 7, 7, {1, 1, 1, 1, 1, 1}},
      {"all equal", {1, 1, 1, 1, 1, 1}, 0, {8, 8, 8, 8, 8}, 7, 7, {1, 1, 1, 1, 1, 1}},
      {"only L", {1, 0, 0, 0, 0, 0}, 0, {0, 0, 0, 0, 0}, 0, 7, {1, 0, 0, 0, 0, 0}},
      // A channel whose samples stay within +-16 is quiet; it still counts as active while it
      // keeps within 40 dB of the loudest channel in every band.
      {"quiet R 30 dB down", {0.05f, 0.0015f, 0, 0, 0, 0}, 0, {0, 0, 0, 0, 0}, 0, 7, {1, 1, 0, 0, 0, 0}},
      {"quiet R 45 dB down", {0.27f, 0.0015f, 0, 0, 0, 0}, 0, {0, 0, 0, 0, 0}, 0, 7, {1, 0, 0, 0, 0, 0}},
      {"independent noise",
       {0.001f, 0.001f, 0.001f, 0.001f, 0.001f, 0.001f},
       1000,
       {8, 8, 8, 8, 8},
       0,
       2,
       {1, 1, 1, 1, 1, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CoderPtr c = make_coder(44100);
    CoderRun r = run_coder(c.get(), noise_mix(16, k.gains, k.own, 3));
    expect_packets_match_slots(r, 20, 2);
    // Independent sources only hold their levels and coherence on average: short-time
    // powers of a few bins scatter.
    double fineSum[5] = {}, iccSum = 0;
    int n = 0;
    for (size_t s = 8; s < r.slots.size(); ++s, ++n) {
      const Mp3SurroundSlot& q = r.slots[s];
      for (int ch = 0; ch < 6; ++ch) EXPECT_EQ(q.active[ch], k.active[ch]) << "slot " << s << " channel " << ch;
      for (int set = 0; set < 5; ++set)
        for (int b = 0; b < (set == 2 ? 1 : 20); ++b) {
          fineSum[set] += q.fine[set][b] / (set == 2 ? 1.0 : 20.0);
          if (k.own == 0) {
            EXPECT_EQ(q.fine[set][b], k.fine[set]) << "slot " << s << " set " << set << " band " << b;
          }
        }
      for (int b = 0; b < 20; ++b) {
        iccSum += q.icc[b] / 20.0;
        if (k.own == 0) {
          EXPECT_GE(q.icc[b], k.iccMin) << "slot " << s << " band " << b;
          EXPECT_LE(q.icc[b], k.iccMax) << "slot " << s << " band " << b;
        }
      }
    }
    for (int set = 0; set < 5; ++set) EXPECT_NEAR(fineSum[set] / n, k.fine[set], set == 2 ? 1.0 : 0.5) << set;
    EXPECT_GE(iccSum / n, k.iccMin - 0.01);
    EXPECT_LE(iccSum / n, k.iccMax + 0.01);
  }
}

TEST(Mp3SurroundCoder, ZeroLevelDifferencesCodeSmallWithLav2) {
  const float gains[6] = {1, 1, 1, 1, 1, 1};
  CoderPtr c = make_coder(48000);
  CoderRun r = run_coder(c.get(), noise_mix(8, gains, 0, 5));
  for (size_t f = 4; f < r.packets.size(); ++f) {
    std::vector<uint8_t> payload;
    std::string err;
    ASSERT_GT(surroundtest::parse_packet(r.packets[f].data(), r.packets[f].size(), &payload, &err), 0) << err;
    // Every value 0 dB and coherence 1: nothing but the shortest codes.
    surroundtest::Payload p;
    ASSERT_TRUE(surroundtest::parse_payload(payload, 20, &p, &err)) << err;
    EXPECT_EQ(p.huffmanSets, 6);
    EXPECT_EQ(p.pcmSets, 0);
    EXPECT_EQ(p.cldLavMax, 2);
    EXPECT_EQ(p.iccLavMin, 3);
    EXPECT_LE(payload.size(), 24u);  // grouped PCM would take over 60 bytes
    EXPECT_EQ(r.fine[f], 1);
  }
}

TEST(Mp3SurroundCoder, VaryingParametersRoundTripInFineAndCoarse) {
  // Channel gains that jump every frame over 40 dB, with a spectral tilt per channel: the level
  // differences vary by band and slot, so frames go coarse, PCM and Huffman in turn.
  const int frames = 40;
  std::mt19937 rng(11);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> pcm(static_cast<size_t>(frames) * kFrameValues);
  float state[6] = {};
  for (int f = 0; f < frames; ++f) {
    float g[6], tilt[6];
    for (int ch = 0; ch < 6; ++ch) {
      g[ch] = f % 4 < 2 ? 1.0f : std::pow(10.0f, -2.0f * u(rng));
      tilt[ch] = f % 4 < 2 ? 0.0f : 0.95f * u(rng);
    }
    for (int t = 0; t < 1152; ++t) {
      const float common = n(rng);
      for (int ch = 0; ch < 6; ++ch) {
        state[ch] = tilt[ch] * state[ch] + (common + 0.3f * n(rng));
        pcm[(static_cast<size_t>(f) * 1152 + t) * 6 + ch] = 1500.0f * g[ch] * state[ch];
      }
    }
  }
  CoderPtr c = make_coder(44100);
  CoderRun r = run_coder(c.get(), pcm);
  Coded coded;
  expect_packets_match_slots(r, 20, 2, &coded);
  EXPECT_GT(coded.pcmSets, 0);
  EXPECT_GT(coded.huffmanSets, 0);
  int fine = 0, coarse = 0;
  for (int v : r.fine) (v == 1 ? fine : coarse)++;
  EXPECT_GT(fine, 0);
  EXPECT_GT(coarse, 0);
}

TEST(Mp3SurroundCoder, PayloadOverTheLimitDegradesInsteadOfFailing) {
  const float gains[6] = {1, 0.5f, 0.25f, 1, 1, 2};
  const std::vector<float> pcm = noise_mix(10, gains, 0, 9);
  CoderPtr ref = make_coder(44100);
  CoderRun full = run_coder(ref.get(), pcm);
  ASSERT_EQ(full.fine.back(), 1);
  const int fineBytes = static_cast<int>(full.packets.back().size()) - 4;

  // One byte short of the fine payload: the frame goes coarse and still parses.
  CoderPtr tight = make_coder(44100);
  tight->payloadLimit = fineBytes - 1;
  CoderRun coarse = run_coder(tight.get(), pcm);
  EXPECT_EQ(coarse.fine.back(), 0);
  EXPECT_LE(static_cast<int>(coarse.packets.back().size()) - 4, fineBytes - 1);
  expect_packets_match_slots(coarse, 20, 2);

  // No room at all: no packet, but the downmix is unchanged.
  CoderPtr none = make_coder(44100);
  none->payloadLimit = 0;
  CoderRun empty = run_coder(none.get(), pcm);
  for (size_t f = 0; f < empty.packets.size(); ++f) {
    EXPECT_TRUE(empty.packets[f].empty());
    EXPECT_EQ(empty.fine[f], -1);
  }
  EXPECT_EQ(empty.downmix, full.downmix);
}

TEST(Mp3SurroundCoder, AbsurdSamplesStillGiveAValidPacketAndAFiniteDownmix) {
  CoderPtr c = make_coder(44100);
  std::vector<float> pcm(6 * kFrameValues, 0.0f);
  for (size_t i = 0; i < pcm.size(); ++i) {
    const float kinds[4] = {1e30f, -3e38f, std::nanf(""), 1000.0f};
    pcm[i] = kinds[(i / 7) % 4];
  }
  CoderRun r = run_coder(c.get(), pcm);
  for (float v : r.downmix) ASSERT_TRUE(std::isfinite(v));
  expect_packets_match_slots(r, 20, 2);
  // And the coder recovers once the smoothed spectra have forgotten them (a 50 ms time
  // constant): sane input afterwards gives the source's parameters again.
  const float gains[6] = {1, 1, 1, 1, 1, 1};
  CoderRun after = run_coder(c.get(), noise_mix(40, gains, 0, 2));
  for (size_t s = 60; s < after.slots.size(); ++s)
    for (int b = 0; b < 20; ++b) {
      ASSERT_EQ(after.slots[s].fine[0][b], 8) << s;
      ASSERT_EQ(after.slots[s].icc[b], 7) << s;
    }
}

TEST(Mp3SurroundCoder, RefusesWhatItCannotCode) {
  Mp3SurroundCoder* c = nullptr;
  ASSERT_EQ(Mp3SurroundAlloc(&c), 0);
  std::vector<float> in(kFrameValues, 0.0f);
  uint8_t packet[128];
  float dm[2304];
  int bytes = 0, values = 0;
  // Unconfigured: the first chunk configures it.
  EXPECT_EQ(Mp3SurroundEncode(c, in.data(), kFrameValues, 44100, 6, 2, 0, 1201, packet, &bytes, dm, &values), 1);
  EXPECT_EQ(c->configured, 1);
  EXPECT_GT(bytes, 4);
  // Not a whole frame of slots.
  EXPECT_EQ(Mp3SurroundEncode(c, in.data(), kFrameValues - 6, 44100, 6, 2, 0, 1201, packet, &bytes, dm, &values), 0);
  EXPECT_EQ(Mp3SurroundEncode(c, in.data(), 6 * 576, 44100, 6, 2, 0, 1201, packet, &bytes, dm, &values), 0);
  EXPECT_EQ(Mp3SurroundEncode(c, nullptr, kFrameValues, 44100, 6, 2, 0, 1201, packet, &bytes, dm, &values), 0);
  // Not six channels to two: configured, but it codes nothing.
  EXPECT_EQ(Mp3SurroundConfigure(c, 44100, 2, 2, 1201, 0), 1);
  EXPECT_EQ(c->channelMode, 0);
  EXPECT_EQ(Mp3SurroundEncode(c, in.data(), kFrameValues, 44100, 2, 2, 0, 1201, packet, &bytes, dm, &values), 0);
  EXPECT_EQ(Mp3SurroundConfigure(c, 44100, 6, 2, 1201, 1), 0);  // only the MP3 core is known
  EXPECT_EQ(Mp3SurroundDestroy(&c), 0);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(Mp3SurroundDestroy(&c), -1);
  EXPECT_EQ(Mp3SurroundDelay(nullptr), 0);
}

TEST(Mp3SurroundCoder, CodeGridsArePrefixFreeAndPairsReduceOneToOne) {
  const char* lav2[4][9] = {
      {"10", "110", "111010", "11110", "11100", "1110110", "1110111", "11111", "0"},
      {"0", "1110", "11111110", "110", "11110", "111110", "11111111", "1111110", "10"},
      {"0", "1111110", "11111110", "110", "111110", "1110", "11110", "11111111", "10"},
      {"0", "110", "1110110", "11110", "11100", "111010", "1110111", "11111", "10"},
  };
  for (int p = 0; p < 2; ++p)
    for (int t = 0; t < 2; ++t) {
      const Mp3SurroundHuffGrid* g = Mp3SurroundHuffTable(0, p, t, 2);
      ASSERT_NE(g, nullptr);
      for (int e = 0; e < 9; ++e) {
        std::string s;
        for (int b = g->lengths[e] - 1; b >= 0; --b) s += static_cast<char>('0' + ((g->codes[e] >> b) & 1));
        EXPECT_EQ(s, lav2[p * 2 + t][e]) << p << t << e;
      }
    }
  for (int odd = 0; odd < 2; ++odd)
    for (int p = 0; p < 2; ++p)
      for (int t = 0; t < 2; ++t)
        for (int lav : odd ? std::vector<int>{3, 5, 7} : std::vector<int>{2, 4, 6, 8}) {
          SCOPED_TRACE(std::to_string(odd) + std::to_string(p) + std::to_string(t) + " lav " + std::to_string(lav));
          const Mp3SurroundHuffGrid* g = Mp3SurroundHuffTable(odd, p, t, lav);
          ASSERT_NE(g, nullptr);
          const int size = (lav + 1) * (lav + 1);
          double kraft = 0;
          for (int a = 0; a < size; ++a) {
            ASSERT_GT(g->lengths[a], 0);
            kraft += std::ldexp(1.0, -g->lengths[a]);
            for (int b = 0; b < size; ++b) {
              if (a == b || g->lengths[a] > g->lengths[b]) continue;
              EXPECT_NE(g->codes[b] >> (g->lengths[b] - g->lengths[a]), g->codes[a]) << a << " prefixes " << b;
            }
          }
          EXPECT_NEAR(kraft, 1.0, 1e-12);
          // Every pair within the LAV lands on the grid, and pairs sharing a grid entry differ
          // in their sign bits.
          std::map<std::pair<int, int>, std::pair<int, int>> seen;  // (entry, signs) -> pair
          for (int x = -lav; x <= lav; ++x)
            for (int y = -lav; y <= lav; ++y) {
              int i, j, n;
              const int signs = Mp3SurroundReducePair(x, y, lav, &i, &j, &n);
              ASSERT_TRUE(i >= 0 && i <= lav && j >= 0 && j <= lav) << x << "," << y;
              const auto key = std::make_pair(i * (lav + 1) + j, signs | (n << 8));
              ASSERT_EQ(seen.count(key), 0u) << x << "," << y;
              seen[key] = {x, y};
            }
        }
  EXPECT_EQ(Mp3SurroundHuffTable(1, 0, 0, 4), nullptr);
  EXPECT_EQ(Mp3SurroundHuffTable(0, 0, 0, 9), nullptr);
}
