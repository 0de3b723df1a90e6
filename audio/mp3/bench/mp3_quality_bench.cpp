// MP3 quality and speed beside libmp3lame (-q 5, constant rate), in one process on the same
// 16-bit samples, on one core: a music-like stereo mix made with sox at run time (a plucked
// melody, kick and hi-hat, a square bass and a sine pad). Both streams are decoded in process by
// libavcodec and compared with the input per Bark band: the noise-to-signal ratio (NSR) and the
// noise-to-mask ratio (NMR, against a spread masking threshold) of each band, their means, the
// encode times and their ratio (lame / ours, above 1 = we are faster), and the peak memory of
// each encode. Prints figures; asserts nothing.
#include <lame/lame.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "bench_common.h"
#include "mp3enc_api.h"
#include "vtl_bench/measure.h"

namespace {

using mp3bench::bark;
using mp3bench::fft;

constexpr int kRate = 44100;

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// The mix, made by sox in `dir`: interleaved stereo floats at 44100 Hz, peak at -3 dBFS.
std::vector<float> sox_music(const std::string& dir, double seconds) {
  const std::string fmt = " -r 44100 -c 2 -b 16 ";
  char cmd[1024];
  // Melody: sixteen plucked notes of a quarter second, panned left of centre.
  static const char* kMelody[16] = {"E4", "G4", "B4", "E5", "D5",  "B4", "G4", "A4",
                                    "C5", "E5", "A4", "G4", "F#4", "A4", "D5", "B4"};
  std::string notes;
  for (int i = 0; i < 16; ++i) {
    const std::string f = dir + "/m" + std::to_string(i) + ".wav";
    std::snprintf(cmd, sizeof cmd, "sox -R -n%s%s synth 0.25 pluck %s remix 1v0.9 1v0.6", fmt.c_str(), f.c_str(),
                  kMelody[i]);
    if (sh(cmd) != 0) return {};
    notes += " " + f;
  }
  const int bars = static_cast<int>(std::ceil(seconds / 4.0));
  std::snprintf(cmd, sizeof cmd, "sox -R%s %s/melody.wav repeat %d", notes.c_str(), dir.c_str(), bars);
  if (sh(cmd) != 0) return {};
  // Drums: a falling-sine kick and a high-passed noise hi-hat, each a quarter second.
  std::snprintf(cmd, sizeof cmd,
                "sox -R -n%s%s/kick.wav synth 0.25 sine 160:45 fade q 0.002 0.25 0.22 && "
                "sox -R -n%s%s/hat.wav synth 0.25 whitenoise gain -10 highpass 6000 fade q 0.001 0.25 0.2 && "
                "sox -R %s/kick.wav %s/hat.wav %s/drums.wav repeat %d",
                fmt.c_str(), dir.c_str(), fmt.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), bars * 8);
  if (sh(cmd) != 0) return {};
  // Bass: a low-passed square, one note a second.
  std::string bass;
  static const char* kBass[4] = {"E2", "C2", "A1", "B1"};
  for (int i = 0; i < 4; ++i) {
    const std::string f = dir + "/b" + std::to_string(i) + ".wav";
    std::snprintf(cmd, sizeof cmd, "sox -R -n%s%s synth 1 square %s lowpass 400 fade q 0.01 1 0.3", fmt.c_str(),
                  f.c_str(), kBass[i]);
    if (sh(cmd) != 0) return {};
    bass += " " + f;
  }
  std::snprintf(cmd, sizeof cmd, "sox -R%s %s/bass.wav repeat %d", bass.c_str(), dir.c_str(), bars);
  if (sh(cmd) != 0) return {};
  // Pad: a slow chord, a different voice in each channel, with a gentle tremolo.
  std::snprintf(cmd, sizeof cmd, "sox -R -n%s%s/pad.wav synth %g sine 220 sine 329.63 tremolo 0.5 30", fmt.c_str(),
                dir.c_str(), seconds + 1);
  if (sh(cmd) != 0) return {};
  std::snprintf(cmd, sizeof cmd,
                "sox -R -m -v 0.3 %s/melody.wav -v 0.3 %s/drums.wav -v 0.25 %s/bass.wav -v 0.1 %s/pad.wav "
                "-t raw -e floating-point -b 32 -r 44100 -c 2 %s/mix.raw trim 0 %g gain -n -3",
                dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), seconds);
  if (sh(cmd) != 0) return {};
  std::vector<float> v;
  if (FILE* f = std::fopen((dir + "/mix.raw").c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    const long n = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    v.resize(static_cast<size_t>(n) / 4);
    if (std::fread(v.data(), 4, v.size(), f) != v.size()) v.clear();
    std::fclose(f);
  }
  return v;
}

