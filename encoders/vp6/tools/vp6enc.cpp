// vtl-vp6enc: encodes raw I420 (or a generated test sequence) to a ZKT file with VP6 video.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "encoder/test_sequence.h"
#include "zkt_writer.h"

using namespace vtl::vp6;

namespace {

// The tool codes at this rate unless --rate says otherwise (higher than a session's default: it
// is mostly run on short, detailed test sequences).
constexpr int kToolRateKbps = 800;

// Returns 2, the exit status for bad arguments, so that callers can end with return Usage().
int Usage() {
  std::fprintf(stderr,
               "usage: vtl-vp6enc [options] OUT.zkt\n"
               "  --size WxH        picture size (required)\n"
               "  --input FILE      raw I420 frames (default: a generated test sequence)\n"
               "  --frames N        frames to encode (default: all input, or 150 generated)\n"
               "  --rate KBPS       target bit rate in kbit/s, 1..100000 (default %d)\n"
               "  --fps N           frame rate, 0.1..1000 (default 30)\n"
               "  --q N             fixed quantiser index 0..63 instead of rate control\n"
               "  --profile CODE    4: version 8 advanced profile; 5: version 6 simple (default)\n"
               "  --mode N          analysis mode 0 (fastest) .. 2 (default 1)\n"
               "  --key N           frames between key frames, 0 (none)..100000 (default 120)\n"
               "  --huffman         Huffman-coded tokens (simple profile)\n"
               "  --pass N --stats FILE  two-pass coding: pass 1 writes FILE (and FILE.sst), pass 2 reads them\n"
               "  --recon FILE      also write the encoder's reconstruction as raw I420\n",
               kToolRateKbps);
  return 2;
}

// A whole decimal integer within [lo, hi]; anything else is refused with a message.
bool ParseInt(const char* option, const char* text, int lo, int hi, int* out) {
  const char* end = text + std::strlen(text);
  int v = 0;
  const auto r = std::from_chars(text, end, v);
  // The ptr test refuses trailing text: "12x" fails although 12 was parsed. A number too large for
  // int comes back as an error code. On failure *out keeps its old value.
  if (r.ec != std::errc() || r.ptr != end || v < lo || v > hi) {
    std::fprintf(stderr, "vtl-vp6enc: %s wants a whole number from %d to %d, not \"%s\"\n", option, lo, hi, text);
    return false;
  }
  *out = v;
  return true;
}

bool ParseRate(const char* text, double* out) {
  char* end = nullptr;
  // strtod reports overflow only through errno and does not clear it on success, so an old value
  // would refuse a good rate.
  errno = 0;
  const double v = std::strtod(text, &end);
  // An empty text leaves end at text and trailing characters leave *end non-zero. The finite check
  // is needed for "nan", which would pass both range comparisons.
  if (end == text || *end || errno || !std::isfinite(v) || v < 0.1 || v > 1000) {
    std::fprintf(stderr, "vtl-vp6enc: --fps wants a frame rate from 0.1 to 1000, not \"%s\"\n", text);
    return false;
  }
  *out = v;
  return true;
}

struct EncoderDeleter {
  // The address passed is that of the local parameter, as the destroy function takes a pointer to
  // the pointer.
  void operator()(EncoderInstance* e) const { DestroyEncoderInstance(&e); }
};
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

std::string ErrorText(int e) { return e ? std::strerror(e) : "write failed"; }

}  // namespace

