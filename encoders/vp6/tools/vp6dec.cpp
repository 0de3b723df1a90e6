// vtl-vp6dec: decodes the VP6 video tags of a ZKT (or FLV) file to raw I420.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "decoder/decoder.h"
#include "zktmux/zkt_reader.h"

using namespace vtl::vp6;

namespace {

struct DecoderDeleter {
  void operator()(DecoderInstance* d) const { DestroyDecoderInstance(&d); }
};
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// The file is read tag by tag; the pages behind the tag being decoded are handed back every
// few megabytes, so the resident memory stays flat however long the file.
class PageReleaser {
 public:
  explicit PageReleaser(const vtl::zktmux::zkt::ZktFile& file)
      : base_(file.data()), page_(size_t(sysconf(_SC_PAGESIZE))) {}
  void Passed(uint64_t offset) {
    const uint64_t end = offset / page_ * page_;
    if (!base_ || end - released_ < kStep) return;
    madvise(const_cast<uint8_t*>(base_) + released_, end - released_, MADV_DONTNEED);
    released_ = end;
  }

 private:
  static constexpr uint64_t kStep = uint64_t(16) << 20;
  const uint8_t* base_;
  uint64_t page_;
  uint64_t released_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vtl-vp6dec IN.zkt OUT.yuv\n");
    return 2;
  }
  vtl::zktmux::zkt::ZktFile file;
  std::string err;
  vtl::zktmux::zkt::FileHeaderInfo header;
  if (!file.Open(argv[1], &err)) {
    std::fprintf(stderr, "vtl-vp6dec: %s\n", err.c_str());
    return 1;
  }
  vtl::zktmux::zkt::ZktReader reader(file);
  if (!reader.ReadHeader(&header, &err)) {
    std::fprintf(stderr, "vtl-vp6dec: %s: %s\n", argv[1], err.c_str());
    return 1;
  }
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(argv[2], "wb"));
  if (!out) {
    std::fprintf(stderr, "vtl-vp6dec: cannot create %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  DecoderInstance* raw = nullptr;
  if (CreateDecoderInstance(&raw, 0, 0) != 0) {
    std::fprintf(stderr, "vtl-vp6dec: cannot create the decoder\n");
    return 1;
  }
  std::unique_ptr<DecoderInstance, DecoderDeleter> d(raw);
  SetDecoderControl(d.get(), 0, 0);  // the decoded pictures as they are, no postprocessing
  PageReleaser pages(file);
  int decoded = 0, failed = 0;
  size_t index = 0;
  vtl::zktmux::zkt::TagInfo tag;
  for (; reader.Next(&tag, &err); pages.Passed(tag.offset)) {
    if (tag.type != 9 || tag.data_size < 1) continue;
    const size_t i = index++;
    const int codecId = tag.body[0] & 15;
    if (codecId != 4 && codecId != 5) continue;
    // The VP6 codecs carry a size adjustment byte after the codec byte.
    if (tag.data_size < 2) {
      ++failed;
      continue;
    }
    const uint8_t adjustment = tag.body[1];
    const uint8_t* data = tag.body + 2;
    size_t size = tag.data_size - 2;
    if (codecId == 5) {  // colour frame after a 3-byte offset to the alpha frame
      if (size < 3) {
        ++failed;
        continue;
      }
      size_t colour = (static_cast<size_t>(data[0]) << 16) | (data[1] << 8) | data[2];
      data += 3;
      size = std::min(colour, size - 3);
    }
    if (DecompressFrame(d.get(), data, size) != 0) {
      std::fprintf(stderr, "vtl-vp6dec: frame %zu not decodable\n", i);
      ++failed;
      continue;
    }
    OutputPicture o;
    if (GetOutputFrame(d.get(), &o) != 0) continue;
    int w = o.Width - (adjustment >> 4), h = o.Height - (adjustment & 15);
    if (w <= 0 || h <= 0) w = o.Width, h = o.Height;
    int cw = (w + 1) / 2, ch = (h + 1) / 2;
    bool ok = true;
    for (int y = 0; y < h; ++y) ok &= std::fwrite(o.Y + y * o.YStride, 1, w, out.get()) == static_cast<size_t>(w);
    for (int y = 0; y < ch; ++y) ok &= std::fwrite(o.U + y * o.UVStride, 1, cw, out.get()) == static_cast<size_t>(cw);
    for (int y = 0; y < ch; ++y) ok &= std::fwrite(o.V + y * o.UVStride, 1, cw, out.get()) == static_cast<size_t>(cw);
    if (!ok) {
      std::fprintf(stderr, "vtl-vp6dec: writing %s failed: %s\n", argv[2], std::strerror(errno));
      return 1;
    }
    ++decoded;
  }
  if (!err.empty()) {
    // A damaged file: what was decoded before the damage stays written, and the run fails.
    std::fprintf(stderr, "vtl-vp6dec: %s: %s (%d frames written before it)\n", argv[1], err.c_str(), decoded);
    return 1;
  }
  if (std::fclose(out.release()) != 0) {
    std::fprintf(stderr, "vtl-vp6dec: writing %s failed: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  std::fprintf(stderr, "vtl-vp6dec: %d frames decoded, %d not decodable\n", decoded, failed);
  return failed ? 1 : 0;
}
