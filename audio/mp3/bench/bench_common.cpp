/*
 * Times the encoder and prepares what the benchmarks need around it: a pinned core, processor
 * clocks, a WAV image for the peer and the list of bit rates. timed_encode opens a handle, feeds
 * the clip in chunks of the size Mp3EncInit reports, drains the rest through flush_stream and
 * stops the clocks after the close. The thread setting belongs to no handle, so it is set to 1
 * before the open and put back to 0 on both ways out.
 */
#include "bench_common.h"

#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "mp3enc_api.h"

namespace mp3bench {

int pin_to_one_core() {
  // Core 0 is the answer when the affinity mask cannot be read.
  int core = 0;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &allowed)) {
        core = c;
        break;
      }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  sched_setaffinity(0, sizeof one, &one);
  return core;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Counts user and system time of children that have ended and been waited for; a peer still
// running adds nothing.
double children_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

std::vector<uint8_t> wav16(const std::vector<float>& v, int rate, int channels) {
  std::vector<uint8_t> h(44);
  auto p32 = [&](size_t o, uint32_t x) {
    for (size_t i = 0; i < 4; ++i) h[o + i] = static_cast<uint8_t>(x >> (8 * i));
  };
  auto p16 = [&](size_t o, uint32_t x) {
    h[o] = static_cast<uint8_t>(x);
    h[o + 1] = static_cast<uint8_t>(x >> 8);
  };
  // Two bytes per sample. One second of 44100 Hz stereo is 88200 samples, so data is 176400 and
  // the RIFF size 176436: the 44 header bytes less the 8 of the tag and the size itself.
  const uint32_t data = static_cast<uint32_t>(v.size() * 2);
  std::memcpy(h.data(), "RIFF", 4);
  p32(4, 36 + data);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  p32(16, 16);
  p16(20, 1);
  p16(22, static_cast<uint32_t>(channels));
  p32(24, static_cast<uint32_t>(rate));
  p32(28, static_cast<uint32_t>(rate * 2 * channels));
  p16(32, static_cast<uint32_t>(2 * channels));
  p16(34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  p32(40, data);
  h.reserve(h.size() + v.size() * 2);
  for (float s : v) {
    // 1.0 becomes 32767 and -1.0 becomes -32767; the clamp keeps louder samples from wrapping
    // round.
    const int q = std::max(-32768, std::min(32767, static_cast<int>(std::lround(s * 32767.0))));
    h.push_back(static_cast<uint8_t>(q & 0xff));
    h.push_back(static_cast<uint8_t>((q >> 8) & 0xff));
  }
  return h;
}

double timed_encode(const std::vector<float>& pcm, int rate, int channels, int bit_rate, std::vector<uint8_t>* mp3,
                    double* cpu, int* out_rate) {
  std::vector<float> work = pcm;
  std::vector<uint8_t> buf(65536);
  mp3->clear();
  // Seconds times bytes per second, plus slack: 10 s of 44100 Hz stereo at 128000 bit/s reserves
  // 160000 + 65536 bytes, before the clocks start.
  mp3->reserve(static_cast<size_t>(static_cast<double>(pcm.size()) / channels / rate * bit_rate / 8) + 65536);
  vtl::mp3::Mp3EncSetThreads(1);
  const double c0 = process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  vtl::mp3::Mp3EncHandle* h = nullptr;
  int per = 0;
  if (vtl::mp3::Mp3EncOpen(&h, rate, bit_rate, channels, 0) || vtl::mp3::Mp3EncInit(h, &per)) {
    vtl::mp3::Mp3EncClose(h);
    vtl::mp3::Mp3EncSetThreads(0);
    return -1;
  }
  if (out_rate) *out_rate = vtl::mp3::Mp3EncGetInfo(h).nSampleRate;
  // At least 1, so that a reported size of 0 cannot stall the loop.
  const size_t call = static_cast<size_t>(std::max(per, 1));
  bool ok = true;
  for (size_t pos = 0; ok && pos < work.size();) {
    const int count = static_cast<int>(std::min(work.size() - pos, call));
    int left = count, next = 0, bytes = 0;
    while (left > 0) {
      const int before = left;
      // left goes in as the samples on offer and comes back as those not yet taken, so count -
      // left is the offset of the next one.
      if (vtl::mp3::Mp3EncEncode(h, work.data() + pos + (count - left), &left, &next, static_cast<int>(buf.size()),
                                 buf.data(), &bytes)) {
        ok = false;
        break;
      }
      mp3->insert(mp3->end(), buf.begin(), buf.begin() + bytes);
      // Neither input taken nor output given: repeating the call would never end.
      if (left == before && bytes == 0) break;
    }
    // Samples left over are offered again at the head of the next chunk.
    pos += static_cast<size_t>(count - left);
    if (left == count) break;
  }
  ok = ok && flush_stream(h, buf, mp3);
  vtl::mp3::Mp3EncClose(h);
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *cpu = process_cpu_seconds() - c0;
  vtl::mp3::Mp3EncSetThreads(0);
  return ok ? t : -1;
}

bool flush_stream(vtl::mp3::Mp3EncHandle* h, std::vector<uint8_t>& buf, std::vector<uint8_t>* mp3) {
  // The bound ends the drain even if the encoder keeps giving bytes.
  for (int i = 0; i < 1000; ++i) {
    int zero = 0, next = 0, bytes = 0;
    if (vtl::mp3::Mp3EncEncode(h, nullptr, &zero, &next, static_cast<int>(buf.size()), buf.data(), &bytes))
      return false;
    if (bytes == 0) break;
    mp3->insert(mp3->end(), buf.begin(), buf.begin() + bytes);
  }
  return true;
}

double bark(double f) { return 13.0 * std::atan(0.00076 * f) + 3.5 * std::atan((f / 7500.0) * (f / 7500.0)); }

std::vector<int> parse_rates(const char* p) {
  std::vector<int> rates;
  while (*p) {
    // atoi stops at the comma. An empty text gives an empty list, and "32,,48" gives 32, 0, 48.
    rates.push_back(std::atoi(p));
    while (*p && *p != ',') ++p;
    if (*p) ++p;
  }
  return rates;
}

}  // namespace mp3bench
