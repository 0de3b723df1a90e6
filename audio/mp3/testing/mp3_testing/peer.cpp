/*
 * Encodes test signals through the library interface, has ffmpeg and mpg123 decode the streams in
 * child processes, and parses or measures what comes out. Streams and decoded samples pass between
 * the processes as files under one temporary folder, named from the process id and a running
 * number and removed after use. A decode passes when its command exits with 0 and the text
 * captured from it is empty. The stream parser reads headers and side information without the
 * library's help and carries the bit reservoir from frame to frame. The signal measures work on
 * interleaved samples.
 */
#include "mp3_testing/peer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "mp3enc_api.h"

namespace mp3test {

// The static's initialiser makes the folder on the first call; later calls return the same path.
std::string temp_dir() {
  static std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base ? base : "/tmp") + "/vtl_mp3_test_XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable copy that ends
    // in a zero byte.
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    char* d = mkdtemp(buf.data());
    // In this fallback no exit handler has been registered yet, so the shared /tmp itself is not
    // removed at the end.
    if (!d) return std::string("/tmp");
    // The folder is this process's own: it goes when the test program ends. The path is kept
    // apart from the string, which may be destroyed before the handler runs.
    static char made[4096];
    std::snprintf(made, sizeof made, "%s", d);
    // The lambda captures nothing, since `made` is static, and so converts to the plain function
    // pointer that atexit takes. The error_code form reports a failed removal instead of throwing
    // while the program exits.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    return std::string(d);
  }();
  return dir;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose comes first so that the file is closed even after a short write, and so that buffered
  // data that cannot be flushed counts as a failure.
  return std::fclose(f) == 0 && ok;
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> v;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return v;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
  std::fclose(f);
  return v;
}

