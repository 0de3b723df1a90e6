// HE-AAC against AAC-LC at equal bit rates on the music-like clip (stereo): the encoder's
// stream (AacStream, what the AAC encoder filter runs) is put in an FLV file with its
// AudioSpecificConfig and decoded by ffmpeg at the full rate. Printed per rate: the energy of
// each third-octave band above the SBR crossover in the decoded HE-AAC and LC against the
// original, the log-spectral distance over the whole band, and the encoder's speed on one core
// (realtime factor, best of three rounds). Figures, never a test.
//   aac_he_bench [rate, default 44100] [seconds, default 10] [channels, default 2]
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "aac/aac_stream.h"
#include "vtl_bench/audio_clips.h"
#include "vtl_bench/measure.h"

using vtl::aac::AacKind;
using vtl::aac::AacPacket;
using vtl::aac::AacStream;

namespace {

// One encoded clip. packets and first_sample run in parallel, one element per packet, and bytes
// counts packet data alone, so the printed bit rates exclude the FLV wrapping.
struct Encoded {
  std::vector<uint8_t> config;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<int64_t> first_sample;
  size_t bytes = 0;
};

// Feeds the encoder in pieces of up to 1000 frames, so 2500 frames go in as 1000, 1000 and 500,
// and then flushes it with Finish. Packets are appended to what `out` already holds, so callers
// pass a fresh one.
bool Encode(const std::vector<int16_t>& pcm, int rate, int channels, int bit_rate, AacKind kind, Encoded* out) {
  AacStream s;
  if (!s.Open(rate, channels, bit_rate, kind)) return false;
  uint8_t config[5];
  out->config.assign(config, config + AacStream::Config(kind, rate, channels, config));
  auto sink = [&](const AacPacket& p) {
    out->packets.emplace_back(p.data, p.data + p.size);
    out->first_sample.push_back(p.first_sample);
    out->bytes += static_cast<size_t>(p.size);
    return true;
  };
  const int frames = static_cast<int>(pcm.size() / channels);
  for (int at = 0; at < frames; at += 1000)
    if (!s.Encode(pcm.data() + static_cast<size_t>(at) * channels, std::min(1000, frames - at), sink)) return false;
  return s.Finish(sink);
}

// FLV stores its numbers with the high byte first: Put(v, 0x012345, 3) appends 01, 23, 45.
void Put(std::vector<uint8_t>& v, uint32_t x, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// An FLV file of one AAC track: the sequence header carries the AudioSpecificConfig.
void WriteFlv(const std::string& path, const Encoded& e, int rate) {
  // Version 1, the flag for audio only, a header length of 9, and the zero that stands for the
  // size of the tag before the first.
  std::vector<uint8_t> f = {'F', 'L', 'V', 1, 4, 0, 0, 0, 9, 0, 0, 0, 0};
  // Appends one audio tag. Its size covers the two AAC bytes and the body, and the trailing number
  // adds the 11-byte tag header: a 100-byte packet gives 102 and then 113.
  auto tag = [&](uint32_t ms, uint8_t kind, const std::vector<uint8_t>& body) {
    const uint32_t size = static_cast<uint32_t>(body.size() + 2);
    f.push_back(8);
    Put(f, size, 3);
    // The timestamp is split: its low 24 bits come first and its top 8 bits follow in a byte of
    // their own.
    Put(f, ms & 0xFFFFFF, 3);
    f.push_back(static_cast<uint8_t>(ms >> 24));
    Put(f, 0, 3);
    // FLV fixes this byte for AAC whatever the real format is; decoders take the rate and channels
    // from the AudioSpecificConfig.
    f.push_back(0xAF);
    f.push_back(kind);
    f.insert(f.end(), body.begin(), body.end());
    Put(f, size + 11, 4);
  };
  tag(0, 0, e.config);
  // Tag times are whole milliseconds, rounded down: a packet starting at sample 2048 at 44100 Hz
  // gets 46.
  for (size_t i = 0; i < e.packets.size(); ++i)
    tag(static_cast<uint32_t>(e.first_sample[i] * 1000 / rate), 1, e.packets[i]);
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return;
  std::fwrite(f.data(), 1, f.size(), out);
  std::fclose(out);
}

// ffmpeg's decoding as interleaved floats in the channels it decodes (two for mono SBR,
// where parametric stereo may follow), with its profile, rate and channels.
std::vector<float> Decode(const std::string& path, std::string* profile) {
  std::vector<float> pcm;
  // The path goes to the shell unquoted, so it must hold no spaces or special characters; the
  // callers build it from a fixed prefix, the process id and a short name.
  const std::string cmd = "ffmpeg -v error -xerror -i " + path + " -f f32le -";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return pcm;
  float buf[4096];
  size_t n;
  while ((n = std::fread(buf, sizeof(float), 4096, p)) > 0) pcm.insert(pcm.end(), buf, buf + n);
  // A decoding error discards the samples already read, so a stream that breaks off is reported as
  // not decoded instead of being measured in part.
  if (pclose(p) != 0) pcm.clear();
  std::string line;
  FILE* q =
      popen(("ffprobe -v error -show_entries stream=profile,sample_rate,channels -of csv=p=0 " + path).c_str(), "r");
  if (q) {
    char text[128] = {};
    if (std::fgets(text, sizeof text, q)) line = text;
    pclose(q);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  *profile = line;
  // The line reads like "LC,44100,2". Callers take its last character as the channel count, so the
  // order of the fields matters.
  return pcm;
}

// At 44100 Hz a bin is about 21.5 Hz wide, so even the lowest band, around 250 Hz and some 58 Hz
// wide, spans two or three bins.
constexpr size_t kN = 2048;

// Power spectra of Hann-windowed frames of one channel (frames hop half a frame).
std::vector<std::vector<double>> Spectra(const std::vector<double>& x) {
  std::vector<std::vector<double>> out;
  // A tail shorter than a whole frame is dropped: 4096 samples give frames at 0, 1024 and 2048,
  // and fewer than 2048 samples give none.
  for (size_t at = 0; at + kN <= x.size(); at += kN / 2) {
    std::vector<std::complex<double>> a(kN);
    for (size_t i = 0; i < kN; ++i) a[i] = x[at + i] * (0.5 - 0.5 * std::cos(2 * M_PI * i / kN));
    vtl::bench::fft(a);
    std::vector<double> p(kN / 2 + 1);
    for (size_t i = 0; i <= kN / 2; ++i) p[i] = std::norm(a[i]);
    out.push_back(std::move(p));
  }
  return out;
}

// One channel of interleaved samples, as 16-bit units, from `from` on.
std::vector<double> Channel(const std::vector<float>& pcm, int channels, int c, size_t from, size_t count,
                            double scale) {
  // Samples past the end of the decoded data stay zero, so the result has `count` values even when
  // the decoder returned less.
  std::vector<double> x(count, 0.0);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = (from + i) * channels + c;
    if (at < pcm.size()) x[i] = pcm[at] * scale;
  }
  return x;
}

// The decoder's delay: the lag that best matches the decoded first channel to the original.
size_t Delay(const std::vector<double>& orig, const std::vector<float>& dec, int channels) {
  // Correlates a stretch starting a quarter into the clip, at most 65536 samples long, at each lag
  // from 0 to 8191; a longer delay can't be found. The two inputs may differ in scale, since that
  // doesn't move the peak. On a tie the smaller lag stays.
  size_t best = 0;
  double best_c = -1e300;
  const size_t from = orig.size() / 4, len = std::min<size_t>(orig.size() / 4, 65536);
  for (size_t lag = 0; lag < 8192; ++lag) {
    double c = 0;
    for (size_t i = from; i < from + len; ++i) {
      const size_t at = (i + lag) * channels;
      if (at < dec.size()) c += orig[i] * dec[at];
    }
    if (c > best_c) best_c = c, best = lag;
  }
  return best;
}

// When ok is false, band_db is empty and only the profile text may be of use, so check ok before
// indexing.
struct Quality {
  std::vector<double> band_db;  // decoded minus original, by third-octave band
  double lsd = 0;
  bool ok = false;
  std::string profile;
};

// The centres run from 250 Hz (k = -6) over 1000 Hz (k = 0) to 16000 Hz (k = 12). Band edges lie a
// factor of 2^(1/6) either side, so neighbouring bands meet without overlapping.
std::vector<double> BandCentres() {
  std::vector<double> c;
  for (int k = -6; k <= 12; ++k) c.push_back(1000 * std::pow(2.0, k / 3.0));
  return c;
}

// Sends the stream through ffmpeg, finds the decoder's delay on the first channel, and then
// compares the two signals frame by frame. Band energies are summed over all frames and channels
// before the ratio is taken, while the spectral distance is computed per frame and averaged.
Quality Measure(const std::vector<int16_t>& pcm, int rate, int channels, const Encoded& e, const char* name) {
  Quality q;
  const std::string path = "/tmp/vtl_aac_he_bench_" + std::to_string(getpid()) + "_" + name + ".flv";
  WriteFlv(path, e, rate);
  std::vector<float> dec = Decode(path, &q.profile);
  std::remove(path.c_str());
  const int dec_channels = q.profile.empty() ? 0 : q.profile.back() - '0';
  // More decoded channels than encoded ones are accepted, as mono HE-AAC may come back as two;
  // only the first `channels` are compared.
  if (dec.empty() || dec_channels < channels) return q;
  const size_t frames = pcm.size() / channels;
  std::vector<double> o0(frames);
  for (size_t i = 0; i < frames; ++i) o0[i] = pcm[i * channels];
  const size_t delay = Delay(o0, dec, dec_channels);
  const std::vector<double> centres = BandCentres();
  std::vector<double> eo(centres.size()), ed(centres.size());
  double lsd = 0;
  size_t lsd_frames = 0;
  const size_t skip = static_cast<size_t>(rate) / 2;  // the encoder's start
  for (int c = 0; c < channels; ++c) {
    std::vector<double> o(frames - skip);
    for (size_t i = skip; i < frames; ++i) o[i - skip] = pcm[i * channels + c];
    const auto so = Spectra(o);
    // Adding the delay makes frame f of both spectra cover the same moment, and 32768 brings
    // ffmpeg's floats to the original's 16-bit units.
    const auto sd = Spectra(Channel(dec, dec_channels, c, skip + delay, frames - skip, 32768.0));
    for (size_t f = 0; f < so.size() && f < sd.size(); ++f) {
      double sum = 0;
      double ref = 0;
      for (size_t i = 1; i <= kN / 2; ++i) ref += so[f][i];
      // The floor lies 60 dB below the frame's mean bin power, so nearly empty bins don't dominate
      // the distance: a mean of 1e8 gives a floor of 100. The lower limit of 1e-3 keeps the
      // logarithm defined in digital silence.
      const double floor = std::max(ref / (kN / 2.0) * 1e-6, 1e-3);
      for (size_t i = 1; i <= kN / 2; ++i) {
        const double d = 10 * std::log10((so[f][i] + floor) / (sd[f][i] + floor));
        sum += d * d;
        const double hz = static_cast<double>(i) * rate / kN;
        for (size_t b = 0; b < centres.size(); ++b)
          if (hz >= centres[b] / std::pow(2.0, 1 / 6.0) && hz < centres[b] * std::pow(2.0, 1 / 6.0)) {
            eo[b] += so[f][i];
            ed[b] += sd[f][i];
          }
      }
      lsd += std::sqrt(sum / (kN / 2.0));
      ++lsd_frames;
    }
  }
  // Half the original's energy in a band shows as about -3 dB. The small constant makes a band
  // that is empty in both come out as 0 dB.
  for (size_t b = 0; b < centres.size(); ++b) q.band_db.push_back(10 * std::log10((ed[b] + 1e-9) / (eo[b] + 1e-9)));
  q.lsd = lsd / std::max<size_t>(lsd_frames, 1);
  q.ok = true;
  return q;
}

// The decoded channels' level difference (left over right, dB) by third-octave band, for a
// stereo clip encoded with parametric stereo; empty when ffmpeg does not decode two channels.
std::vector<double> LevelDifferences(const std::vector<int16_t>& pcm, int rate, const Encoded& e, const char* name) {
  const std::string path = "/tmp/vtl_aac_he_bench_" + std::to_string(getpid()) + "_" + name + ".flv";
  WriteFlv(path, e, rate);
  std::string profile;
  std::vector<float> dec = Decode(path, &profile);
  std::remove(path.c_str());
  if (dec.empty() || profile.empty() || profile.back() != '2') return {};
  const size_t frames = dec.size() / 2;
  const size_t skip = static_cast<size_t>(rate) / 2;
  if (frames < skip + kN * 4) return {};
  // No delay search is needed here, because both channels come from the same decoding and are
  // compared only with each other.
  const auto sl = Spectra(Channel(dec, 2, 0, skip, frames - skip, 32768.0));
  const auto sr = Spectra(Channel(dec, 2, 1, skip, frames - skip, 32768.0));
  const std::vector<double> centres = BandCentres();
  std::vector<double> el(centres.size()), er(centres.size()), out(centres.size(), NAN);
  for (size_t f = 0; f < sl.size(); ++f)
    for (size_t i = 1; i <= kN / 2; ++i) {
      const double hz = static_cast<double>(i) * rate / kN;
      for (size_t b = 0; b < centres.size(); ++b)
        if (hz >= centres[b] / std::pow(2.0, 1 / 6.0) && hz < centres[b] * std::pow(2.0, 1 / 6.0)) {
          el[b] += sl[f][i];
          er[b] += sr[f][i];
        }
    }
  (void)pcm;
  // Bands that reach half the sampling rate, or hold next to no energy, keep NAN and are left out
  // of the printout. At 32000 Hz the 16 kHz band is such a one, as its upper edge is near 17959
  // Hz.
  for (size_t b = 0; b < centres.size(); ++b)
    if (centres[b] * std::pow(2.0, 1 / 6.0) < rate / 2.0 && el[b] + er[b] > 1e-3)
      out[b] = 10 * std::log10(el[b] / er[b]);
  return out;
}

// Counts seconds of audio per second of processor time, so waiting isn't charged: 10 s of audio
// encoded in 0.05 s gives 200. Opening the encoder and copying its packets are part of the
// measured time.
double RealtimeFactor(const std::vector<int16_t>& pcm, int rate, int channels, int bit_rate, AacKind kind) {
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    Encoded e;
    const double t0 = vtl::bench::process_cpu_seconds();
    Encode(pcm, rate, channels, bit_rate, kind, &e);
    best = std::min(best, vtl::bench::process_cpu_seconds() - t0);
  }
  const size_t frames = pcm.size() / channels;
  return static_cast<double>(frames) / rate / best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 44100;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
  const int core = vtl::bench::pin_to_one_core();
  const int channels = argc > 3 ? std::atoi(argv[3]) : 2;
  std::vector<int16_t> clip = vtl::bench::music_clip(rate, seconds);
  // Mixing down in place works because the write position i never passes the read position 2 * i.
  // The resize below then cuts off the leftover second half; for stereo it changes nothing.
  if (channels == 1)
    for (size_t i = 0; i < clip.size() / 2; ++i) clip[i] = static_cast<int16_t>((clip[2 * i] + clip[2 * i + 1]) / 2);
  clip.resize(clip.size() / 2 * channels);
  std::printf("music clip, %d Hz, %d channels, %.0f s; one core (%d)\n", rate, channels, seconds, core);
  const std::vector<double> centres = BandCentres();
  for (int kbps : {24, 32, 48}) {
    const int bits = kbps * 1000;
    Encoded he, lc;
    if (!Encode(clip, rate, channels, bits, AacKind::kHeAac, &he) ||
        !Encode(clip, rate, channels, bits, AacKind::kLc, &lc)) {
      std::printf("%d kbit/s: the encoder did not open\n", kbps);
      continue;
    }
    // This stream encodes nothing; it is opened with the same settings just to ask for the SBR
    // range.
    AacStream probe;
    probe.Open(rate, channels, bits, AacKind::kHeAac);
    const int crossover = probe.crossover_hz(), top = probe.sbr_stop_hz();
    const Quality qh = Measure(clip, rate, channels, he, "he"), ql = Measure(clip, rate, channels, lc, "lc");
    std::printf("\n%d kbit/s: HE-AAC %.1f kbit/s (%s), LC %.1f kbit/s (%s); crossover %d Hz\n", kbps,
                he.bytes * 8.0 / seconds / 1000, qh.profile.c_str(), lc.bytes * 8.0 / seconds / 1000,
                ql.profile.c_str(), crossover);
    std::printf("  SBR from %d to %d Hz\n", crossover, top);
    if (!qh.ok || !ql.ok) {
      std::printf("  ffmpeg did not decode the %s stream\n", qh.ok ? "LC" : "HE-AAC");
      continue;
    }
    std::printf("  third-octave band   HE-AAC - original   LC - original\n");
    for (size_t b = 0; b < centres.size(); ++b) {
      const double hi = centres[b] * std::pow(2.0, 1 / 6.0);
      // Only bands wholly above the crossover and below half the rate are shown. With a crossover
      // at 5000 Hz, the 5040 Hz band starts near 4490 Hz and is skipped, so the list begins at
      // 6350 Hz.
      if (centres[b] / std::pow(2.0, 1 / 6.0) < crossover || hi > rate / 2.0) continue;
      std::printf("  %8.0f Hz          %+6.1f dB          %+6.1f dB%s\n", centres[b], qh.band_db[b], ql.band_db[b],
                  hi > top ? "   (reaches beyond the SBR range)" : "");
    }
    std::printf("  log-spectral distance: HE-AAC %.2f dB, LC %.2f dB\n", qh.lsd, ql.lsd);
  }
  // Parametric stereo: one source panned by a known level difference; the decoded channels'
  // level difference in each third-octave band of the clip's range against the original's.
  std::printf("\nparametric stereo at 32 kbit/s, a source panned left by 6 dB, then right by 10 dB:\n");
  // The sign follows LevelDifferences, left over right, so a well-kept image prints values near +6
  // and then near -10.
  for (double pan : {6.0, -10.0}) {
    std::vector<int16_t> panned = vtl::bench::panned_clip(rate, 4.0, pan);
    Encoded ps;
    if (!Encode(panned, rate, 2, 32000, AacKind::kHeAacPs, &ps)) {
      std::printf("  the encoder did not open\n");
      break;
    }
    const std::vector<double> ild = LevelDifferences(panned, rate, ps, "ps");
    if (ild.empty()) {
      std::printf("  ffmpeg did not decode the stream as stereo\n");
      continue;
    }
    std::printf("  %+.0f dB: decoded level difference by band (Hz: dB)", pan);
    for (size_t b = 0; b < centres.size(); ++b)
      if (!std::isnan(ild[b])) std::printf("%s %.0f: %+.1f", b % 4 == 0 ? "\n   " : ",", centres[b], ild[b]);
    std::printf("\n");
  }

  const double rt_he = RealtimeFactor(clip, rate, channels, 32000, AacKind::kHeAac);
  const double rt_lc = RealtimeFactor(clip, rate, channels, 32000, AacKind::kLc);
  std::printf("\nencoder speed at 32 kbit/s, best of 3: HE-AAC %.1fx realtime, LC %.1fx realtime\n", rt_he, rt_lc);
  return 0;
}