// Exit status 2 means bad arguments, 1 a failure and 0 success. Errors inside the coding loop set
// rc and break rather than return, so the files are still closed and checked afterwards.
int main(int argc, char** argv) {
  EncoderSettings s;
  s.ForceKeyFrameEvery = s.KeyFrameFrequency;
  s.TargetBitRate = kToolRateKbps;
  std::string input, output, recon;
  int frames = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the option's value and moves i past it. For an option that is the last argument it
    // gives null, the branch's condition fails, and the leading '-' sends the argument on to
    // Usage().
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    bool ok = true;
    if (a == "--size" && (v = next())) {
      if (std::sscanf(v, "%dx%d", &s.Width, &s.Height) != 2) return Usage();
    } else if (a == "--input" && (v = next())) {
      input = v;
    } else if (a == "--frames" && (v = next())) {
      ok = ParseInt("--frames", v, 1, 100000000, &frames);
    } else if (a == "--rate" && (v = next())) {
      ok = ParseInt("--rate", v, 1, 100000, &s.TargetBitRate);
    } else if (a == "--fps" && (v = next())) {
      ok = ParseRate(v, &s.FrameRate);
    } else if (a == "--q" && (v = next())) {
      s.FixedQ = true;
      ok = ParseInt("--q", v, 0, 63, &s.FixedQIndex);
    } else if (a == "--profile" && (v = next())) {
      ok = ParseInt("--profile", v, 4, 5, &s.ProfileCode);
    } else if (a == "--mode" && (v = next())) {
      ok = ParseInt("--mode", v, 0, 2, &s.Mode);
    } else if (a == "--key" && (v = next())) {
      ok = ParseInt("--key", v, 0, 100000, &s.KeyFrameFrequency);
      // With --key 0 the forced interval becomes INT_MAX, so that 0 means no periodic key frames
      // instead of an interval of zero.
      s.ForceKeyFrameEvery = s.KeyFrameFrequency > 0 ? s.KeyFrameFrequency : INT_MAX;
    } else if (a == "--huffman") {
      s.HuffmanTokens = true;
    } else if (a == "--pass" && (v = next())) {
      ok = ParseInt("--pass", v, 1, 2, &s.PassMode);
    } else if (a == "--stats" && (v = next())) {
      s.FirstPassFile = v;
    } else if (a == "--recon" && (v = next())) {
      recon = v;
    } else if (!a.empty() && a[0] != '-' && output.empty()) {
      output = a;
    } else {
      return Usage();
    }
    if (!ok) return 2;
  }
  if (output.empty() || s.Width <= 0 || s.Height <= 0 || s.Width > 4080 || s.Height > 4080) return Usage();
  if (s.PassMode != 0 && s.FirstPassFile.empty()) {
    std::fprintf(stderr, "vtl-vp6enc: --pass needs --stats FILE\n");
    return 2;
  }
  std::unique_ptr<std::FILE, FileCloser> in;
  if (!input.empty()) {
    struct stat st {};
    // On Linux fopen can open a folder for reading and only the later read fails, so the folder is
    // caught here with a clear message.
    if (stat(input.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "vtl-vp6enc: %s is a folder, not raw I420 frames\n", input.c_str());
      return 1;
    }
    in.reset(std::fopen(input.c_str(), "rb"));
    if (!in) {
      std::fprintf(stderr, "vtl-vp6enc: cannot open %s: %s\n", input.c_str(), std::strerror(errno));
      return 1;
    }
  } else if (frames < 0) {
    // The generator has no end of input to stop the loop, so a count must be set.
    frames = 150;
  }
  int status = 0;
  std::unique_ptr<EncoderInstance, EncoderDeleter> e(CreateEncoderInstance(s, &status));
  if (!e) {
    if (status != 0 && status != -1000)
      std::fprintf(stderr, "vtl-vp6enc: %s (%s)\n", PassFileErrorText(status), s.FirstPassFile.c_str());
    else
      std::fprintf(stderr, "vtl-vp6enc: cannot create the encoder (size or memory)\n");
    return 1;
  }
  tools::ZktWriter w;
  std::string err;
  // Opening truncates an existing file, so it comes after the encoder is created: refused settings
  // leave an earlier output untouched.
  if (!w.Open(output, &err)) {
    std::fprintf(stderr, "vtl-vp6enc: %s\n", err.c_str());
    return 1;
  }
  std::unique_ptr<std::FILE, FileCloser> rf;
  if (!recon.empty()) {
    rf.reset(std::fopen(recon.c_str(), "wb"));
    if (!rf) {
      std::fprintf(stderr, "vtl-vp6enc: cannot create %s: %s\n", recon.c_str(), std::strerror(errno));
      return 1;
    }
  }
  // Chroma planes are half size rounded up, so a 5x3 picture has 3x2 chroma planes and takes 15 +
  // 2 * 6 = 27 bytes.
  const int W = s.Width, H = s.Height, cw = (W + 1) / 2, ch = (H + 1) / 2;
  const size_t frameBytes = static_cast<size_t>(W) * H + 2 * static_cast<size_t>(cw) * ch;
  std::vector<uint8_t> pic(frameBytes), out(frameBytes * 2 + 65536);
  // The high four bits hold the columns and the low four the rows that pad the picture to a
  // multiple of 16. 1920x1080 gives 0 and 8, so 0x08. The outer % 16 turns 16 into 0 for sizes
  // that are already multiples; 16 would not fit in four bits.
  const uint8_t adjust = static_cast<uint8_t>((((16 - W % 16) % 16) << 4) | ((16 - H % 16) % 16));
  int n = 0, rc = 0;
  long long total = 0;
  size_t partial = 0;
  // A negative count means to code until the input ends.
  for (; frames < 0 || n < frames; ++n) {
    if (in) {
      const size_t got = std::fread(pic.data(), 1, frameBytes, in.get());
      if (got != frameBytes) {
        if (std::ferror(in.get())) {
          std::fprintf(stderr, "vtl-vp6enc: reading %s failed: %s\n", input.c_str(), std::strerror(errno));
          rc = 1;
        }
        // A short read without an error is the end of the input; partial is then 0 if the file
        // ended on a frame boundary.
        partial = got;
        break;
      }
    } else {
      GenerateTestFrame(W, H, n, &pic);
    }
    SourcePicture sp{pic.data(), pic.data() + static_cast<size_t>(W) * H,
                     pic.data() + static_cast<size_t>(W) * H + static_cast<size_t>(cw) * ch, W, cw};
    EncodedFrameInfo info;
    int size = EncodeFrame(e.get(), sp, out.data(), static_cast<int>(out.size()), &info);
    if (size < 0) {
      std::fprintf(stderr, "vtl-vp6enc: frame %d could not be coded\n", n);
      rc = 1;
      break;
    }
    // A dropped frame gets no tag and no reconstruction, but n still advances, so the next frame
    // keeps its proper time.
    if (size == 0) continue;  // dropped
    total += size;
    // Computed from the frame number rather than summed, so rounding does not build up: at 30 fps
    // the times are 0, 33, 67, 100.
    const uint32_t ms = static_cast<uint32_t>(std::llround(n * 1000.0 / s.FrameRate));
    if (!w.WriteVideo(out.data(), static_cast<size_t>(size), info.Key, ms, adjust)) {
      std::fprintf(stderr, "vtl-vp6enc: writing %s failed: %s\n", output.c_str(), ErrorText(errno).c_str());
      rc = 1;
      break;
    }
    if (rf) {
      const FrameBuffer& r = Reconstruction(e.get());
      bool ok = true;
      // Written row by row because the stride may differ from the width; only the W x H picture
      // goes out.
      for (int y = 0; y < H; ++y) ok &= std::fwrite(r.YPlane + y * r.YStride, 1, W, rf.get()) == static_cast<size_t>(W);
      for (int y = 0; y < ch; ++y)
        ok &= std::fwrite(r.UPlane + y * r.UVStride, 1, cw, rf.get()) == static_cast<size_t>(cw);
      for (int y = 0; y < ch; ++y)
        ok &= std::fwrite(r.VPlane + y * r.UVStride, 1, cw, rf.get()) == static_cast<size_t>(cw);
      if (!ok) {
        std::fprintf(stderr, "vtl-vp6enc: writing %s failed: %s\n", recon.c_str(), ErrorText(errno).c_str());
        rc = 1;
        break;
      }
    }
  }
  // Only file input can get here, since generated runs code at least one frame or set rc.
  if (rc == 0 && n == 0) {
    std::fprintf(stderr, "vtl-vp6enc: %s holds no whole %dx%d frame (%zu bytes; a frame is %zu)\n", input.c_str(), W, H,
                 partial, frameBytes);
    rc = 1;
  } else if (rc == 0 && partial > 0) {
    std::fprintf(stderr, "vtl-vp6enc: %s ends with %zu bytes of an incomplete frame, not coded\n", input.c_str(),
                 partial);
  }
  // Buffered data may fail to reach the disk only at the close, so its result counts. release()
  // keeps the deleter from closing the file a second time.
  if (rf && std::fclose(rf.release()) != 0) {
    std::fprintf(stderr, "vtl-vp6enc: writing %s failed: %s\n", recon.c_str(), ErrorText(errno).c_str());
    rc = 1;
  }
  if (!w.Close(&err)) {
    std::fprintf(stderr, "vtl-vp6enc: %s: %s\n", output.c_str(), err.c_str());
    rc = 1;
  }
  // A first pass's statistics are complete only once written and closed.
  if (s.PassMode == 1 && !ClosePassFiles(e.get())) {
    std::fprintf(stderr, "vtl-vp6enc: writing the first-pass statistics %s failed\n", s.FirstPassFile.c_str());
    rc = 1;
  }
  e.reset();
  // Dropped frames count towards the duration, and a kbit here is 1024 bits: 512000 bytes over 150
  // frames at 30 fps print as 800.0.
  if (n > 0) std::fprintf(stderr, "vtl-vp6enc: %d frames, %.1f kbit/s\n", n, total * 8.0 / 1024.0 / (n / s.FrameRate));
  return rc;
}
