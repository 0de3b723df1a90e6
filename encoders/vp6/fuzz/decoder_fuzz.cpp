// Feeds arbitrary bytes to the VP6 decoder as a sequence of frames, each preceded by a 16-bit
// big-endian length. Every frame must be refused or decoded without touching memory outside
// the decoder's buffers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decoder/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vtl::vp6;
  DecoderInstance* d = nullptr;
  // A display size unrelated to the coded sizes the input declares exercises the enlarged and
  // cut output paths; the level runs every postprocessing chain in turn.
  if (CreateDecoderInstance(&d, 72, 40) != 0) return 0;
  d->MaxMacroblocks = 32 * 32;
  size_t pos = 0;
  int frames = 0;
  while (pos + 2 <= size && frames < 16) {
    size_t n = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
    pos += 2;
    if (n > size - pos) n = size - pos;
    // An exact-size heap copy so that any read past the frame is caught.
    std::vector<uint8_t> frame(data + pos, data + pos + n);
    DecompressFrame(d, frame.data(), frame.size());
    static const int kLevels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 105, 208};
    SetDecoderControl(d, 0, kLevels[frames % 12]);
    SetDecoderControl(d, 5, frames & 1 ? 16 : 0);
    SetDecoderControl(d, 6, 20);
    OutputPicture o;
    GetOutputFrame(d, &o);
    pos += n;
    ++frames;
  }
  DestroyDecoderInstance(&d);
  return 0;
}
