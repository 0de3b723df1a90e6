// vtl-mp3enc IN.wav OUT.mp3 [-b bitrate] [--crc] [--core x87|sse2] [--threads 1|2]
//            [--vbr-quality 0..100] [--abr bitrate]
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
  std::fprintf(stderr, "usage: vtl-mp3enc IN.wav OUT.mp3 [-b bitrate] [--crc] [--core x87|sse2] [--threads 1|2]\n"
               "       [--vbr-quality 0..100] [--abr bitrate]\n");
}
struct FileCloser {
  void operator()(FILE* f) const { if (f) std::fclose(f); }
};
}  // namespace

int main(int argc, char** argv) {
  std::string in, out;
  int bitrate = 128000, crc = 0, vbr = 0, quality = 60, abr = 0;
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
      if (quality < 0 || quality > 100) { usage(); return 2; }
    } else if (a == "--abr" && i + 1 < argc) {
      vbr = 1;
      abr = std::atoi(argv[++i]);
      if (abr > 0 && abr < 1000) abr *= 1000;
      if (abr <= 0) { usage(); return 2; }
    } else if (a == "--crc") {
      crc = 1;
    } else if (a == "--core" && i + 1 < argc) {
      std::string c = argv[++i];
      if (c == "x87") mp3::Mp3EncSetCoreOverride(2);
      else if (c == "sse2") mp3::Mp3EncSetCoreOverride(1);
      else { usage(); return 2; }
    } else if (a == "--threads" && i + 1 < argc) {
      int t = std::atoi(argv[++i]);
      if (t != 1 && t != 2) { usage(); return 2; }
      mp3::Mp3EncSetThreads(t);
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
  vtl_tools::WavData wav;
  std::string err = vtl_tools::read_wav(in, wav);
  if (!err.empty()) {
    std::fprintf(stderr, "vtl-mp3enc: %s: %s\n", in.c_str(), err.c_str());
    return 1;
  }
  if (wav.channels != 1 && wav.channels != 2) {
    std::fprintf(stderr, "vtl-mp3enc: %s: only mono and stereo input are supported\n", in.c_str());
    return 1;
  }
  mp3::Mp3EncHandle* h = nullptr;
  // Without -b an average rate also picks the output rate and bandwidth.
  if (abr && !bitrate_given) bitrate = abr;
  int rc = mp3::Mp3EncOpen(&h, wav.rate, bitrate, wav.channels, 0);
  if (rc != 0) {
    std::fprintf(stderr, "vtl-mp3enc: cannot open the encoder for %d Hz, %d channel(s), %d bit/s (error %d)\n", wav.rate,
                 wav.channels, bitrate, rc);
    mp3::Mp3EncClose(h);
    return 1;
  }
  mp3::Mp3EncSetCrc(h, crc);
  if (vbr) mp3::Mp3EncSetVbr(h, quality, abr);
  int per_call = 0;
  if ((rc = mp3::Mp3EncInit(h, &per_call)) != 0) {
    std::fprintf(stderr, "vtl-mp3enc: encoder set-up failed (error %d)\n", rc);
    mp3::Mp3EncClose(h);
    return 1;
  }
  std::unique_ptr<FILE, FileCloser> f(std::fopen(out.c_str(), "wb"));
  if (!f) {
    std::fprintf(stderr, "vtl-mp3enc: cannot create %s\n", out.c_str());
    mp3::Mp3EncClose(h);
    return 1;
  }
  std::vector<uint8_t> buf(65536);
  int pos = 0;
  const int total = static_cast<int>(wav.samples.size());
  bool ok = true;
  auto write = [&](int n) {
    if (n > 0 && std::fwrite(buf.data(), 1, static_cast<size_t>(n), f.get()) != static_cast<size_t>(n)) ok = false;
  };
  while (pos < total && ok) {
    int count = std::min(total - pos, 4096);
    int left = count, next = 0, bytes = 0;
    if (mp3::Mp3EncEncode(h, wav.samples.data() + pos, &left, &next, static_cast<int>(buf.size()), buf.data(), &bytes)) {
      std::fprintf(stderr, "vtl-mp3enc: encoding failed\n");
      ok = false;
      break;
    }
    write(bytes);
    pos += count - left;
  }
  for (int guard = 0; ok && guard < 100000; ++guard) {
    int zero = 0, next = 0, bytes = 0;
    if (mp3::Mp3EncEncode(h, nullptr, &zero, &next, static_cast<int>(buf.size()), buf.data(), &bytes)) {
      std::fprintf(stderr, "vtl-mp3enc: flushing failed\n");
      ok = false;
      break;
    }
    if (bytes == 0) break;
    write(bytes);
  }
  mp3::Mp3EncClose(h);
  if (!ok || std::fflush(f.get()) != 0) {
    std::fprintf(stderr, "vtl-mp3enc: writing %s failed\n", out.c_str());
    return 1;
  }
  return 0;
}
