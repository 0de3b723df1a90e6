#include "wav.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vtl_tools {

namespace {
uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
struct FileCloser {
  void operator()(FILE* f) const { if (f) std::fclose(f); }
};
}  // namespace

std::string read_wav(const std::string& path, WavData& out) {
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return "cannot open " + path;
  std::vector<unsigned char> all;
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) all.insert(all.end(), buf, buf + n);
  return parse_wav(all.data(), all.size(), out);
}

std::string parse_wav(const unsigned char* data, size_t n, WavData& out) {
  std::vector<unsigned char> all(data, data + n);
  if (all.size() < 12 || std::memcmp(all.data(), "RIFF", 4) || std::memcmp(all.data() + 8, "WAVE", 4))
    return "not a RIFF/WAVE file";
  size_t pos = 12;
  int format = 0, bits = 0;
  bool have_fmt = false;
  while (pos + 8 <= all.size()) {
    uint32_t size = le32(&all[pos + 4]);
    const unsigned char* body = &all[pos + 8];
    size_t avail = all.size() - pos - 8;
    if (!std::memcmp(&all[pos], "fmt ", 4)) {
      if (size < 16 || avail < 16) return "broken fmt chunk";
      format = le16(body);
      out.channels = le16(body + 2);
      out.rate = static_cast<int>(le32(body + 4));
      bits = le16(body + 14);
      if (format == 0xFFFE && size >= 26 && avail >= 26) format = le16(body + 24);
      have_fmt = true;
    } else if (!std::memcmp(&all[pos], "data", 4)) {
      if (!have_fmt) return "data before fmt";
      if (out.channels < 1 || out.channels > 8 || out.rate <= 0) return "unsupported channel count or rate";
      size_t len = size < avail ? size : avail;
      if (format == 1 && bits == 16) {
        out.samples.resize(len / 2);
        for (size_t i = 0; i < out.samples.size(); ++i)
          out.samples[i] = static_cast<int16_t>(le16(body + 2 * i)) / 32768.0f;
      } else if (format == 3 && bits == 32) {
        out.samples.resize(len / 4);
        for (size_t i = 0; i < out.samples.size(); ++i) {
          uint32_t v = le32(body + 4 * i);
          float x;
          std::memcpy(&x, &v, 4);
          // Non-finite or out-of-range samples would only be clipped later; keep them sane.
          out.samples[i] = std::isfinite(x) ? std::fmax(-1.0f, std::fmin(1.0f, x)) : 0.0f;
        }
      } else {
        return "only 16-bit PCM and 32-bit float WAV files are supported";
      }
      out.samples.resize(out.samples.size() / out.channels * out.channels);
      return "";
    }
    if (size > all.size() - pos - 8) break;
    pos += 8 + static_cast<size_t>(size) + (size & 1);
  }
  return "no data chunk";
}

std::string write_wav16(const std::string& path, const WavData& in) {
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
  if (!f) return "cannot create " + path;
  uint32_t data = static_cast<uint32_t>(in.samples.size() * 2);
  unsigned char h[44];
  auto p32 = [&](int o, uint32_t v) { for (int i = 0; i < 4; ++i) h[o + i] = static_cast<unsigned char>(v >> (8 * i)); };
  auto p16 = [&](int o, uint16_t v) { h[o] = static_cast<unsigned char>(v); h[o + 1] = static_cast<unsigned char>(v >> 8); };
  std::memcpy(h, "RIFF", 4);
  p32(4, 36 + data);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  p32(16, 16);
  p16(20, 1);
  p16(22, static_cast<uint16_t>(in.channels));
  p32(24, static_cast<uint32_t>(in.rate));
  p32(28, static_cast<uint32_t>(in.rate * in.channels * 2));
  p16(32, static_cast<uint16_t>(in.channels * 2));
  p16(34, 16);
  std::memcpy(h + 36, "data", 4);
  p32(40, data);
  if (std::fwrite(h, 1, 44, f.get()) != 44) return "write failed";
  for (float s : in.samples) {
    float c = s * 32768.0f;
    int v = c > 32767 ? 32767 : (c < -32768 ? -32768 : static_cast<int>(c));
    unsigned char b[2] = {static_cast<unsigned char>(v & 0xff), static_cast<unsigned char>((v >> 8) & 0xff)};
    if (std::fwrite(b, 1, 2, f.get()) != 2) return "write failed";
  }
  return "";
}

}  // namespace vtl_tools