int run(const std::string& cmd, std::string* out) {
  std::string full = cmd + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  std::string s;
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
  // The pipe is read to its end before this, so the child is not cut off while it still has output
  // to write.
  int st = pclose(p);
  if (out) *out = s;
  // Exit statuses are 0 to 255, so -1 stands apart: the command could not be started or did not
  // end by a normal exit.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool have_tool(const std::string& name) { return run("command -v " + name + " >/dev/null") == 0; }

bool peers_available() { return have_tool("ffmpeg") && have_tool("mpg123"); }

// Runs one whole encode: open, settings, init, input until all is taken, drain, close. A failure
// after the set-up leaves the bytes coded so far in the result, with the reason in `error`.
EncodeResult encode_stream(const std::vector<float>& pcm_in, const EncodeOptions& o) {
  EncodeResult r;
  std::vector<float> pcm = pcm_in;  // the library scales the caller's buffer in place
  vtl::mp3::Mp3EncSetCoreOverride(o.core);
  vtl::mp3::Mp3EncSetThreads(o.threads);
  // The core and thread settings take no handle and so outlast this encode; the destructor puts
  // both back to automatic on every return path.
  struct Reset {
    ~Reset() {
      vtl::mp3::Mp3EncSetCoreOverride(0);
      vtl::mp3::Mp3EncSetThreads(0);
    }
  } reset;
  vtl::mp3::Mp3EncHandle* h = nullptr;
  if (vtl::mp3::Mp3EncOpen(&h, o.rate, o.bitrate, o.channels, 0)) {
    vtl::mp3::Mp3EncClose(h);
    vtl::mp3::Mp3EncFreeStatistics(o.statistics);
    r.error = "open failed";
    return r;
  }
  // The pass first: from then on the handle owns the statistics, whatever fails after.
  vtl::mp3::Mp3EncSetCrc(h, o.crc);
  if (((o.pass || o.statistics) && vtl::mp3::Mp3EncSetPass(h, o.pass, o.statistics)) ||
      (o.vbr && vtl::mp3::Mp3EncSetVbr(h, o.quality, o.average)) ||
      (o.long_lookahead && vtl::mp3::Mp3EncSetLongLookahead(h, 1))) {
    vtl::mp3::Mp3EncClose(h);
    r.error = "settings refused";
    return r;
  }
  int per = 0;
  if (vtl::mp3::Mp3EncInit(h, &per)) {
    vtl::mp3::Mp3EncClose(h);
    r.error = "init failed";
    return r;
  }
  r.info = vtl::mp3::Mp3EncGetInfo(h);
  const int capacity = o.capacity ? o.capacity : r.info.maxOutputBytes;
  // The 256 bytes behind the offered capacity are the guard area; `call` checks after each encode
  // that they still hold the fill value.
  std::vector<uint8_t> buf(static_cast<size_t>(capacity) + 256, 0x5A);
  // One call: its byte count, or -1 on a failure (named in r.error).
  auto call = [&](float* p, int* left) {
    // Starting at -1 makes a call that reports success without setting a byte count fail the range
    // check below.
    int next = 0, bytes = -1;
    if (vtl::mp3::Mp3EncEncode(h, p, left, &next, capacity, buf.data(), &bytes)) {
      r.error = "encode failed";
      return -1;
    }
    for (size_t i = static_cast<size_t>(capacity); i < buf.size(); ++i)
      if (buf[i] != 0x5A) {
        r.error = "wrote past the offered capacity";
        return -1;
      }
    if (bytes < 0 || bytes > capacity) {
      r.error = "bad byte count";
      return -1;
    }
    r.largest_call = std::max(r.largest_call, bytes);
    r.mp3.insert(r.mp3.end(), buf.begin(), buf.begin() + bytes);
    return bytes;
  };
  size_t pos = 0;
  bool ok = true;
  while (ok && pos < pcm.size()) {
    const int count = static_cast<int>(std::min<size_t>(pcm.size() - pos, static_cast<size_t>(o.call_values)));
    // `left` goes in as the number of values offered and comes back as the number not taken, so
    // count - left is the offset of the next value. With 4096 offered and 1792 left, the next call
    // starts at 2304.
    int left = count;
    while (ok && left > 0) {
      const int before = left;
      const int bytes = call(pcm.data() + pos + (count - left), &left);
      if (bytes < 0) ok = false;
      if (left == before && bytes == 0) break;
    }
    pos += static_cast<size_t>(count - left);
  }
  // A count of zero asks the library for what it still holds. It may take several calls, and one
  // that gives no bytes ends the drain; the bound stops a library that would never finish.
  for (int i = 0; ok && i < 100000; ++i) {
    int zero = 0;
    const int bytes = call(nullptr, &zero);
    if (bytes < 0) ok = false;
    if (bytes == 0) break;
  }
  // The handle owns the statistics, so they have to be taken before it is closed.
  if (o.take_statistics) r.statistics = vtl::mp3::Mp3EncTakeStatistics(h);
  vtl::mp3::Mp3EncClose(h);
  r.ok = ok;
  return r;
}

// On failure `mp3` still receives whatever was coded, and `out_rate` keeps its old value when the
// set-up never got as far as the info.
bool encode(const std::vector<float>& pcm, const EncodeOptions& o, std::vector<uint8_t>* mp3, int* out_rate) {
  const EncodeResult r = encode_stream(pcm, o);
  if (out_rate && r.info.nSampleRate) *out_rate = r.info.nSampleRate;
  mp3->insert(mp3->end(), r.mp3.begin(), r.mp3.end());
  return r.ok;
}

namespace {
int counter = 0;
// The process id keeps names apart between test programs when the folder is the shared /tmp.
std::string next_base() { return temp_dir() + "/dec" + std::to_string(getpid()) + "_" + std::to_string(++counter); }

// Reads 16-bit samples from `path` and removes it.
std::vector<int16_t> take_samples(const std::string& path) {
  std::vector<uint8_t> raw = read_file(path);
  std::remove(path.c_str());
  std::vector<int16_t> pcm(raw.size() / 2);
  // Samples are put together low byte first, whatever the host's byte order: FE FF gives 0xFFFE,
  // which is -2. An odd last byte is dropped by the halved size.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
  return pcm;
}

// `cmd_fmt` is a printf format with two %s, the input path and then the output path. `pcm` is
// filled even when the decoder fails, but stays untouched when the input file cannot be written.
bool decode_with(const std::string& cmd_fmt, const std::vector<uint8_t>& mp3, int channels, std::vector<int16_t>* pcm,
                 std::string* log) {
  const std::string base = next_base();
  const std::string in = base + ".mp3", out = base + ".raw";
  if (!write_file(in, mp3)) return false;
  char cmd[1024];
  std::snprintf(cmd, sizeof cmd, cmd_fmt.c_str(), in.c_str(), out.c_str());
  std::string text;
  int rc = run(cmd, &text);
  if (log) *log = text;
  std::remove(in.c_str());
  *pcm = take_samples(out);
  (void)channels;
  return rc == 0 && text.empty();
}

// ffmpeg applies options to the next input named, so these stand directly before the path and are
// repeated for each input. The spaces at both ends are needed because the text is pasted between
// other parts.
const char kFfmpegInput[] = " -f mp3 -err_detect crccheck+bitstream -i ";
}  // namespace

std::vector<Decoded> decode_ffmpeg_each(const std::vector<std::vector<uint8_t>>& mp3s) {
  std::vector<Decoded> out(mp3s.size());
  std::vector<std::string> ins, outs;
  // Inputs and outputs are gathered apart so that all inputs come first on the command line;
  // ffmpeg numbers them in that order, and "-map 2:a" then picks the audio of mp3s[2].
  std::string cmd = "ffmpeg -nostdin -v error -xerror", outputs;
  bool written = true;
  for (size_t i = 0; i < mp3s.size(); ++i) {
    const std::string base = next_base();
    ins.push_back(base + ".mp3");
    outs.push_back(base + ".raw");
    // write_file stands first so that it runs for every stream even after an earlier one failed.
    written = write_file(ins.back(), mp3s[i]) && written;
    cmd += kFfmpegInput + ins.back();
    outputs += " -map " + std::to_string(i) + ":a -f s16le -y " + outs.back();
  }
  std::string text;
  const bool ok = written && !mp3s.empty() && run(cmd + outputs, &text) == 0 && text.empty();
  for (size_t i = 0; i < mp3s.size(); ++i) {
    std::remove(ins[i].c_str());
    out[i].pcm = take_samples(outs[i]);
    out[i].ok = ok;
  }
  if (ok) return out;
  // The one run failed: each stream alone, so that the one at fault is named; when each alone
  // decodes, the run's failure stands for all of them.
  bool each_ok = true;
  // The decode stands left of && so that every stream is tried, and gets its own log, after one
  // has failed. The channel count of 0 has no effect, as decode_with ignores it.
  for (size_t i = 0; i < mp3s.size(); ++i)
    each_ok = (out[i].ok = decode_ffmpeg(mp3s[i], 0, &out[i].pcm, &out[i].log)) && each_ok;
  if (each_ok)
    for (Decoded& d : out) d = {false, d.pcm, "ffmpeg failed on the streams together:\n" + text};
  return out;
}

bool decode_ffmpeg(const std::vector<uint8_t>& mp3, int channels, std::vector<int16_t>* pcm, std::string* log) {
  return decode_with(std::string("ffmpeg -nostdin -v error -xerror") + kFfmpegInput + "%s -f s16le -y %s", mp3,
                     channels, pcm, log);
}

// mpg123 -s writes raw samples to standard output, so the shell redirects them into the file.
bool decode_mpg123(const std::vector<uint8_t>& mp3, int channels, std::vector<int16_t>* pcm, std::string* log) {
  return decode_with("mpg123 -q -s %s > %s", mp3, channels, pcm, log);
}

namespace {
// Bit rates in kbit/s by FrameInfo::version and header index. Index 0 (free format) and 15
// (forbidden) are refused by parse_stream before the look-up.
const int kBitrates[3][16] = {
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1},
};
const int kRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

// Shifts one byte into the CRC, highest bit first, with polynomial 0x8005. From 0xffff a 0 bit
// differs from the top bit and gives 0xfffe ^ 0x8005 = 0x7ffb; a 1 bit gives 0xfffe.
unsigned crc16_step(unsigned reg, unsigned byte) {
  for (int i = 7; i >= 0; --i) {
    bool t = ((reg & 0x8000u) != 0) != (((byte >> i) & 1u) != 0);
    reg = (reg << 1) & 0xffffu;
    if (t) reg ^= 0x8005u;
  }
  return reg;
}

// Reads fields highest bit first: pos 9 is bit 6 of byte 1. It does not check for the end;
// parse_stream first makes sure that the whole frame is there, and the smallest frame, 24 bytes,
// holds the 4 + 2 + 17 bytes of header, CRC and side information.
struct Bits {
  const uint8_t* p;
  size_t pos = 0;
  unsigned get(int n) {
    unsigned v = 0;
    for (int i = 0; i < n; ++i, ++pos) v = (v << 1) | ((p[pos >> 3] >> (7 - (pos & 7))) & 1u);
    return v;
  }
};
}  // namespace

