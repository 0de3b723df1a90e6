/*
 * Packs small integers into a bit stream and wraps finished bytes in a checksummed packet. Values
 * become level indices, which are grouped into shared codes and written bit by bit through the
 * writer state. Finishing pads to a whole byte, after which the bytes can be read out and passed
 * to the packet builder.
 */
#include "surround.h"

#include <cmath>
#include <cstring>

namespace vtl::mp3 {

void Mp3SurroundWriterInit(Mp3SurroundWriter* w) {
  std::memset(w, 0, sizeof *w);
  w->mask = 0x80;
}

void Mp3SurroundWriterPutBits(Mp3SurroundWriter* w, int value, int bits) {
  for (int b = bits - 1; b >= 0; --b) {
    if ((value >> b) & 1) w->current |= w->mask;
    w->mask >>= 1;
    ++w->totalBits;
    ++w->pendingBits;
    if (!w->mask) {
      // Bytes past the buffer are dropped, while the position and bit counts still advance.
      if (w->position < static_cast<int>(sizeof w->buffer)) w->buffer[w->position] = static_cast<uint8_t>(w->current);
      ++w->position;
      w->current = 0;
      w->mask = 0x80;
    }
  }
}

int Mp3SurroundWriterFinish(Mp3SurroundWriter* w) {
  while (w->mask != 0x80) Mp3SurroundWriterPutBits(w, 0, 1);
  // The count includes the zero padding written above.
  int bits = w->pendingBits;
  w->pendingBits = 0;
  // Only the position rewinds; the bytes stay readable until later writes replace them.
  w->position = 0;
  return bits;
}

void Mp3SurroundWriterRead(const Mp3SurroundWriter* w, uint8_t* dst, int bytes) {
  if (bytes > static_cast<int>(sizeof w->buffer)) bytes = sizeof w->buffer;
  if (bytes > 0) std::memcpy(dst, w->buffer, static_cast<size_t>(bytes));
}

namespace {
struct Grouping {
  // bits[n - 1] is the code width for n values: five 3-level values have 243 combinations and take
  // 8 bits, not 10.
  int levels, size, bits[5];
};
const Grouping kGroups[] = {
    {3, 5, {2, 4, 5, 7, 8}},  {5, 3, {3, 5, 7, 0, 0}},    {9, 5, {4, 7, 10, 13, 16}},
    {11, 2, {4, 7, 0, 0, 0}}, {13, 4, {4, 8, 12, 15, 0}}, {17, 5, {5, 9, 13, 17, 21}},
};
int bits_for_levels(int n) {
  int b = 0;
  while ((1 << b) < n) ++b;
  return b;
}
}  // namespace

int Mp3SurroundPcmGroupSize(int levels) {
  for (const auto& g : kGroups)
    if (g.levels == levels) return g.size;
  return 1;
}

int Mp3SurroundPcmGroupBits(int levels, int count) {
  for (const auto& g : kGroups)
    if (g.levels == levels) return (count >= 1 && count <= g.size) ? g.bits[count - 1] : 0;
  // Level counts outside the table are coded singly, in the fewest bits that hold them.
  return count == 1 ? bits_for_levels(levels) : 0;
}

int Mp3SurroundPcm(Mp3SurroundWriter* w, const int* values, int count, int levels) {
  const int size = Mp3SurroundPcmGroupSize(levels);
  int written = 0;
  for (int i = 0; i < count; i += size) {
    int n = count - i < size ? count - i : size;
    long long v = 0;
    // The first value is the most significant digit: 1, 2 at 3 levels gives 5, sent in 4 bits. A
    // short last group uses its own narrower width.
    for (int k = 0; k < n; ++k) v = v * levels + values[i + k];
    int bits = Mp3SurroundPcmGroupBits(levels, n);
    Mp3SurroundWriterPutBits(w, static_cast<int>(v), bits);
    written += bits;
  }
  return written;
}

namespace {
// floor(v) limited to 0..top; a value that is not a number takes the middle level, so that a
// broken analysis can never reach the integer conversion.
int quantise(double v, int top) {
  if (std::isnan(v)) return top / 2;
  if (v < 0) return 0;
  if (v >= top) return top;
  return static_cast<int>(std::floor(v));
}
}  // namespace

// One fine step is 3 units of cld and one coarse step is 6, centred on 8 and 4: cld 6 gives fine
// 10 and coarse 5.
int Mp3SurroundFineIndex(float cld) { return quantise(8 + 0.5 + 16.0 / 48.0 * cld, 16); }
int Mp3SurroundCoarseIndex(float cld) { return quantise(4 + 0.5 + 8.0 / 48.0 * cld, 8); }
int Mp3SurroundIccIndex(float icc) { return quantise(7 * static_cast<double>(icc) + 0.5, 7); }

// Coarse 4 stands for fine 8 alone, so its bit is -1. Other coarse values cover two fine ones: 6
// and 7 give 3, 9 and 10 give 5, with the low bit telling them apart.
void Mp3SurroundFineSplit(int f, int* coarse, int* bit) {
  if (f == 8) {
    *coarse = 4;
    *bit = -1;
  } else if (f < 8) {
    *coarse = f / 2;
    *bit = f & 1;
  } else {
    *coarse = (f + 1) / 2;
    *bit = f & 1;
  }
}

int Mp3SurroundCrc(const uint8_t* bytes, int count) {
  static unsigned table[256];
  // The static initialiser fills the table once, on the first call.
  static bool built = [] {
    for (unsigned i = 0; i < 256; ++i) {
      unsigned r = i << 4;
      for (int b = 0; b < 8; ++b) r = (r & 0x800) ? ((r << 1) ^ 0x80F) & 0xFFF : (r << 1) & 0xFFF;
      table[i] = r;
    }
    return true;
  }();
  (void)built;
  unsigned reg = 0xFFF;
  // The top 8 bits of the 12-bit register, mixed with the next byte, select the table entry.
  for (int i = 0; i < count; ++i) reg = ((reg << 8) & 0xF00) ^ table[((reg >> 4) ^ bytes[i]) & 0xFF];
  return static_cast<int>(reg);
}

bool Mp3SurroundFramePacket(uint8_t* packet, int* length, const uint8_t* payload, int bytes) {
  // The frame carries at most 89 bytes; a longer packet would fail the whole encode call, so
  // it is refused here and the caller sends the frame without it.
  if (bytes < 0 || bytes + 4 > 89) {
    *length = 0;
    return false;
  }
  // The length counts the 4 header bytes, so a payload of 16 gives 20 (0x14), split as 1 into
  // packet[1] and 4 into packet[2]. The checksum covers the payload only.
  const int L = bytes + 4;
  const int crc = Mp3SurroundCrc(payload, bytes);
  packet[0] = 0xCF;
  packet[1] = static_cast<uint8_t>(0x30 | ((L >> 4) & 0x0F));
  packet[2] = static_cast<uint8_t>(((L & 0x0F) << 4) | ((crc >> 8) & 0x0F));
  packet[3] = static_cast<uint8_t>(crc & 0xFF);
  if (bytes > 0) std::memcpy(packet + 4, payload, static_cast<size_t>(bytes));
  *length = L;
  return true;
}

}  // namespace vtl::mp3
