// vtl-vp6dec: decodes the VP6 video tags of a ZKT (or FLV) file to raw I420.
#include <cstdio>
#include <algorithm>
#include <string>
#include <vector>

#include "decoder/decoder.h"
#include "zktmux/zkt_reader.h"

using namespace vtl::vp6;

namespace {

struct VideoTag {
  int codecId = 0;
  uint8_t adjustment = 0;
  const uint8_t* data = nullptr;  // frame data after the codec bytes
  size_t size = 0;
};

// Every video tag of the file, read in full before anything is decoded so that a damaged
// file is refused without output; false with an error text.
bool ReadVideoTags(const zkt::ZktFile& file, std::vector<VideoTag>* tags, std::string* error) {
  zkt::ZktReader reader(file);
  zkt::FileHeaderInfo header;
  if (!reader.ReadHeader(&header, error)) return false;
  zkt::TagInfo tag;
  while (reader.Next(&tag, error)) {
    if (tag.type != 9 || tag.data_size < 1) continue;
    VideoTag t;
    t.codecId = tag.body[0] & 15;
    // The VP6 and other pre-AVC codecs carry a size adjustment byte after the codec byte.
    const size_t skip = (t.codecId >= 2 && t.codecId <= 5) ? 2 : 1;
    if (tag.data_size < skip) continue;
    if (skip == 2) t.adjustment = tag.body[1];
    t.data = tag.body + skip;
    t.size = tag.data_size - skip;
    tags->push_back(t);
  }
  return error->empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vtl-vp6dec IN.zkt OUT.yuv\n");
    return 2;
  }
  zkt::ZktFile file;
  std::vector<VideoTag> tags;
  std::string err;
  if (!file.Open(argv[1], &err) || !ReadVideoTags(file, &tags, &err)) {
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
    const VideoTag& t = tags[i];
    if (t.codecId != 4 && t.codecId != 5) continue;
    const uint8_t* data = t.data;
    size_t size = t.size;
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