// Ours through the library interface, one thread. The interface scales the caller's samples in
// place, so each call's values are copied into a small buffer first (lame reads its input as it
// is). Returns the processor seconds, or a negative value.
double ours_encode(const std::vector<float>& pcm, int kbps, std::vector<uint8_t>* mp3) {
  mp3->clear();
  mp3->reserve(pcm.size() / 2 / kRate * kbps * 125 + 65536);
  vtl::mp3::Mp3EncSetThreads(1);
  const double c0 = mp3bench::process_cpu_seconds();
  vtl::mp3::Mp3EncHandle* h = nullptr;
  int per = 0;
  if (vtl::mp3::Mp3EncOpen(&h, kRate, kbps * 1000, 2, 0) || vtl::mp3::Mp3EncInit(h, &per)) {
    vtl::mp3::Mp3EncClose(h);
    return -1;
  }
  std::vector<uint8_t> buf(65536);
  std::vector<float> chunk(static_cast<size_t>(per));
  bool ok = true;
  for (size_t pos = 0; ok && pos < pcm.size();) {
    const int count = static_cast<int>(std::min(pcm.size() - pos, chunk.size()));
    std::memcpy(chunk.data(), pcm.data() + pos, static_cast<size_t>(count) * sizeof(float));
    int left = count, next = 0, bytes = 0;
    while (ok && left > 0) {
      if (vtl::mp3::Mp3EncEncode(h, chunk.data() + (count - left), &left, &next, static_cast<int>(buf.size()),
                                 buf.data(), &bytes))
        ok = false;
      mp3->insert(mp3->end(), buf.begin(), buf.begin() + bytes);
    }
    pos += static_cast<size_t>(count);
  }
  ok = ok && mp3bench::flush_stream(h, buf, mp3);
  vtl::mp3::Mp3EncClose(h);
  vtl::mp3::Mp3EncSetThreads(0);
  return ok ? mp3bench::process_cpu_seconds() - c0 : -1;
}

// libmp3lame at -q 5, constant rate, the same output rate and low-pass as ours.
double lame_encode(const std::vector<float>& pcm, int kbps, int out_rate, double lowpass, std::vector<uint8_t>* mp3,
                   double* cpu) {
  mp3->clear();
  const double c0 = mp3bench::process_cpu_seconds();
  const auto t0 = vtl::bench::Clock::now();
  lame_global_flags* g = lame_init();
  lame_set_num_channels(g, 2);
  lame_set_in_samplerate(g, kRate);
  lame_set_out_samplerate(g, out_rate);
  lame_set_brate(g, kbps);
  lame_set_VBR(g, vbr_off);
  lame_set_quality(g, 5);
  lame_set_lowpassfreq(g, static_cast<int>(lowpass));
  lame_set_bWriteVbrTag(g, 0);
  if (lame_init_params(g) < 0) {
    lame_close(g);
    return -1;
  }
  const int chunk = 4608;
  std::vector<unsigned char> buf(static_cast<size_t>(1.25 * chunk + 7200));
  mp3->reserve(pcm.size() / 2 / kRate * kbps * 125 + 65536);
  for (size_t pos = 0; pos < pcm.size(); pos += 2 * chunk) {
    const int frames = static_cast<int>(std::min<size_t>(chunk, (pcm.size() - pos) / 2));
    const int n = lame_encode_buffer_interleaved_ieee_float(g, pcm.data() + pos, frames, buf.data(),
                                                            static_cast<int>(buf.size()));
    if (n < 0) {
      lame_close(g);
      return -1;
    }
    mp3->insert(mp3->end(), buf.begin(), buf.begin() + n);
  }
  const int n = lame_encode_flush(g, buf.data(), static_cast<int>(buf.size()));
  if (n > 0) mp3->insert(mp3->end(), buf.begin(), buf.begin() + n);
  lame_close(g);
  *cpu = mp3bench::process_cpu_seconds() - c0;
  return vtl::bench::seconds_since(t0);
}

