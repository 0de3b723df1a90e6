// vtl-mp3enc IN.wav OUT.mp3 [-b bitrate] [--crc] [--core x87|sse2] [--threads 1|2]
//            [--vbr-quality 0..100] [--abr bitrate] [--long-lookahead] [--two-pass]
// Encodes a 16-bit PCM or float WAV file (one or two channels) into an MP3 elementary stream.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mp3enc_api.h"
#include "wav.h"

namespace {
void usage() {
  std::fprintf(stderr,
               "usage: vtl-mp3enc IN.wav OUT.mp3 [-b bitrate] [--crc] [--core x87|sse2] [--threads 1|2]\n"
               "       [--vbr-quality 0..100] [--abr bitrate] [--long-lookahead] [--two-pass]\n");
}
struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};

// The bit rates (kbit/s) a constant-rate frame header can carry at a sample rate: MPEG-1 from
// 32 kHz up, MPEG-2 and 2.5 below. Any other rate has no bit-rate index of its own.
std::vector<int> table_bitrates(int sample_rate) {
  if (sample_rate >= 32000) return {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  return {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
}

// Sample frames read and encoded per block.
constexpr size_t kBlockFrames = 16384;

struct Settings {
  int rate, channels, bitrate, crc, vbr, quality, abr, long_lookahead, pass;
};

// Encodes the input once, reading it in blocks; sink null discards the stream. A first pass
// leaves its statistics in *stats, a second pass takes them over.
int encode_pass(vtl_tools::WavReader& wav, const Settings& s, FILE* sink, vtl::mp3::Mp3EncStatistics** stats) {
  vtl::mp3::Mp3EncHandle* h = nullptr;
  int rc = vtl::mp3::Mp3EncOpen(&h, s.rate, s.bitrate, s.channels, 0);
  if (rc != 0) {
    std::fprintf(stderr, "vtl-mp3enc: cannot open the encoder for %d Hz, %d channel(s), %d bit/s (error %d)\n", s.rate,
                 s.channels, s.bitrate, rc);
    vtl::mp3::Mp3EncClose(h);
    return 1;
  }
  vtl::mp3::Mp3EncSetCrc(h, s.crc);
  if (s.vbr) vtl::mp3::Mp3EncSetVbr(h, s.quality, s.abr);
  if (s.long_lookahead) vtl::mp3::Mp3EncSetLongLookahead(h, 1);
  if (s.pass) {
    vtl::mp3::Mp3EncSetPass(h, s.pass, s.pass == 2 ? *stats : nullptr);
    if (s.pass == 2) *stats = nullptr;  // the second pass's handle owns them now
  }
  int per_call = 0;
  if ((rc = vtl::mp3::Mp3EncInit(h, &per_call)) != 0) {
    std::fprintf(stderr, "vtl-mp3enc: encoder set-up failed (error %d)\n", rc);
    vtl::mp3::Mp3EncClose(h);
    return 1;
  }
  std::vector<uint8_t> buf(65536);
  bool ok = true;
  auto write = [&](int n) {
    if (sink && n > 0 && std::fwrite(buf.data(), 1, static_cast<size_t>(n), sink) != static_cast<size_t>(n)) ok = false;
  };
  // One block of input at a time: memory stays flat however long the file.
  const size_t frame_bytes = static_cast<size_t>(wav.format().frame_bytes());
  std::vector<unsigned char> raw(kBlockFrames * frame_bytes);
  std::vector<float> samples(kBlockFrames * static_cast<size_t>(s.channels));
  for (size_t got = raw.size(); got == raw.size() && ok;) {
    got = wav.Read(raw.data(), raw.size());
    const int total = static_cast<int>(vtl_tools::wav_to_float(wav.format(), raw.data(), got, samples.data()));
    for (int pos = 0; pos < total && ok;) {
      int count = std::min(total - pos, 4096);
      int left = count, next = 0, bytes = 0;
      if (vtl::mp3::Mp3EncEncode(h, samples.data() + pos, &left, &next, static_cast<int>(buf.size()), buf.data(),
                                 &bytes)) {
        std::fprintf(stderr, "vtl-mp3enc: encoding failed\n");
        vtl::mp3::Mp3EncClose(h);
        return 1;
      }
      write(bytes);
      pos += count - left;
    }
  }
  if (wav.failed()) {
    std::fprintf(stderr, "vtl-mp3enc: reading the input failed\n");
    vtl::mp3::Mp3EncClose(h);
    return 1;
  }
  for (int guard = 0; ok && guard < 100000; ++guard) {
    int zero = 0, next = 0, bytes = 0;
    if (vtl::mp3::Mp3EncEncode(h, nullptr, &zero, &next, static_cast<int>(buf.size()), buf.data(), &bytes)) {
      std::fprintf(stderr, "vtl-mp3enc: flushing failed\n");
      vtl::mp3::Mp3EncClose(h);
      return 1;
    }
    if (bytes == 0) break;
    write(bytes);
  }
  if (s.pass == 1) *stats = vtl::mp3::Mp3EncTakeStatistics(h);
  vtl::mp3::Mp3EncClose(h);
  if (!ok) {
    std::fprintf(stderr, "vtl-mp3enc: writing the output failed\n");
    return 1;
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  std::string in, out;
  int bitrate = 128000, crc = 0, vbr = 0, quality = 60, abr = 0, long_lookahead = 0;
  bool two_pass = false;
  bool bitrate_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-b" && i + 1 < argc) {
      bitrate = std::atoi(argv[++i]);
      bitrate_given = true;
      if (bitrate > 0 && bitrate < 1000) bitrate *= 1000;  // kbit/s given
    } else if (a == "--vbr-quality" && i + 1 < argc) {
      vbr = 1;
      quality = std::atoi(argv[++i]);
      if (quality < 0 || quality > 100) {
        usage();
        return 2;
      }
    } else if (a == "--abr" && i + 1 < argc) {
      vbr = 1;
      abr = std::atoi(argv[++i]);
      if (abr > 0 && abr < 1000) abr *= 1000;
      if (abr <= 0) {
        usage();
        return 2;
      }
    } else if (a == "--long-lookahead") {
      long_lookahead = 1;
    } else if (a == "--two-pass") {
      two_pass = true;
    } else if (a == "--crc") {
      crc = 1;
    } else if (a == "--core" && i + 1 < argc) {
      std::string c = argv[++i];
      if (c == "x87")
        vtl::mp3::Mp3EncSetCoreOverride(2);
      else if (c == "sse2")
        vtl::mp3::Mp3EncSetCoreOverride(1);
      else {
        usage();
        return 2;
      }
    } else if (a == "--threads" && i + 1 < argc) {
      int t = std::atoi(argv[++i]);
      if (t != 1 && t != 2) {
        usage();
        return 2;
      }
      vtl::mp3::Mp3EncSetThreads(t);
    } else if (in.empty()) {
      in = a;
    } else if (out.empty()) {
      out = a;
    } else {
      usage();
      return 2;
    }
  }
  if (in.empty() || out.empty()) {
    usage();
    return 2;
  }
  if (two_pass && !vbr) {
    // Only variable bit rate shapes its targets from the stream's statistics.
    std::fprintf(stderr, "vtl-mp3enc: --two-pass needs --abr or --vbr-quality\n");
    return 2;
  }
  vtl_tools::WavReader wav;
  std::string err = vtl_tools::open_wav(wav, in);
  if (!err.empty()) {
    std::fprintf(stderr, "vtl-mp3enc: %s: %s\n", in.c_str(), err.c_str());
    return 1;
  }
  const int channels = wav.format().channels, rate = wav.format().rate;
  if (channels != 1 && channels != 2) {
    std::fprintf(stderr, "vtl-mp3enc: %s: only mono and stereo input are supported\n", in.c_str());
    return 1;
  }
  if (bitrate_given) {
    const std::vector<int> rates = table_bitrates(rate);
    bool known = false;
    for (int r : rates) known = known || r * 1000 == bitrate;
    if (!known) {
      std::string list;
      for (int r : rates) list += (list.empty() ? "" : ", ") + std::to_string(r);
      std::fprintf(stderr, "vtl-mp3enc: -b %d bit/s is not an MP3 bit rate at %d Hz; use one of %s (kbit/s)\n", bitrate,
                   rate, list.c_str());
      return 2;
    }
  }
  // Without -b an average rate also picks the output rate and bandwidth.
  if (abr && !bitrate_given) bitrate = abr;
  std::unique_ptr<FILE, FileCloser> f(std::fopen(out.c_str(), "wb"));
  if (!f) {
    std::fprintf(stderr, "vtl-mp3enc: cannot create %s\n", out.c_str());
    return 1;
  }
  // A first pass only gathers the statistics its second pass is shaped by; the second pass
  // reads the input again from the start of its samples.
  vtl::mp3::Mp3EncStatistics* stats = nullptr;
  int status = 0;
  for (int pass = two_pass ? 1 : 0; pass <= (two_pass ? 2 : 0) && status == 0; ++pass) {
    if (pass == 2 && !wav.Rewind()) {
      std::fprintf(stderr, "vtl-mp3enc: %s: --two-pass needs input that can be read twice\n", in.c_str());
      status = 1;
      break;
    }
    Settings s{rate, channels, bitrate, crc, vbr, quality, abr, long_lookahead, pass};
    FILE* sink = pass == 1 ? nullptr : f.get();
    status = encode_pass(wav, s, sink, &stats);
  }
  vtl::mp3::Mp3EncFreeStatistics(stats);
  if (status) return status;
  if (std::fflush(f.get()) != 0) {
    std::fprintf(stderr, "vtl-mp3enc: writing %s failed\n", out.c_str());
    return 1;
  }
  return 0;
}
