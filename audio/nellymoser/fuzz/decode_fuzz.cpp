// Decodes arbitrary bytes as Nellymoser frames. The first byte picks the read position, so
// unaligned and wrapping reads are exercised too; every frame must decode without fault.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nellymoser/nci.h"

using namespace vtl::nelly;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pos = data[0];
  ++data;
  --size;
  nciHandle dec = nullptr;
  if (nciDecoderCreate(&dec) != NCI_NO_ERROR) return 0;
  int16_t pcm[256];
  for (size_t off = 0; off + 64 <= size || (off == 0 && size > 0); off += 64) {
    std::vector<uint8_t> frame(data + off, data + (off + 64 <= size ? off + 64 : size));
    nciIOBlock io;
    io.pPCMBuffer = pcm;
    io.pBitstreamBuffer = frame.data();
    io.wBitstreamLength = static_cast<uint16_t>(frame.size());
    io.wReadBytePosition = static_cast<uint16_t>((pos >> 3) % frame.size());
    io.bReadBitPosition = static_cast<uint8_t>(pos & 7);
    if (nciDecode(dec, &io) != NCI_NO_ERROR) __builtin_trap();
    if (off + 64 > size) break;
  }
  nciDecoderFree(&dec);
  return 0;
}
