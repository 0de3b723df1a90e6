// vtl-vp6dec: decodes the VP6 video tags of a ZKT (or FLV) file to raw I420.
#include <cstdio>
#include <algorithm>
#include <string>
#include <vector>

#include "decoder/decoder.h"
#include "zkt_file.h"

using namespace vtl::vp6;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vtl-vp6dec IN.zkt OUT.yuv\n");
    return 2;
  }
  std::vector<tools::VideoTag> tags;
  std::string err;
  if (!tools::ReadVideoTags(argv[1], &tags, &err)) {
    std::fprintf(stderr, "vtl-vp6dec: %s\n", err.c_str());
    return 1;
  }
  std::FILE* out = std::fopen(argv[2], "wb");
  if (!out) {
    std::fprintf(stderr, "vtl-vp6dec: cannot create %s\n", argv[2]);
    return 1;
  }
  DecoderInstance* d = nullptr;
  if (CreateDecoderInstance(&d, 0, 0) != 0) return 1;
  SetDecoderControl(d, 0, 0);  // the decoded pictures as they are, no postprocessing
  int decoded = 0, failed = 0;
  for (size_t i = 0; i < tags.size(); ++i) {
    const tools::VideoTag& t = tags[i];
    if (t.codecId != 4 && t.codecId != 5) continue;
    const uint8_t* data = t.data.data();
    size_t size = t.data.size();
    if (t.codecId == 5) {  // colour frame after a 3-byte offset to the alpha frame
      if (size < 3) {
        ++failed;
        continue;
      }
      size_t colour = (static_cast<size_t>(data[0]) << 16) | (data[1] << 8) | data[2];
      data += 3;
      size = std::min(colour, size - 3);
    }
    if (DecompressFrame(d, data, size) != 0) {
      std::fprintf(stderr, "vtl-vp6dec: frame %zu not decodable\n", i);
      ++failed;
      continue;
    }
    OutputPicture o;
    if (GetOutputFrame(d, &o) != 0) continue;
    int w = o.Width - (t.adjustment >> 4), h = o.Height - (t.adjustment & 15);
    if (w <= 0 || h <= 0) w = o.Width, h = o.Height;
    int cw = (w + 1) / 2, ch = (h + 1) / 2;
    bool ok = true;
    for (int y = 0; y < h; ++y) ok &= std::fwrite(o.Y + y * o.YStride, 1, w, out) == static_cast<size_t>(w);
    for (int y = 0; y < ch; ++y) ok &= std::fwrite(o.U + y * o.UVStride, 1, cw, out) == static_cast<size_t>(cw);
    for (int y = 0; y < ch; ++y) ok &= std::fwrite(o.V + y * o.UVStride, 1, cw, out) == static_cast<size_t>(cw);
    if (!ok) {
      std::fprintf(stderr, "vtl-vp6dec: write failed\n");
      std::fclose(out);
      return 1;
    }
    ++decoded;
  }
  DestroyDecoderInstance(&d);
  if (std::fclose(out) != 0) {
    std::fprintf(stderr, "vtl-vp6dec: write failed\n");
    return 1;
  }
  std::fprintf(stderr, "vtl-vp6dec: %d frames decoded, %d not decodable\n", decoded, failed);
  return failed ? 1 : 0;
}
