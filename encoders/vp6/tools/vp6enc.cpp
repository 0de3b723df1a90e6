// vtl-vp6enc: encodes raw I420 (or a generated test sequence) to a ZKT file with VP6 video.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "encoder/test_sequence.h"
#include "zkt_writer.h"

using namespace vtl::vp6;

static int Usage() {
  std::fprintf(stderr,
               "usage: vtl-vp6enc [options] OUT.zkt\n"
               "  --size WxH        picture size (required)\n"
               "  --input FILE      raw I420 frames (default: a generated test sequence)\n"
               "  --frames N        frames to encode (default: all input, or 150 generated)\n"
               "  --rate KBPS       target bit rate in kbit/s (default 800)\n"
               "  --fps N           frame rate (default 30)\n"
               "  --q N             fixed quantiser index 0..63 instead of rate control\n"
               "  --profile CODE    4: version 8 advanced profile; 5: version 6 simple (default)\n"
               "  --mode N          analysis mode 0 (fastest) .. 2 (default 1)\n"
               "  --key N           frames between key frames (default 120)\n"
               "  --huffman         Huffman-coded tokens (simple profile)\n"
               "  --pass N --stats FILE  two-pass coding: pass 1 writes FILE (and FILE.sst), pass 2 reads them\n"
               "  --recon FILE      also write the encoder's reconstruction as raw I420\n");
  return 2;
}

int main(int argc, char** argv) {
  EncoderSettings s;
  std::string input, output, recon;
  int frames = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--size" && (v = next())) {
      if (std::sscanf(v, "%dx%d", &s.Width, &s.Height) != 2) return Usage();
    } else if (a == "--input" && (v = next())) {
      input = v;
    } else if (a == "--frames" && (v = next())) {
      frames = std::atoi(v);
    } else if (a == "--rate" && (v = next())) {
      s.TargetBitRate = std::atoi(v);
    } else if (a == "--fps" && (v = next())) {
      s.FrameRate = std::atof(v);
    } else if (a == "--q" && (v = next())) {
      s.FixedQ = true;
      s.FixedQIndex = std::atoi(v);
    } else if (a == "--profile" && (v = next())) {
      s.ProfileCode = std::atoi(v);
    } else if (a == "--mode" && (v = next())) {
      s.Mode = std::atoi(v);
    } else if (a == "--key" && (v = next())) {
      s.KeyFrameFrequency = std::atoi(v);
    } else if (a == "--huffman") {
      s.HuffmanTokens = true;
    } else if (a == "--pass" && (v = next())) {
      s.PassMode = std::atoi(v);
    } else if (a == "--stats" && (v = next())) {
      s.FirstPassFile = v;
    } else if (a == "--recon" && (v = next())) {
      recon = v;
    } else if (!a.empty() && a[0] != '-' && output.empty()) {
      output = a;
    } else {
      return Usage();
    }
  }
  if (output.empty() || s.Width <= 0 || s.Height <= 0 || s.Width > 4080 || s.Height > 4080) return Usage();
  if (s.FrameRate <= 0) s.FrameRate = 30;
  std::FILE* in = nullptr;
  if (!input.empty()) {
    in = std::fopen(input.c_str(), "rb");
    if (!in) {
      std::fprintf(stderr, "vtl-vp6enc: cannot open %s\n", input.c_str());
      return 1;
    }
  } else if (frames < 0) {
    frames = 150;
  }
  EncoderInstance* e = CreateEncoder(s);
  if (!e) {
    std::fprintf(stderr, "vtl-vp6enc: cannot create the encoder (size, memory, or the two-pass statistics files)\n");
    return 1;
  }
  tools::ZktWriter w;
  std::string err;
  if (!w.Open(output, &err)) {
    std::fprintf(stderr, "vtl-vp6enc: %s\n", err.c_str());
    return 1;
  }
  std::FILE* rf = recon.empty() ? nullptr : std::fopen(recon.c_str(), "wb");
  if (!recon.empty() && !rf) {
    std::fprintf(stderr, "vtl-vp6enc: cannot create %s\n", recon.c_str());
    return 1;
  }
  const int W = s.Width, H = s.Height, cw = (W + 1) / 2, ch = (H + 1) / 2;
  const size_t frameBytes = static_cast<size_t>(W) * H + 2 * static_cast<size_t>(cw) * ch;
  std::vector<uint8_t> pic(frameBytes), out(frameBytes * 2 + 65536);
  const uint8_t adjust = static_cast<uint8_t>((((16 - W % 16) % 16) << 4) | ((16 - H % 16) % 16));
  int n = 0, rc = 0;
  long long total = 0;
  for (; frames < 0 || n < frames; ++n) {
    if (in) {
      if (std::fread(pic.data(), 1, frameBytes, in) != frameBytes) break;
    } else {
      GenerateTestFrame(W, H, n, &pic);
    }
    SourcePicture sp{pic.data(), pic.data() + static_cast<size_t>(W) * H,
                     pic.data() + static_cast<size_t>(W) * H + static_cast<size_t>(cw) * ch, W, cw};
    EncodedFrameInfo info;
    int size = EncodeFrame(e, sp, out.data(), static_cast<int>(out.size()), &info);
    if (size < 0) {
      std::fprintf(stderr, "vtl-vp6enc: frame %d could not be coded\n", n);
      rc = 1;
      break;
    }
    if (size == 0) continue;  // dropped
    total += size;
    uint32_t ms = static_cast<uint32_t>(n * 1000.0 / s.FrameRate);
    if (!w.WriteVideo(out.data(), static_cast<size_t>(size), info.Key, ms, adjust)) {
      std::fprintf(stderr, "vtl-vp6enc: write failed\n");
      rc = 1;
      break;
    }
    if (rf) {
      const FrameBuffer& r = Reconstruction(e);
      for (int y = 0; y < H; ++y) std::fwrite(r.YPlane + y * r.YStride, 1, W, rf);
      for (int y = 0; y < ch; ++y) std::fwrite(r.UPlane + y * r.UVStride, 1, cw, rf);
      for (int y = 0; y < ch; ++y) std::fwrite(r.VPlane + y * r.UVStride, 1, cw, rf);
    }
  }
  if (in) std::fclose(in);
  if (rf && std::fclose(rf) != 0) rc = 1;
  if (!w.Close(&err)) {
    std::fprintf(stderr, "vtl-vp6enc: %s\n", err.c_str());
    rc = 1;
  }
  DestroyEncoder(&e);
  if (n > 0)
    std::fprintf(stderr, "vtl-vp6enc: %d frames, %.1f kbit/s\n", n, total * 8.0 / 1024.0 / (n / s.FrameRate));
  return rc;
}