// Decodes a whole stream with libavcodec into interleaved stereo floats.
bool decode(const std::vector<uint8_t>& mp3, std::vector<float>* out) {
  out->clear();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_MP3);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  bool ok = parser && ctx && pkt && frame && avcodec_open2(ctx, codec, nullptr) == 0;
  auto drain = [&]() {
    while (ok && avcodec_receive_frame(ctx, frame) == 0) {
      if (frame->ch_layout.nb_channels != 2 || frame->format != AV_SAMPLE_FMT_FLTP) {
        ok = false;
        break;
      }
      const float* l = reinterpret_cast<const float*>(frame->data[0]);
      const float* r = reinterpret_cast<const float*>(frame->data[1]);
      for (int i = 0; i < frame->nb_samples; ++i) {
        out->push_back(l[i]);
        out->push_back(r[i]);
      }
    }
  };
  const uint8_t* p = mp3.data();
  size_t left = mp3.size();
  while (ok && left > 0) {
    const int used = av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, p, static_cast<int>(left), AV_NOPTS_VALUE,
                                      AV_NOPTS_VALUE, 0);
    if (used < 0) ok = false;
    p += used;
    left -= static_cast<size_t>(used);
    if (ok && pkt->size > 0) {
      if (avcodec_send_packet(ctx, pkt) != 0) ok = false;
      drain();
    }
  }
  if (ok) {
    av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (pkt->size > 0 && avcodec_send_packet(ctx, pkt) == 0) drain();
    avcodec_send_packet(ctx, nullptr);
    drain();
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  av_parser_close(parser);
  return ok && !out->empty();
}

// The lag (0..max_lag frames) at which y best matches x, by correlation over a few seconds.
int best_lag(const std::vector<float>& x, const std::vector<float>& y, int max_lag) {
  const size_t start = static_cast<size_t>(kRate), n = 3 * static_cast<size_t>(kRate);
  int best = 0;
  double top = -1e300;
  for (int lag = 0; lag <= max_lag; ++lag) {
    double s = 0;
    for (size_t i = start; i < start + n && 2 * (i + lag) + 1 < y.size() && 2 * i + 1 < x.size(); ++i)
      s += static_cast<double>(x[2 * i]) * y[2 * (i + lag)] + static_cast<double>(x[2 * i + 1]) * y[2 * (i + lag) + 1];
    if (s > top) {
      top = s;
      best = lag;
    }
  }
  return best;
}

constexpr int kBands = 25;

struct Quality {
  double nsr = 0, nmr = 0;                    // means over the bands that hold signal, dB
  double band_nsr[kBands], band_nmr[kBands];  // NaN where a band holds no signal
};

// Per window of 2048 frames and channel: signal and noise power per Bark band below the
// bandwidth; the masking threshold of a window spreads each band's signal over its neighbours
// (a two-slope spreading function, 25 dB a Bark down, 10 up) and lies 10 dB below. Noise and
// mask are summed over the whole signal per band before the ratios are taken.
Quality measure(const std::vector<float>& x, const std::vector<float>& y, int lag, double bandwidth) {
  constexpr int N = 2048;
  const size_t frames = std::min(x.size() / 2, y.size() / 2 - static_cast<size_t>(lag));
  std::vector<double> sig(kBands, 0.0), noise(kBands, 0.0), mask(kBands, 0.0);
  std::vector<std::complex<double>> a(N), b(N);
  for (size_t start = 0; start + N <= frames; start += N / 2)
    for (int c = 0; c < 2; ++c) {
      for (int k = 0; k < N; ++k) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * k / N);
        a[k] = w * x[2 * (start + k) + c];
        b[k] = w * y[2 * (start + k + lag) + c];
      }
      fft(a);
      fft(b);
      double s[kBands] = {}, e[kBands] = {};
      for (int k = 1; k < N / 2; ++k) {
        const double f = static_cast<double>(k) * kRate / N;
        if (f > bandwidth) break;
        const int z = std::min(kBands - 1, static_cast<int>(bark(f)));
        s[z] += std::norm(a[k]);
        e[z] += std::norm(a[k] - b[k]);
      }
      for (int z = 0; z < kBands; ++z) {
        sig[z] += s[z];
        noise[z] += e[z];
        double m = 0;
        for (int j = 0; j < kBands; ++j) {
          const double dz = z - j;
          const double db = dz >= 0 ? -25.0 * dz : 10.0 * dz;
          m += s[j] * std::pow(10.0, db / 10.0);
        }
        mask[z] += m * 0.1;
      }
    }
  Quality q;
  int bands = 0;
  for (int z = 0; z < kBands; ++z) {
    q.band_nsr[z] = q.band_nmr[z] = std::nan("");
    if (sig[z] <= 0) continue;
    q.band_nsr[z] = 10 * std::log10((noise[z] + 1e-30) / sig[z]);
    q.band_nmr[z] = 10 * std::log10((noise[z] + 1e-30) / mask[z]);
    q.nsr += q.band_nsr[z];
    q.nmr += q.band_nmr[z];
    ++bands;
  }
  if (bands) {
    q.nsr /= bands;
    q.nmr /= bands;
  }
  return q;
}

}  // namespace