// Stops at the first error and returns the frames parsed before it. A wrong CRC is no error here:
// it only clears the frame's crc_ok.
std::vector<FrameInfo> parse_stream(const std::vector<uint8_t>& s, std::string* error) {
  std::vector<FrameInfo> frames;
  size_t pos = 0;
  long long reservoir = 0;  // main-data bytes of earlier frames not yet used
  error->clear();
  while (pos + 4 <= s.size()) {
    const uint8_t* h = &s[pos];
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) {
      *error = "lost sync at byte " + std::to_string(pos);
      return frames;
    }
    FrameInfo f{};
    int id = (h[1] >> 3) & 3;
    // ID 1 is reserved and becomes -1, which the next test refuses before the version indexes a
    // table.
    f.version = id == 3 ? 0 : (id == 2 ? 1 : (id == 0 ? 2 : -1));
    if (f.version < 0 || ((h[1] >> 1) & 3) != 1) {
      *error = "not Layer III";
      return frames;
    }
    f.protection = !(h[1] & 1);
    f.bitrate_index = h[2] >> 4;
    f.sampling_index = (h[2] >> 2) & 3;
    f.padding = (h[2] >> 1) & 1;
    f.mode = h[3] >> 6;
    if (f.bitrate_index == 0 || f.bitrate_index == 15 || f.sampling_index == 3) {
      *error = "bad header fields";
      return frames;
    }
    f.rate = kRates[f.version][f.sampling_index];
    f.bitrate = kBitrates[f.version][f.bitrate_index] * 1000;
    const int spf = f.version == 0 ? 1152 : 576;
    f.samples = spf;
    // Integer division rounds down as the format requires: 144 * 128000 / 44100 gives 417 bytes,
    // or 418 with padding.
    f.bytes = spf / 8 * f.bitrate / f.rate + f.padding;
    if (pos + static_cast<size_t>(f.bytes) > s.size()) {
      *error = "truncated frame";
      return frames;
    }
    const int channels = f.mode == 3 ? 1 : 2;
    const int side_len = f.version == 0 ? (channels == 1 ? 17 : 32) : (channels == 1 ? 9 : 17);
    Bits b{h + 4 + (f.protection ? 2 : 0)};
    if (f.protection) {
      unsigned reg = 0xffff;
      // The CRC covers the last two header bytes and the side information, but neither the first
      // two header bytes nor the CRC word itself, hence the jump from h[3] to h[6].
      reg = crc16_step(reg, h[2]);
      reg = crc16_step(reg, h[3]);
      for (int i = 0; i < side_len; ++i) reg = crc16_step(reg, h[6 + i]);
      f.crc_ok = reg == ((static_cast<unsigned>(h[4]) << 8) | h[5]);
    } else {
      f.crc_ok = true;
    }
    f.main_data_begin = static_cast<int>(b.get(f.version == 0 ? 9 : 8));
    // Private bits, whose number depends on version and channels; the four scfsi bits per channel
    // follow in MPEG-1 alone.
    b.get(f.version == 0 ? (channels == 1 ? 5 : 3) : (channels == 1 ? 1 : 2));
    if (f.version == 0) b.get(4 * channels);
    const int granules = f.version == 0 ? 2 : 1;
    for (int g = 0; g < granules; ++g)
      for (int c = 0; c < channels; ++c) {
        int p23 = static_cast<int>(b.get(12));
        int big = static_cast<int>(b.get(9));
        // big_values counts pairs, and 288 pairs are the 576 lines of a granule.
        if (big > 288) {
          *error = "big_values above 288";
          return frames;
        }
        f.part2_3_total += p23;
        b.get(8);
        b.get(f.version == 0 ? 4 : 9);
        // Both branches take 22 bits after the flag. An MPEG-1 granule then has 12 + 9 + 8 + 4 + 1
        // + 22 + 3 = 59 bits per channel, and in stereo 9 + 3 + 8 + 4 * 59 = 256 bits fill the 32
        // bytes exactly.
        if (b.get(1)) {
          int bt = static_cast<int>(b.get(2));
          if (bt == 0) {
            *error = "window switching with block type 0";
            return frames;
          }
          b.get(1 + 10 + 9);
        } else {
          b.get(15 + 7);
        }
        b.get(f.version == 0 ? 3 : 2);
      }
    const int slot = f.bytes - 4 - (f.protection ? 2 : 0) - side_len;
    if (f.main_data_begin > reservoir) {
      *error = "main_data_begin " + std::to_string(f.main_data_begin) + " beyond the reservoir in frame " +
               std::to_string(frames.size());
      return frames;
    }
    // The frame's data may fill its own slot and the bytes it reaches back for. With
    // main_data_begin 100 and a slot of 381 that is 481 bytes; 3001 bits used round up to 376
    // bytes, which leaves 105 for the next frame.
    const long long room = static_cast<long long>(f.main_data_begin + slot) * 8;
    if (f.part2_3_total > room) {
      *error = "main data of frame " + std::to_string(frames.size()) + " overruns its space";
      return frames;
    }
    // Bytes after this frame's data up to the end of its slot are what the next frame may use.
    reservoir = f.main_data_begin + slot - (static_cast<long long>(f.part2_3_total) + 7) / 8;
    if (reservoir < 0) reservoir = 0;
    frames.push_back(f);
    pos += static_cast<size_t>(f.bytes);
  }
  if (pos != s.size()) *error = "trailing bytes";
  return frames;
}

