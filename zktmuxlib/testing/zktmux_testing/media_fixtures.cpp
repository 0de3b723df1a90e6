/*
 * Runs ffmpeg through the shell to encode short test clips, then cuts the raw bytes into the units
 * a multiplexer takes as input. The encode helpers build a command line and pass it to Run, whose
 * exit status tells the caller whether the output file can be used. The splitters work on a whole
 * stream in memory and return copies, so the input buffer may be freed afterwards. They share no
 * state, and a stream with no recognisable unit gives an empty result, not an error.
 */
#include "zktmux_testing/media_fixtures.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fixtures {

int Run(const std::string& command, std::string* out, bool with_stderr) {
  std::string cmd = command + (with_stderr ? " 2>&1" : "");
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  std::string text;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // A command ended by a signal has no exit status and gives -1, as a failed popen does.
  int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveTool(const char* name) { return Run(std::string("command -v ") + name + " >/dev/null") == 0; }

int EncodeTestVideo(const std::string& path, int b_frames) {
  // With b_frames above zero, frames come in decoding order, which then differs from display
  // order.
  return Run("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=2 -c:v libx264 -bf " +
             std::to_string(b_frames) + " -pix_fmt yuv420p -g 25 -bsf:v h264_mp4toannexb -f h264 " + path);
}

int EncodeTestAudio(const std::string& path, bool aac, int channels) {
  return Run(
      "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -ac " + std::to_string(channels) +
      (aac ? " -c:a aac -b:a 96k -f adts " : " -c:a libmp3lame -b:a 96k -write_xing 0 -id3v2_version 0 -f mp3 ") +
      path);
}

std::map<std::string, std::vector<std::string>> KeyValues(const std::string& text) {
  std::map<std::string, std::vector<std::string>> kv;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // Splits at the first '=', so "a=b=c" gives key "a" with value "b=c"; lines without one are
    // skipped.
    if (eq != std::string::npos) kv[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  return kv;
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zktmux-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  // On failure the path stays empty, and the destructor then removes nothing.
  path = mkdtemp(buf.data()) ? buf.data() : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<Mp3Frame> SplitMp3(const std::vector<uint8_t>& s, uint32_t* rate_out, uint32_t* ch_out, uint32_t* spf_out) {
  static const int kBitrates[2][16] = {{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
                                       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}};
  static const int kRates[3] = {44100, 48000, 32000};
  std::vector<Mp3Frame> frames;
  size_t i = 0;
  // The ID3 size holds 7 bits per byte and leaves out the 10-byte header: size bytes 0, 0, 2, 1
  // mean 257, so the scan starts at 267.
  if (s.size() > 10 && s[0] == 'I' && s[1] == 'D' && s[2] == '3')
    i = 10 + ((s[6] & 0x7F) << 21 | (s[7] & 0x7F) << 14 | (s[8] & 0x7F) << 7 | (s[9] & 0x7F));
  while (i + 4 <= s.size()) {
    if (s[i] != 0xFF || (s[i + 1] & 0xE0) != 0xE0) {
      ++i;
      continue;
    }
    int version = (s[i + 1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    int layer = (s[i + 1] >> 1) & 3;    // 1 layer III
    int br = s[i + 2] >> 4, sr = (s[i + 2] >> 2) & 3, pad = (s[i + 2] >> 1) & 1;
    // Reserved or unusable header values mean a false sync, so the search moves on by one byte.
    if (version == 1 || layer != 1 || br == 0 || br == 15 || sr == 3) {
      ++i;
      continue;
    }
    bool mpeg1 = version == 3;
    // MPEG-2 halves the MPEG-1 rate and MPEG-2.5 quarters it: 44100 becomes 22050 or 11025.
    int rate = kRates[sr] >> (mpeg1 ? 0 : (version == 2 ? 1 : 2));
    int spf = mpeg1 ? 1152 : 576;
    // The division must round down before padding is added: 144 * 96 * 1000 / 44100 gives 313
    // bytes, or 314 with the padding bit.
    size_t len = static_cast<size_t>((spf / 8) * kBitrates[mpeg1 ? 0 : 1][br] * 1000 / rate + pad);
    // A frame cut off by the end of the data is dropped.
    if (i + len > s.size()) break;
    if (rate_out) *rate_out = rate;
    if (ch_out) *ch_out = ((s[i + 3] >> 6) == 3) ? 1 : 2;
    if (spf_out) *spf_out = spf;
    frames.push_back({std::vector<uint8_t>(s.begin() + i, s.begin() + i + len)});
    i += len;
  }
  return frames;
}

AacStream SplitAdts(const std::vector<uint8_t>& s) {
  static const uint32_t kRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                      16000, 12000, 11025, 8000,  7350,  0,     0,     0};
  AacStream out;
  size_t i = 0;
  while (i + 7 <= s.size()) {
    // The mask checks the 12 sync bits and the zero layer, ignoring the MPEG version and CRC flag.
    // Unlike SplitMp3, a mismatch ends the split instead of searching on.
    if (s[i] != 0xFF || (s[i + 1] & 0xF6) != 0xF0) break;
    bool no_crc = s[i + 1] & 1;
    int profile = s[i + 2] >> 6;
    int sfi = (s[i + 2] >> 2) & 15;
    int ch = ((s[i + 2] & 1) << 2) | (s[i + 3] >> 6);
    size_t len = ((s[i + 3] & 3) << 11) | (s[i + 4] << 3) | (s[i + 5] >> 5);
    size_t head = no_crc ? 7 : 9;
    // The ADTS length includes the header, so a smaller value is invalid.
    if (len < head || i + len > s.size()) break;
    if (out.asc.empty()) {
      int aot = profile + 1;
      // Packs 5 bits of object type, 4 of rate index and 4 of channels, from the first frame only.
      // AAC-LC (2) at 44100 Hz (index 4) in stereo gives 0x12 0x10.
      out.asc = {static_cast<uint8_t>((aot << 3) | (sfi >> 1)), static_cast<uint8_t>(((sfi & 1) << 7) | (ch << 3))};
      out.sample_rate = kRates[sfi];
      out.channels = ch;
    }
    out.frames.emplace_back(s.begin() + i + head, s.begin() + i + len);
    i += len;
  }
  return out;
}

namespace {

// Reads an unsigned Exp-Golomb code from the RBSP bits after the NAL header.
struct Bits {
  const uint8_t* p;
  size_t n, bit = 0;
  int Get() {
    // Reading past the end yields zeros.
    if (bit >= n * 8) return 0;
    int v = (p[bit / 8] >> (7 - bit % 8)) & 1;
    ++bit;
    return v;
  }
  uint32_t Ue() {
    // Counts leading zeros, then reads as many bits after the 1: 00101 gives binary 101, less one,
    // so 4.
    int zeros = 0;
    while (Get() == 0 && zeros < 31 && bit < n * 8) ++zeros;
    uint32_t v = 1;
    for (int k = 0; k < zeros; ++k) v = (v << 1) | Get();
    return v - 1;
  }
};

}  // namespace

AvcStream SplitAnnexB(const std::vector<uint8_t>& s) {
  std::vector<std::pair<size_t, size_t>> nals;  // start, end
  size_t i = 0, start = SIZE_MAX;
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start != SIZE_MAX) {
        // Trims zeros before the start code, including the extra one of a 4-byte start code.
        size_t end = i;
        while (end > start && s[end - 1] == 0) --end;
        nals.push_back({start, end});
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != SIZE_MAX && start < s.size()) nals.push_back({start, s.size()});

  AvcStream out;
  std::vector<uint8_t> sps, pps;
  AvcAccessUnit au;
  bool au_has_vcl = false;
  auto flush = [&]() {
    // A unit without a slice is discarded, so flushing twice in a row adds nothing.
    if (au_has_vcl) out.units.push_back(au);
    au = AvcAccessUnit{};
    au_has_vcl = false;
  };
  for (auto [a, b] : nals) {
    if (b <= a) continue;
    int type = s[a] & 0x1F;
    if (type == 7) {
      if (sps.empty()) sps.assign(s.begin() + a, s.begin() + b);
      flush();
      continue;
    }
    if (type == 8) {
      if (pps.empty()) pps.assign(s.begin() + a, s.begin() + b);
      continue;
    }
    if (type == 9) {
      flush();
      continue;
    }
    bool vcl = type == 1 || type == 5;
    if (vcl) {
      Bits bits{s.data() + a + 1, b - a - 1};
      uint32_t first_mb = bits.Ue();
      // A slice starting at macroblock 0 opens a new picture; slices with a higher number join the
      // current one.
      if (first_mb == 0 && au_has_vcl) flush();
    } else if (type == 6 && au_has_vcl) {
      flush();
    }
    uint32_t len = static_cast<uint32_t>(b - a);
    // Writes the length high byte first: 0x1234 becomes 00 00 12 34.
    for (int k = 24; k >= 0; k -= 8) au.nals.push_back(static_cast<uint8_t>(len >> k));
    au.nals.insert(au.nals.end(), s.begin() + a, s.begin() + b);
    if (vcl) {
      if (!au_has_vcl) au.first_vcl_type = type;
      au_has_vcl = true;
      if (type == 5) au.key = true;
    }
  }
  // No later NAL closes the last picture, so it is flushed here.
  flush();
  if (!sps.empty() && !pps.empty()) {
    // 0xFF declares 4-byte NAL lengths, matching the units above, and 0xE1 declares one SPS. The
    // config stays empty unless both parameter sets were found.
    out.config = {
        1, sps[1], sps[2], sps[3], 0xFF, 0xE1, static_cast<uint8_t>(sps.size() >> 8), static_cast<uint8_t>(sps.size())};
    out.config.insert(out.config.end(), sps.begin(), sps.end());
    out.config.push_back(1);
    out.config.push_back(static_cast<uint8_t>(pps.size() >> 8));
    out.config.push_back(static_cast<uint8_t>(pps.size()));
    out.config.insert(out.config.end(), pps.begin(), pps.end());
  }
  return out;
}

}  // namespace fixtures
