/*
 * Drives an MP3 encoder through a handle: open picks an output rate and bandwidth from a bit rate
 * table and builds the input stage, init creates the core, encode feeds it, close frees it all.
 * The pass, full model and lookahead setters work only between open and init, because they refuse
 * once a core exists. Encoding gathers interleaved floats into a chunk, runs it through the input
 * stage, folds six channels to two plus a side packet where needed, then hands 576-sample granules
 * to the core. Calls with a zero sample count flush with silence and then drain the core.
 */
#include "mp3enc_api.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "inputstage.h"
#include "kernels.h"
#include "mp3_alloc.h"
#include "surround_coder.h"

namespace vtl::mp3 {

namespace {

// Columns start with channel count and inclusive bit rate range and end with the bandwidth limit
// in Hz; the four between are rate limits. Ranges within one channel count must stay gapless and
// not overlap, since the lookup takes the first match. The row count 43 is repeated in
// Mp3EncConfigTable and Mp3EncLookupConfig.
const Mp3EncConfigRow kConfig[43] = {
    {1, 8000, 15999, 8000, 8000, 8000, 11025, 3266},        {1, 16000, 17999, 11025, 11025, 11025, 16000, 4722},
    {1, 18000, 19999, 11025, 12000, 12000, 16000, 5086},    {1, 20000, 23999, 11025, 12000, 12000, 16000, 5450},
    {1, 24000, 31999, 16000, 16000, 16000, 24000, 6178},    {1, 32000, 39999, 16000, 22050, 22050, 24000, 7634},
    {1, 40000, 47999, 22050, 22050, 22050, 32000, 9090},    {1, 48000, 55999, 22050, 24000, 24000, 32000, 10546},
    {1, 56000, 63999, 32000, 32000, 32000, 48000, 12002},   {1, 64000, 79999, 32000, 44100, 44100, 48000, 13458},
    {1, 80000, 95999, 32000, 44100, 44100, 48000, 16370},   {1, 96000, 111999, 32000, 44100, 44100, 48000, 19282},
    {1, 112000, 127999, 32000, 44100, 44100, 48000, 22194}, {1, 128000, 159999, 32000, 44100, 44100, 48000, 24000},
    {1, 160000, 191999, 32000, 44100, 44100, 48000, 24000}, {1, 192000, 223999, 32000, 44100, 44100, 48000, 24000},
    {1, 224000, 255999, 32000, 44100, 44100, 48000, 24000}, {1, 256000, 319999, 32000, 44100, 44100, 48000, 24000},
    {1, 320000, 320000, 32000, 44100, 44100, 48000, 24000}, {2, 16000, 17999, 8000, 8000, 8000, 12000, 3400},
    {2, 18000, 19999, 8000, 8000, 8000, 12000, 3625},       {2, 20000, 23999, 8000, 11025, 11025, 12000, 3850},
    {2, 24000, 31999, 11025, 11025, 11025, 16000, 4300},    {2, 32000, 39999, 11025, 16000, 16000, 16000, 5174},
    {2, 40000, 47999, 16000, 16000, 16000, 24000, 6031},    {2, 48000, 55999, 16000, 22050, 22050, 24000, 7470},
    {2, 56000, 63999, 22050, 22050, 22050, 24000, 8909},    {2, 64000, 79999, 22050, 24000, 24000, 24000, 10348},
    {2, 80000, 95999, 22050, 24000, 24000, 32000, 11025},   {2, 96000, 111999, 32000, 32000, 32000, 44100, 11892},
    {2, 112000, 127999, 32000, 44100, 44100, 48000, 13642}, {2, 128000, 159999, 32000, 44100, 44100, 48000, 15804},
    {2, 160000, 191999, 32000, 44100, 44100, 48000, 20192}, {2, 192000, 223999, 32000, 44100, 44100, 48000, 24000},
    {2, 224000, 255999, 32000, 44100, 44100, 48000, 24000}, {2, 256000, 319999, 32000, 44100, 44100, 48000, 24000},
    {2, 320000, 320000, 32000, 44100, 48000, 48000, 24000}, {6, 128000, 159999, 44100, 44100, 44100, 48000, 14800},
    {6, 160000, 191999, 44100, 44100, 44100, 48000, 16000}, {6, 192000, 223999, 44100, 44100, 48000, 48000, 16000},
    {6, 224000, 255999, 44100, 44100, 48000, 48000, 18500}, {6, 256000, 319999, 44100, 44100, 48000, 48000, 20000},
    {6, 320000, 320000, 44100, 44100, 48000, 48000, 24000},
};
// Must stay in ascending order: Mp3EncChooseRate settles ties in favour of the earlier, lower
// rate.
const int Mp3EncRates[9] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
// 0 lets the processor decide, 1 forces the SSE2 build, and other values select the x87 build.
// Shared by all handles and read when a handle is initialised.
std::atomic<int> g_core_override{0};
std::atomic<int> g_threads{0};

}  // namespace

// Allocated zeroed, so release can tell from null pointers which parts were built when opening
// fails halfway.
struct Mp3EncHandle {
  // Null until Mp3EncInit succeeds; the setters and Mp3EncEncode use it to tell whether the handle
  // is initialised.
  Layer3Encoder* core;
  const Layer3Entries* entries;
  Mp3CoreInfo coreInfo;
  Mp3CoreConfig coreConfig;
  Mp3EncInfo info;
  Mp3SurroundCoder* surround;  // six-channel input only
  int ancillaryRate;
  int outRate;
  int channels;
  // Stays null when the input needs neither a new rate nor a band limit.
  Mp3ResamplerParams* resamplerParams;
  Mp3InputStage* inputStage;
  // Where the next chunk is gathered. The input stage supplies it at creation and may move it on
  // each process call, so it must not be cached across one.
  float* inputPos;
  float* converted;
  // Counted in single values over all channels, not in sample frames; fill uses the same unit.
  int chunkSize;
  int fill;
  // Zero while input is accepted, positive for the number of silent values still to push through,
  // negative once only the core is left to drain.
  int flushState;
  uint8_t ancillary[1024];
  // A statistics record the handle must release at close: one handed to it for a pass that
  // has not taken it over yet, or the record a first pass left behind and no caller took.
  BitRateStatistics* ownedStatistics;
  // Holds the handle's own address from open to close; entry points compare it to reject a pointer
  // that is not an open handle.
  Mp3EncHandle* self;
};

BitRateStatistics* bitrate_statistics_create(int split) {
  auto* s = static_cast<BitRateStatistics*>(Mp3AlignedCalloc(1, sizeof(BitRateStatistics)));
  if (!s) return nullptr;
  s->model_scale = 1.0;
  s->weight = 1.0;
  s->split = split ? 1 : 0;
  return s;
}

void bitrate_statistics_free(BitRateStatistics* s) { Mp3EncAlignedRelease(s); }

const Mp3EncConfigRow* Mp3EncConfigTable(int* rows) {
  if (rows) *rows = 43;
  return kConfig;
}

// Returns -1 for a bit rate outside the rows of that channel count: mono starts at 8000, stereo at
// 16000, six channels at 128000, and all end at 320000.
int Mp3EncLookupConfig(int channels, int bitRate) {
  for (int i = 0; i < 43; ++i)
    if (kConfig[i].channels == channels && kConfig[i].minBitRate <= bitRate && bitRate <= kConfig[i].maxBitRate)
      return i;
  return -1;
}

namespace {
// Greatest common divisor of two positive rates (Euclid).
int Mp3EncGcd(int a, int b) {
  while (b != 0) {
    const int t = a % b;
    a = b;
    b = t;
  }
  return a;
}
}  // namespace

// Returns 0 when the mode is neither 0 nor 1 or no listed rate lies in the range; Mp3EncOpen turns
// that into an error.
int Mp3EncChooseRate(const Mp3EncConfigRow& row, int inputRate, int rateMode) {
  int lo, hi;
  if (rateMode == 0) {
    lo = row.wideRateMin;
    hi = row.wideRateMax;
  } else if (rateMode == 1) {
    if (row.narrowRateMin == row.narrowRateMax) return row.narrowRateMin;
    lo = row.narrowRateMin;
    hi = row.narrowRateMax;
  } else {
    return 0;
  }
  int best = 0, best_gcd = 0;
  for (int r : Mp3EncRates) {
    if (r < lo || r > hi) continue;
    int g = Mp3EncGcd(inputRate, r);
    // The largest common divisor gives the simplest conversion ratio. For 96000 Hz input and a
    // range of 32000 to 48000, the divisors are 32000, 300 and 48000, so 48000 wins. An input rate
    // that is itself listed and in range wins with itself.
    if (g > best_gcd) {
      best_gcd = g;
      best = r;
    }
  }
  return best;
}

Mp3EncVersion Mp3EncGetVersion() {
  Mp3EncVersion v;
  std::memset(&v, 0, sizeof v);
  std::strcpy(v.date, "2005-09-14");
  std::strcpy(v.version, "04.00.03");
  return v;
}

void Mp3EncSetCoreOverride(int core) { g_core_override = core; }
void Mp3EncSetThreads(int threads) { g_threads = threads; }
void Mp3EncSetCrc(Mp3EncHandle* h, int crc) {
  if (h) h->coreConfig.crc = crc ? 1 : 0;
}
// Returns 1 and changes nothing on a bad argument. An average bit rate other than zero also
// switches long lookahead on, and Mp3EncSetLongLookahead then refuses to switch it off.
int Mp3EncSetVbr(Mp3EncHandle* h, int quality, int averageBitRate) {
  if (!h || quality < 0 || quality > 100 || averageBitRate < 0) return 1;
  Mp3CoreConfig& c = h->coreConfig;
  c.vbr = 1;
  c.vbr_quality = quality;
  c.average_bit_rate = averageBitRate;
  c.long_lookahead = averageBitRate ? 1 : c.long_lookahead;
  return 0;
}

int Mp3EncSetFullModel(Mp3EncHandle* h, int on) {
  if (!h || h->self != h || h->core) return 1;
  h->coreConfig.full_model = on ? 1 : 0;
  return 0;
}

int Mp3EncSetLongLookahead(Mp3EncHandle* h, int on) {
  if (!h || h->self != h || h->core) return 1;
  if (!on && h->coreConfig.average_bit_rate) return 1;
  h->coreConfig.long_lookahead = on ? 1 : 0;
  return 0;
}

// On success the handle owns the record at once; on a return of 1 it remains the caller's.
int Mp3EncSetPass(Mp3EncHandle* h, int pass, Mp3EncStatistics* statistics) {
  if (!h || h->self != h || h->core || pass < 0 || pass > 2) return 1;
  auto* s = reinterpret_cast<BitRateStatistics*>(statistics);
  // Passing the same record again must not free it, hence the comparison before the old one is
  // dropped.
  if (h->ownedStatistics && h->ownedStatistics != s) bitrate_statistics_free(h->ownedStatistics);
  h->ownedStatistics = s;
  h->coreConfig.pass = pass;
  h->coreConfig.pass_statistics = s;
  return 0;
}

// Yields the first-pass record once and makes the caller its owner, to be released with
// Mp3EncFreeStatistics. It must be called before close, which frees a record nobody took.
Mp3EncStatistics* Mp3EncTakeStatistics(Mp3EncHandle* h) {
  if (!h || h->self != h || !h->core || h->coreConfig.pass != 1) return nullptr;
  BitRateStatistics* s = h->ownedStatistics;
  h->ownedStatistics = nullptr;
  return reinterpret_cast<Mp3EncStatistics*>(s);
}

void Mp3EncFreeStatistics(Mp3EncStatistics* statistics) {
  bitrate_statistics_free(reinterpret_cast<BitRateStatistics*>(statistics));
}

namespace {
void release(Mp3EncHandle* h) {
  if (h->surround) Mp3SurroundDestroy(&h->surround);
  // The core is freed through the table that created it, as the SSE2 and x87 builds each have
  // their own.
  if (h->core && h->entries) h->entries->free(h->core);
  h->core = nullptr;
  bitrate_statistics_free(h->ownedStatistics);
  h->ownedStatistics = nullptr;
  Mp3EncAlignedRelease(h->resamplerParams);
  h->resamplerParams = nullptr;
  Mp3InputStageDestroy(&h->inputStage);
  h->self = nullptr;
  Mp3EncAlignedRelease(h);
}
}  // namespace

// Returns 1 for a null handle pointer or failed allocation, 2 for unsupported parameters and 3
// when the input stage or surround coder cannot be created. The caller's pointer stays null unless
// everything succeeds.
int Mp3EncOpen(Mp3EncHandle** handle, int inputRate, int bitRate, int channels, int rateMode) {
  if (!handle) return 1;
  *handle = nullptr;
  if (channels != 1 && channels != 2 && channels != 6) return 2;
  if (inputRate <= 0) return 2;
  int row = Mp3EncLookupConfig(channels, bitRate);
  if (row < 0) return 2;
  auto* h = static_cast<Mp3EncHandle*>(Mp3AlignedCalloc(1, sizeof(Mp3EncHandle)));
  if (!h) return 1;
  h->self = h;
  const Mp3EncConfigRow& r = kConfig[row];
  int outRate = Mp3EncChooseRate(r, inputRate, rateMode);
  if (outRate == 0) {
    release(h);
    return 2;
  }
  // Neither side of the conversion can carry more than half its sample rate. Stereo at 128000
  // bit/s with 44100 Hz in and out gives min(15804, 22050, 22050) = 15804.
  int B = std::min({r.maxBandwidth, outRate / 2, inputRate / 2});
  // In mode 1 the resampler also runs at equal rates, purely as a low-pass, when the bandwidth is
  // below half the output rate.
  bool convert = inputRate != outRate || (rateMode == 1 && outRate / 2 != B);
  if (convert) {
    h->resamplerParams = static_cast<Mp3ResamplerParams*>(Mp3AlignedCalloc(1, sizeof(Mp3ResamplerParams)));
    if (!h->resamplerParams) {
      release(h);
      return 1;
    }
    h->resamplerParams->bandwidth = static_cast<float>(B);
    h->resamplerParams->transition = B * 0.1f;
    h->resamplerParams->attenuation = 75.0f;
  }
  // MPEG-1 rates, from 32000 Hz up, have two 576-sample granules per frame and the lower rates
  // one. A stereo chunk at 44100 Hz is therefore 2 * 576 * 2 = 2304 values.
  const int G = outRate < 32000 ? 1 : 2;
  if (Mp3InputStageCreate(&h->inputStage, h->resamplerParams, inputRate, outRate, channels, channels * 576 * G,
                          &h->inputPos, &h->chunkSize)) {
    release(h);
    return 3;
  }
  if (channels == 6) {
    // The ancillary rate that carries one surround packet per frame: 89 bytes of every
    // 1152-sample frame.
    h->ancillaryRate = static_cast<int>(std::ceil(static_cast<long double>(outRate) * 0.6180555820465088L));
    if (Mp3SurroundAlloc(&h->surround)) {
      release(h);
      return 3;
    }
  }
  install_vector_kernels();
  h->outRate = outRate;
  h->channels = channels;
  Mp3CoreConfig& c = h->coreConfig;
  c = Mp3CoreConfig{};
  c.sample_rate = outRate;
  c.bit_rate = bitRate;
  // Six-channel input reaches the core as a two-channel downmix.
  c.input_channels = c.output_channels = std::min(channels, 2);
  c.bandwidth = static_cast<float>(B);
  c.joint_stereo = 1;
  c.padding_mode = 1;
  c.full_model = 1;
  c.ancillary_bit_rate = channels == 6 ? h->ancillaryRate : 0;
  *handle = h;
  return 0;
}

namespace {
// Fills the handle's entry table with the SSE2 build when the processor has SSE2, else with the
// x87 build, and sets the core up; nonzero when the set-up fails.
int Mp3EncSelectCore(Mp3EncHandle* h) {
  int core = g_core_override.load();
  // An override of 1 selects SSE2 without asking the processor.
  bool sse2 = core == 1 || (core == 0 && mp3_cpu_feature(3));
  h->entries = sse2 ? &sse2::layer3_entries() : &x87::layer3_entries();
  if (sse2) sse2::layer3_set_threads(g_threads.load());
  return h->entries->init(&h->core, &h->coreConfig);
}
}  // namespace

// Returns 2 for a bad handle or failed core and 3 when the surround coder rejects its
// configuration. Settings must be in place beforehand, as the core is built from coreConfig here.
int Mp3EncInit(Mp3EncHandle* h, int* samplesPerCall) {
  if (!h || h->self != h) return 2;
  if (Mp3EncSelectCore(h)) {
    // The handle stays with the caller, who closes it: releasing it here as well would free
    // it twice.
    h->core = nullptr;
    return 2;
  }
  {
    // The core now holds the statistics record: it releases it at its tear-down, except after
    // a first pass, whose record stays with the handle until a caller takes it.
    void* kept = nullptr;
    h->entries->get_statistics(h->core, &kept);
    h->ownedStatistics = h->coreConfig.pass == 1 ? static_cast<BitRateStatistics*>(kept) : nullptr;
  }
  h->entries->get_info(h->core, &h->coreInfo);
  if (samplesPerCall) *samplesPerCall = h->chunkSize;
  h->info.bandwidth = h->coreInfo.bandwidth;
  h->info.nSampleRate = h->outRate;
  // Has to follow get_info, because the surround coder needs the core's delay.
  if (h->surround && !Mp3SurroundConfigure(h->surround, h->outRate, 6, 2, h->coreInfo.delay, 0)) return 3;
  // Sums every stage's delay per channel; Mp3EncEncode uses it to work out how much silence pushes
  // the last real samples out.
  h->info.delay = h->coreInfo.delay + Mp3InputStageDelay(h->inputStage) + Mp3SurroundDelay(h->surround);
  h->info.inputChannels = h->channels == 6 ? 6 : std::min(h->channels, 2);
  h->info.codedChannels = std::min(h->channels, 2);
  h->info.maxOutputBytes = h->coreInfo.max_output_bytes;
  h->fill = 0;
  h->flushState = 0;
  return 0;
}

Mp3EncInfo Mp3EncGetInfo(const Mp3EncHandle* h) {
  Mp3EncInfo i;
  std::memset(&i, 0, sizeof i);
  if (h) i = h->info;
  return i;
}

// Takes at most one chunk per call and leaves in sampleCount the number of values not consumed, so
// the caller advances by the difference. samplesNext receives how many values complete the next
// chunk. Returns 0 on success and 4 on failure. Once flushing has begun, new samples are ignored.
int Mp3EncEncode(Mp3EncHandle* h, float* samples, int* sampleCount, int* samplesNext, int cap, uint8_t* output,
                 int* bytesWritten) {
  if (!h || h->self != h || !h->core || !sampleCount || !bytesWritten || cap < 0 || (cap > 0 && !output)) return 4;
  const int G = h->coreInfo.granules_per_frame;
  const int K = h->coreConfig.input_channels;
  const int N = h->info.inputChannels;
  const int D = h->info.delay;
  // Taken before the loop changes flushState: a flushing call keeps going until it has bytes to
  // return or the core is finished.
  const bool repeat = h->flushState > 0 || (*sampleCount == 0 && h->flushState == 0);
  *bytesWritten = 0;
  for (;;) {
    if (h->flushState < 0) {
      // Drain: at least G granule calls, and more while they produce nothing but the core is
      // not finished, so that a call writing no bytes really means the end of the stream.
      for (int g = 0; g < 100000; ++g) {
        int n = 0;
        int rc = h->entries->encode(h->core, nullptr, 0, output + *bytesWritten, cap - *bytesWritten, &n, nullptr,
                                    nullptr, nullptr);
        if (rc != 0 && rc != kL3FlushDone) return 4;
        *bytesWritten += n;
        if (rc == kL3FlushDone) break;
        if (g + 1 >= G && *bytesWritten > 0) break;
      }
      return 0;
    }
    if (*sampleCount == 0 && h->flushState == 0) {
      std::fill(h->inputPos + h->fill, h->inputPos + h->chunkSize, 0.0f);
      // The zeros just added already cover part of the delay. With N = 2, D = 1500, a chunk of
      // 2304 and fill 1000, they cover 1304 / 2 = 652 frames, leaving (1500 - 652) * 2 = 1696
      // values. One more silent chunk takes that to -608, which starts the drain.
      h->flushState = (D - (h->chunkSize - h->fill) / N) * N;
      // Zero would mean normal feeding, so an exact fit is moved to the drain state.
      if (h->flushState == 0) h->flushState = -1;
      h->fill = 0;
    } else if (h->flushState > 0) {
      std::fill(h->inputPos, h->inputPos + h->chunkSize, 0.0f);
      h->flushState -= h->chunkSize;
      if (h->flushState == 0) h->flushState = -1;
    } else {
      if (*sampleCount < 0 || (*sampleCount > 0 && !samples)) return 4;
      // With a chunk of 2304, fill 304 and 5000 values offered, 2000 are taken and 3000 stay with
      // the caller.
      int n = std::min(*sampleCount, h->chunkSize - h->fill);
      for (int i = 0; i < n; ++i) {
        // Scales the caller's buffer in place from unit range to 16-bit range, so consumed values
        // must not be passed in again.
        samples[i] *= 32768.0f;
        // A value that is not a number (or infinite) would poison the whole granule's
        // analysis: it enters the encoder as silence.
        h->inputPos[h->fill + i] = std::isfinite(samples[i]) ? samples[i] : 0.0f;
      }
      if (h->fill + n < h->chunkSize) {
        h->fill += n;
        *sampleCount = 0;
        // An incomplete chunk produces no output; it waits in the input stage's buffer for the
        // next call.
        if (samplesNext) *samplesNext = h->chunkSize - h->fill;
        return 0;
      }
      h->fill = 0;
      *sampleCount -= n;
      samples += n;
    }
    float* converted = nullptr;
    int produced = 0;
    // Also refreshes inputPos and chunkSize for the next chunk, which is why samplesNext is
    // computed only afterwards.
    if (Mp3InputStageProcess(h->inputStage, h->inputPos, h->chunkSize, &converted, &produced, &h->inputPos,
                             &h->chunkSize))
      return 4;
    h->converted = converted;
    // Room for the largest frame: two granules of 576 samples for two channels.
    float frame[2304];
    int packetBytes = 0;
    if (h->surround) {
      int downmixValues = 0;
      if (!Mp3SurroundEncode(h->surround, converted, produced, h->outRate, 6, 2, 0, h->coreInfo.delay, h->ancillary,
                             &packetBytes, frame, &downmixValues) ||
          downmixValues != G * 576 * K)
        return 4;
      // A packet the frame cannot carry is left out: the downmix still goes out.
      if (packetBytes > h->coreInfo.ancillary_bits_per_frame / 8) packetBytes = 0;
    } else {
      std::memcpy(frame, converted, static_cast<size_t>(G * 576 * K) * 4);
    }
    // The core lowers this count as it takes packet bytes, so the next granule continues where the
    // last one stopped.
    int ancLeft = packetBytes;
    for (int g = 0; g < G; ++g) {
      int n = 0;
      // Each granule gets what is left of the caller's buffer, never the whole of it again.
      int rc = h->entries->encode(h->core, frame + g * 576 * K, 576 * K, output + *bytesWritten, cap - *bytesWritten,
                                  &n, packetBytes ? h->ancillary + (packetBytes - ancLeft) : nullptr,
                                  packetBytes ? &ancLeft : nullptr, nullptr);
      if (rc != 0) return 4;
      *bytesWritten += n;
    }
    // The whole packet must fit within its own frame; leftover bytes count as a failure.
    if (ancLeft > 0) return 4;
    if (samplesNext) *samplesNext = h->chunkSize - h->fill;
    if (*bytesWritten > 0 || !repeat) return 0;
  }
}

// Accepts a handle whether or not Mp3EncInit ran or succeeded, and returns 0 even for a null one.
int Mp3EncClose(Mp3EncHandle* h) {
  if (!h || h->self != h) return 0;
  release(h);
  return 0;
}

}  // namespace vtl::mp3