// Tries each lag and keeps the one with the highest normalised correlation. When y has no more
// than max_lag samples per channel, the result keeps its starting correlation of -2, which no real
// signal gives.
Match align(const std::vector<float>& x, const std::vector<int16_t>& y, int C, int ch, int max_lag) {
  Match best{0, -2, 0, 0};
  const size_t nx = x.size() / C, ny = y.size() / C;
  if (ny <= static_cast<size_t>(max_lag)) return best;
  // Room for the largest lag is kept back, so y[i + lag] stays in range and all lags are compared
  // over the same stretch of x.
  const size_t n = std::min(nx, ny - static_cast<size_t>(max_lag));
  for (int lag = 0; lag <= max_lag; ++lag) {
    double sxy = 0, sxx = 0, syy = 0;
    for (size_t i = 0; i < n; i += 2) {
      double a = x[i * C + ch], b = y[(i + lag) * C + ch] / 32768.0;
      sxy += a * b;
      sxx += a * a;
      syy += b * b;
    }
    double c = sxy / std::sqrt(sxx * syy + 1e-30);
    if (c > best.corr) {
      best.corr = c;
      best.lag = lag;
    }
  }
  // The search used every second sample; the final figures use all. The difference is not
  // corrected for gain, so a level error lowers the SNR: y at half of x gives gain 0.5 and about 6
  // dB.
  double sxx = 0, sxy = 0, see = 0;
  for (size_t i = 0; i < n; ++i) {
    double a = x[i * C + ch], b = y[(i + best.lag) * C + ch] / 32768.0;
    sxx += a * a;
    sxy += a * b;
    see += (b - a) * (b - a);
  }
  best.gain = sxy / (sxx + 1e-30);
  best.snr_db = 10 * std::log10((sxx + 1e-30) / (see + 1e-30));
  return best;
}