// Usage: mp3_quality_bench [seconds] [--bands]; --bands adds each Bark band's figures.
int main(int argc, char** argv) {
  double seconds = 30.0;
  bool per_band = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--bands") == 0)
      per_band = true;
    else
      seconds = std::atof(argv[i]);
  }
  char folder[] = "/tmp/mp3_quality_bench_XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string dir = folder;
  std::vector<float> pcm = sox_music(dir, seconds);
  sh("rm -rf " + dir);
  if (pcm.size() < size_t{4} * kRate * 2) {
    std::printf("mp3_quality_bench: sox could not make the music\n");
    return 1;
  }
  // Both encoders get the same 16-bit samples.
  for (float& s : pcm) s = static_cast<float>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0) / 32768.0);
  const int core = vtl::bench::pin_to_one_core();
  const size_t frames = pcm.size() / 2;
  std::printf(
      "%.0f s of a sox mix (plucked melody, kick and hi-hat, square bass, sine pad), 44100 Hz stereo, "
      "one core (%d)\n",
      static_cast<double>(frames) / kRate, core);
  std::printf("%6s | %7s %7s %6s | %8s %8s %6s | %8s %8s %6s | %8s %8s\n", "kbit/s", "ours s", "lame s", "speed",
              "NSR ours", "NSR lame", "diff", "NMR ours", "NMR lame", "diff", "MiB ours", "MiB lame");
  for (int kbps : {128, 192}) {
    std::vector<uint8_t> ours, theirs;
    double t_ours = 1e30, t_lame = 1e30, mib_ours = 0, mib_lame = 0;
    int out_rate = kRate;
    double bandwidth = 0;
    {
      vtl::mp3::Mp3EncHandle* h = nullptr;
      int per = 0;
      if (vtl::mp3::Mp3EncOpen(&h, kRate, kbps * 1000, 2, 0) || vtl::mp3::Mp3EncInit(h, &per)) return 1;
      bandwidth = vtl::mp3::Mp3EncGetInfo(h).bandwidth;
      out_rate = vtl::mp3::Mp3EncGetInfo(h).nSampleRate;
      vtl::mp3::Mp3EncClose(h);
    }
    // In turn on the same core, best of three each.
    for (int round = 0; round < 3; ++round) {
      double cpu = 0;
      vtl::bench::reset_peak_memory();
      double base = vtl::bench::resident_mib();
      const double t = ours_encode(pcm, kbps, &ours);
      if (t < 0) return 1;
      t_ours = std::min(t_ours, t);
      mib_ours = std::max(mib_ours, vtl::bench::peak_mib() - base);
      vtl::bench::reset_peak_memory();
      base = vtl::bench::resident_mib();
      const double tl = lame_encode(pcm, kbps, out_rate, bandwidth, &theirs, &cpu);
      if (tl < 0) return 1;
      t_lame = std::min(t_lame, cpu);
      mib_lame = std::max(mib_lame, vtl::bench::peak_mib() - base);
    }
    std::vector<float> d_ours, d_lame;
    if (!decode(ours, &d_ours) || !decode(theirs, &d_lame)) {
      std::printf("libavcodec could not decode a stream\n");
      return 1;
    }
    const Quality qo = measure(pcm, d_ours, best_lag(pcm, d_ours, 4000), bandwidth);
    const Quality ql = measure(pcm, d_lame, best_lag(pcm, d_lame, 4000), bandwidth);
    std::printf("%6d | %7.3f %7.3f %5.2fx | %7.2fdB %7.2fdB %+5.2f | %7.2fdB %7.2fdB %+5.2f | %8.1f %8.1f\n", kbps,
                t_ours, t_lame, t_lame / t_ours, qo.nsr, ql.nsr, qo.nsr - ql.nsr, qo.nmr, ql.nmr, qo.nmr - ql.nmr,
                mib_ours, mib_lame);
    if (per_band) {
      std::printf("       Bark band: NSR ours / lame / diff, NMR ours / lame (dB)\n");
      for (int z = 0; z < kBands; ++z)
        if (!std::isnan(qo.band_nsr[z]))
          std::printf("       %2d  %7.2f %7.2f %+6.2f   %7.2f %7.2f\n", z, qo.band_nsr[z], ql.band_nsr[z],
                      qo.band_nsr[z] - ql.band_nsr[z], qo.band_nmr[z], ql.band_nmr[z]);
    }
  }
  std::printf(
      "(speed: lame's processor time over ours, above 1 = we are faster; diff: ours - lame, "
      "below 0 = less noise than lame; MiB: peak resident growth during the encode, output included)\n");
  return 0;
}
