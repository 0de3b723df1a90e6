// Nellymoser encoder speed at 22050 Hz mono, beside ffmpeg's Nellymoser encoder on the same
// input. Prints times real time for both and their ratio; never asserts.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nellymoser/nci.h"

using namespace vtl::nelly;

int main(int argc, char** argv) {
  const int rate = 22050;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
  // Only whole 256-sample frames are made: the default 600 s gives 51679.69, cut to 51679, and the
  // printed length is worked out again from that count.
  const size_t frames = static_cast<size_t>(seconds * rate / 256);
  std::vector<int16_t> pcm(frames * 256);
  // The fixed seed makes the input the same on each run; the unsigned arithmetic may wrap.
  uint32_t s = 1;
  for (size_t i = 0; i < pcm.size(); ++i) {
    s = s * 1664525u + 1013904223u;
    // The noise spans -2048..2047, so with the sine the sum stays within about 8048 either way and
    // fits 16 bits.
    pcm[i] = static_cast<int16_t>(6000 * std::sin(0.06 * i) + static_cast<int>((s >> 20) & 0xFFF) - 2048);
  }

  nciHandle enc = nullptr;
  if (nciEncoderCreate(&enc) != NCI_NO_ERROR) return 1;
  uint8_t frame[64];
  // Summing one byte of each frame and printing the total keeps the encoder's output in use.
  unsigned sink = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t f = 0; f < frames; ++f) {
    nciIOBlock io;
    io.pPCMBuffer = &pcm[f * 256];
    io.pBitstreamBuffer = frame;
    io.wBitstreamLength = 64;
    nciEncode(enc, &io);
    sink += frame[7];
  }
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  nciEncoderFree(&enc);
  const double audio = static_cast<double>(frames) * 256 / rate;
  std::printf("input: %.0f s of 22050 Hz mono (%zu frames, checksum %u)\n", audio, frames, sink);
  std::printf("vantrel nellymoser encoder: %.3f s, %.0fx real time\n", ours, audio / ours);

  char path[] = "/tmp/nelly_bench_XXXXXX";
  const int fd = mkstemp(path);
  // Our own figures are already printed, so a missing temporary file only skips the comparison.
  if (fd < 0) return 0;
  const bool written = write(fd, pcm.data(), pcm.size() * 2) == static_cast<ssize_t>(pcm.size() * 2);
  close(fd);
  if (written) {
    const std::string cmd = "ffmpeg -v error -f s16le -ar 22050 -ac 1 -i " + std::string(path) +
                            " -c:a nellymoser -f null - 2>/dev/null";
    // Time the same input once without encoding, to take ffmpeg's start and file reading out.
    const std::string base = "ffmpeg -v error -f s16le -ar 22050 -ac 1 -i " + std::string(path) +
                             " -c:a pcm_s16le -f null - 2>/dev/null";
    // Returns wall time for the whole shell command, or -1 when it exits with an error, as it does
    // without ffmpeg.
    auto timed = [](const std::string& c) {
      const auto a = std::chrono::steady_clock::now();
      const int rc = std::system(c.c_str());
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
      return rc == 0 ? t : -1.0;
    };
    const double overhead = timed(base);
    const double theirs = timed(cmd);
    if (theirs > 0 && overhead >= 0) {
      // 1.5 s less 0.3 s of overhead leaves 1.2 s; a difference of 1 ms or less is too small to
      // use, so the full time stands in.
      const double enc_time = theirs - overhead > 1e-3 ? theirs - overhead : theirs;
      std::printf("ffmpeg nellymoser encoder: %.3f s (%.3f s with start-up), %.0fx real time\n", enc_time, theirs,
                  audio / enc_time);
      // Both sides coded the same audio, so its length cancels out: 1.2 s against our 0.6 s prints
      // 2.00.
      std::printf("ratio (vantrel / ffmpeg speed): %.2f\n", enc_time / ours);
    } else {
      std::printf("ffmpeg nellymoser encoder: not available\n");
    }
  }
  unlink(path);
  return 0;
}
