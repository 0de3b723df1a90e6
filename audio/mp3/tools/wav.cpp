/*
 * Turns RIFF/WAVE bytes into interleaved floats and writes floats back as 16-bit PCM. WavReader
 * walks the input, and wav_problem both words its errors and decides which formats pass. open_wav
 * and parse_wav run that check before any conversion, because wav_to_float divides by the frame
 * size and picks its branch from the format tag without testing either. parse_wav then loops over
 * Read and wav_to_float itself, while open_wav leaves the reading to its caller.
 */
#include "wav.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vtl_tools {

namespace {
uint32_t le32(const unsigned char* p) {
  // The top byte is made unsigned before the shift: as an int, a value of 0x80 or more would run
  // into the sign bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
}  // namespace

// A reader error wins over the format; only kNone leaves the switch and reaches the format checks,
// so an empty result means both passed.
std::string wav_problem(WavReader::Error error, const WavFormat& f) {
  switch (error) {
    case WavReader::Error::kNone: break;
    case WavReader::Error::kOpen: return "cannot open";
    case WavReader::Error::kNotWave: return "not a RIFF/WAVE file";
    case WavReader::Error::kBrokenFmt: return "broken fmt chunk";
    case WavReader::Error::kDataBeforeFmt: return "data before fmt";
    case WavReader::Error::kNoFmt:
    case WavReader::Error::kNoData: return "no data chunk";
  }
  if (f.channels < 1 || f.channels > 8 || f.rate <= 0) return "unsupported channel count or rate";
  if (!(f.format == 1 && f.bits == 16) && !(f.format == 3 && f.bits == 32))
    return "only 16-bit PCM and 32-bit float WAV files are supported";
  return "";
}

std::string open_wav(WavReader& reader, const std::string& path) {
  const WavReader::Error e = reader.Open(path);
  return e == WavReader::Error::kOpen ? "cannot open " + path : wav_problem(e, reader.format());
}

size_t wav_to_float(const WavFormat& f, const unsigned char* bytes, size_t n, float* out) {
  // Dividing first drops a trailing partial frame: 10 bytes of 4-byte stereo frames give 2 frames,
  // hence 4 samples.
  const size_t count = n / static_cast<size_t>(f.frame_bytes()) * static_cast<size_t>(f.channels);
  if (f.format == 1) {
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>(le16(bytes + 2 * i)) / 32768.0f;
  } else {
    for (size_t i = 0; i < count; ++i) {
      uint32_t v = le32(bytes + 4 * i);
      float x;
      std::memcpy(&x, &v, 4);
      // Non-finite or out-of-range samples would only be clipped later; keep them sane.
      out[i] = std::isfinite(x) ? std::fmax(-1.0f, std::fmin(1.0f, x)) : 0.0f;
    }
  }
  return count;
}

std::string parse_wav(const unsigned char* data, size_t n, WavData& out) {
  if (n == 0) return "not a RIFF/WAVE file";
  WavReader reader;
  const std::string problem =
      wav_problem(reader.Open(fmemopen(const_cast<unsigned char*>(data), n, "rb")), reader.format());
  if (!problem.empty()) return problem;
  out.channels = reader.format().channels;
  out.rate = reader.format().rate;
  // Rounded down to whole frames so that a full buffer never splits one: 6-byte frames give 10922
  // * 6 = 65532 bytes.
  std::vector<unsigned char> bytes(65536 / reader.format().frame_bytes() * reader.format().frame_bytes());
  out.samples.clear();
  while (const size_t got = reader.Read(bytes.data(), bytes.size())) {
    const size_t at = out.samples.size();
    out.samples.resize(at + got / reader.format().frame_bytes() * reader.format().channels);
    wav_to_float(reader.format(), bytes.data(), got, out.samples.data() + at);
  }
  return "";
}

std::string write_wav16(const std::string& path, const WavData& in) {
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
  if (!f) return "cannot create " + path;
  uint32_t data = static_cast<uint32_t>(in.samples.size() * 2);
  unsigned char h[44];
  auto p32 = [&](int o, uint32_t v) {
    for (int i = 0; i < 4; ++i) h[o + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  auto p16 = [&](int o, uint16_t v) {
    h[o] = static_cast<unsigned char>(v);
    h[o + 1] = static_cast<unsigned char>(v >> 8);
  };
  std::copy_n("RIFF", 4, h);  // the chunk tags are four bytes, no terminator
  // The RIFF size leaves out the first 8 bytes: 36 more header bytes plus the samples.
  p32(4, 36 + data);
  std::copy_n("WAVEfmt ", 8, h + 8);
  p32(16, 16);
  p16(20, 1);
  p16(22, static_cast<uint16_t>(in.channels));
  p32(24, static_cast<uint32_t>(in.rate));
  p32(28, static_cast<uint32_t>(in.rate * in.channels * 2));
  p16(32, static_cast<uint16_t>(in.channels * 2));
  p16(34, 16);
  std::copy_n("data", 4, h + 36);
  p32(40, data);
  if (std::fwrite(h, 1, 44, f.get()) != 44) return "write failed";
  for (float s : in.samples) {
    float c = s * 32768.0f;
    // 1.0 scales to 32768, one more than 16 bits hold, so it is clipped to 32767; -1.0 fits
    // exactly. Values in between are cut toward zero.
    int v = c > 32767 ? 32767 : (c < -32768 ? -32768 : static_cast<int>(c));
    unsigned char b[2] = {static_cast<unsigned char>(v & 0xff), static_cast<unsigned char>((v >> 8) & 0xff)};
    if (std::fwrite(b, 1, 2, f.get()) != 2) return "write failed";
  }
  return "";
}

}  // namespace vtl_tools
