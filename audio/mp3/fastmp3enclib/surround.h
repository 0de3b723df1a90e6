// Surround parameter coding primitives: the packet bit writer, grouped PCM, the quantisers of
// level differences and coherences, the CRC-12 and the packet framing. The coder built on them
// is in surround_coder.h.
#pragma once
#include <cstdint>

namespace vtl::mp3 {

struct Mp3SurroundWriter {
  unsigned current;
  unsigned mask;
  int totalBits;
  int pendingBits;
  uint8_t buffer[1024];
  int position;
};

void Mp3SurroundWriterInit(Mp3SurroundWriter* w);
// Writes the low bits of value, most significant first. Bits past the 1024-byte buffer are
// counted but dropped.
void Mp3SurroundWriterPutBits(Mp3SurroundWriter* w, int value, int bits);
// Pads to a byte; returns the bits written since the last call and rewinds the buffer.
int Mp3SurroundWriterFinish(Mp3SurroundWriter* w);
void Mp3SurroundWriterRead(const Mp3SurroundWriter* w, uint8_t* dst, int bytes);

// Bits of a group of `count` values with `levels` levels (the grouping table), and the group size.
int Mp3SurroundPcmGroupSize(int levels);
int Mp3SurroundPcmGroupBits(int levels, int count);
// Writes the values (0 .. levels-1) as grouped PCM; returns the bits written.
int Mp3SurroundPcm(Mp3SurroundWriter* w, const int* values, int count, int levels);

int Mp3SurroundFineIndex(float cld_db);    // 0..16, 3 dB steps
int Mp3SurroundCoarseIndex(float cld_db);  // 0..8, 6 dB steps
int Mp3SurroundIccIndex(float icc);        // 0..7
// Splits a fine index into its coarse part and refinement bit (-1: no bit).
void Mp3SurroundFineSplit(int fine, int* coarse, int* bit);

// CRC-12 (x^12 + x^11 + x^3 + x^2 + x + 1, start 0xFFF) over the payload.
int Mp3SurroundCrc(const uint8_t* bytes, int count);
// Frames a payload: 0xCF, the length L = payload + 4, the CRC. Returns false (and nothing)
// when the packet would exceed the 89 bytes a frame can carry.
bool Mp3SurroundFramePacket(uint8_t* packet, int* length, const uint8_t* payload, int bytes);

}  // namespace vtl::mp3