// Positive when channel a is the louder. The tiny starting energies keep the ratio finite, and two
// silent channels give 0 dB.
double energy_ratio_db(const std::vector<int16_t>& y, int C, int a, int b) {
  double ea = 1e-9, eb = 1e-9;
  for (size_t i = 0; i + C <= y.size(); i += C) {
    ea += static_cast<double>(y[i + a]) * y[i + a];
    eb += static_cast<double>(y[i + b]) * y[i + b];
  }
  return 10 * std::log10(ea / eb);
}

// Tries whole bins only, leaving out DC, so the answer is a multiple of rate / n: 10 Hz for 4410
// samples at 44100. Samples past the end count as zero.
double peak_frequency(const std::vector<int16_t>& y, int C, int ch, int start, int n, int rate) {
  double best = -1, f_best = 0;
  for (int k = 1; k < n / 2; ++k) {
    std::complex<double> acc = 0;
    for (int t = 0; t < n; ++t) {
      size_t idx = static_cast<size_t>(start + t) * C + ch;
      if (idx >= y.size()) break;
      acc += static_cast<double>(y[idx]) * std::polar(1.0, -2 * M_PI * k * t / n);
    }
    if (std::abs(acc) > best) {
      best = std::abs(acc);
      f_best = static_cast<double>(k) * rate / n;
    }
  }
  return f_best;
}

// Bits per sample times the first frame's rate, so the frames should share one rate. Frames of 417
// bytes at 44100 Hz give 3336 / 1152 * 44100, about 127706 bit/s.
double mean_bit_rate(const std::vector<FrameInfo>& frames) {
  double bits = 0, samples = 0;
  for (const FrameInfo& f : frames) {
    bits += 8.0 * f.bytes;
    samples += f.samples;
  }
  return samples > 0 ? bits * frames.front().rate / samples : 0;
}

bool ffmpeg_silent(const std::vector<uint8_t>& mp3, std::string* log) {
  static int serial = 0;
  const std::string path = temp_dir() + "/checked" + std::to_string(::getpid()) + "_" + std::to_string(++serial) +
                           ".mp3";
  if (!write_file(path, mp3)) return false;
  std::string text;
  const int rc =
      run("ffmpeg -nostdin -v warning -err_detect crccheck+bitstream -f mp3 -i " + path + " -f null -", &text);
  std::remove(path.c_str());
  // Warnings need not change the exit status, so the printed lines are judged one by one; `log`
  // receives those that count.
  std::istringstream lines(text);
  std::string line, other;
  while (std::getline(lines, line))
    if (line.find("Estimating duration from bitrate") == std::string::npos) other += line + "\n";
  *log = other;
  return rc == 0 && other.empty();
}

bool peers_decode(const std::vector<uint8_t>& mp3, int channels, std::vector<int16_t>* pcm, std::string* log) {
  std::string by_ffmpeg, by_mpg123;
  // Both decoders run before the results are combined, so the log names each one that failed.
  const bool ffmpeg_ok = ffmpeg_silent(mp3, &by_ffmpeg);
  const bool mpg123_ok = decode_mpg123(mp3, channels, pcm, &by_mpg123);
  *log = (ffmpeg_ok ? "" : "ffmpeg: " + by_ffmpeg) + (mpg123_ok ? "" : "mpg123: " + by_mpg123);
  return ffmpeg_ok && mpg123_ok;
}

// Correlates with one complex wave. Over whole periods a sine of amplitude A sums to A * n / 2,
// hence the factor 2 / n. The stride of 2 is fixed to stereo, and the caller keeps start + n
// within y.
double sine_amplitude(const std::vector<int16_t>& y, int ch, double f, int rate, size_t start, size_t n) {
  std::complex<double> acc = 0;
  for (size_t i = 0; i < n; ++i)
    acc += static_cast<double>(y[2 * (start + i) + ch]) * std::polar(1.0, -2 * M_PI * f * i / rate);
  return 2.0 * std::abs(acc) / static_cast<double>(n) / 32768.0;
}

// Compares the common length alone. The small constants keep equal decodes finite: a very high
// figure for sound, but 0 dB for silence.
double agreement_db(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  double se = 0, ss = 1e-9;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    se += (a[i] - b[i]) * static_cast<double>(a[i] - b[i]);
    ss += static_cast<double>(a[i]) * a[i];
  }
  return 10 * std::log10(ss / (se + 1e-9));
}

}  // namespace mp3test
