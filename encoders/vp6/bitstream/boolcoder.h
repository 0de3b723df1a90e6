// Boolean (binary arithmetic) coder and the plain MSB-first bit writer and reader of VP6.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/tables.h"

namespace vtl::vp6 {

// The encoder writes into a caller buffer of known capacity; a write past it sets Overflow
// and is dropped, so a frame that does not fit is detected instead of corrupting memory.
//
// The coder's value is kept 64 bits wide: the 8 bits the range spans at the bottom, above them
// Count bits that renormalisations shifted in and no byte has taken yet, and above those at
// most one carry bit for the bytes already written. Bytes leave four at a time once Count
// reaches 48 (the carry then sits at bit 63 at the highest), so a decision's only branch is
// that rare one, and the carry's walk back through the written bytes is paid once per four.
struct BoolEncoder {
  uint64_t Low = 0;
  uint32_t Range = 255;
  int32_t Count = 0;
  int32_t Pos = 0;
  uint8_t* Buffer = nullptr;
  int32_t Capacity = 0;
  int32_t CostOnly = 0;
  uint32_t CostBits = 0;
  bool Overflow = false;
};

inline void StartBoolEncoder(BoolEncoder* e, uint8_t* buffer, int32_t capacity) {
  e->Low = 0;
  e->Range = 255;
  e->Count = 0;
  e->Pos = 0;
  e->Buffer = buffer;
  e->Capacity = capacity;
  e->CostOnly = 0;
  e->CostBits = 0;
  e->Overflow = false;
}

inline void BoolPutByte(BoolEncoder* e, uint8_t b) {
  if (e->Pos < e->Capacity)
    e->Buffer[e->Pos] = b;
  else
    e->Overflow = true;
  e->Pos++;
}

// Adds the carry out of the coder's value to the bytes written so far: trailing 0xff bytes
// become 0 and the byte before them takes the one.
inline void BoolPropagateCarry(BoolEncoder* e) {
  int32_t x = e->Pos - 1;
  while (x >= 0 && x < e->Capacity && e->Buffer[x] == 0xff) {
    e->Buffer[x] = 0;
    --x;
  }
  if (x >= 0 && x < e->Capacity) e->Buffer[x]++;
}

// Takes the carry (bit 8 + count of low) into the written bytes and clears it.
inline uint64_t BoolTakeCarry(BoolEncoder* e, uint64_t low, int count) {
  if ((low >> (8 + count)) & 1) {
    BoolPropagateCarry(e);
    low &= (uint64_t{1} << (8 + count)) - 1;
  }
  return low;
}

// Writes the top 32 of the value's 8 + count pending bits (count 48..55) and answers the value
// without them. Rare beside the decisions (once per 32 coded bits), so it stays out of line
// and the decisions stay small.
[[gnu::noinline]] inline uint64_t BoolPutWord(BoolEncoder* e, uint64_t low, int count) {
  low = BoolTakeCarry(e, low, count);
  const int rest = count - 24;  // bits below the word: 8 + count - 32
  const uint32_t word = static_cast<uint32_t>(low >> rest);
  if (e->Pos >= 0 && e->Pos + 4 <= e->Capacity) {
    const uint32_t be = __builtin_bswap32(word);
    __builtin_memcpy(e->Buffer + e->Pos, &be, 4);
    e->Pos += 4;
  } else {
    for (int i = 0; i < 4; ++i) BoolPutByte(e, static_cast<uint8_t>(word >> (24 - 8 * i)));
  }
  return low & ((uint64_t{1} << rest) - 1);
}

// The coder's arithmetic state as plain values. A loop coding many decisions keeps it in
// registers: stores through the output buffer may alias the encoder's own fields, which would
// otherwise send them to memory around every byte. BoolWindow loads it and stores it back.
// The range is held less one (127..254): a decision's chain from one range to the next is
// then a product, a shift, a subtraction, a selection and one table load.
struct BoolWindow {
  uint64_t low;
  uint32_t rangeLess1;
  int32_t count;
  explicit BoolWindow(const BoolEncoder* e) : low(e->Low), rangeLess1(e->Range - 1), count(e->Count) {}
  void StoreTo(BoolEncoder* e) const {
    e->Low = low;
    e->Range = rangeLess1 + 1;
    e->Count = count;
  }
};

// Renormalisation of a range less one (0..254): the shift that brings the range back to
// 128..255 and the renormalised range less one, each in one load from the value before it.
struct BoolNormTable {
  uint8_t shift[256];
  uint8_t rangeLess1[256];
  constexpr BoolNormTable() : shift(), rangeLess1() {
    for (int r = 1; r < 256; ++r) {
      int n = 0;
      while ((r << n) < 128) ++n;
      shift[r - 1] = static_cast<uint8_t>(n);
      rangeLess1[r - 1] = static_cast<uint8_t>((r << n) - 1);
    }
  }
};
inline constexpr BoolNormTable kBoolNorm{};

// With r the range less one and t = r * prob >> 8 the split is t + 1: a 0 keeps t + 1 as the
// range, a 1 the range less the split and adds the split to the value. The bit selects by a
// mask m rather than a branch: coded bits are often the unlikely ones, and a mispredicted branch
// costs more than the decision itself. The new range less one takes one product, one addition
// and one shift from r: t for a 0, and for a 1
//   r - 1 - t = (r * (256 - prob) - 1) >> 8,
// since -floor(a / 256) = floor((255 - a) / 256). The factor and the -1 (m itself) do not wait
// for r, and the split of a 1 is r less the new range less one.
inline void EncodeBool(BoolEncoder* e, BoolWindow& w, int bit, int prob) {
  const uint32_t mask = 0u - static_cast<uint32_t>(bit != 0);
  // A probability known where the call is inlined gives the factor as prob plus a constant
  // under the mask, and the even chance of the signs one factor for both bits: its product is
  // then a shift rather than a multiplication.
  const uint32_t factor = __builtin_constant_p(prob)
                              ? static_cast<uint32_t>(prob) + ((256u - 2u * static_cast<uint32_t>(prob)) & mask)
                              : (static_cast<uint32_t>(prob) ^ mask) + (mask & 257u);
  const uint32_t x = (w.rangeLess1 * factor + mask) >> 8;  // 0..254
  uint64_t low = w.low + ((w.rangeLess1 - x) & mask);
  const int shift = kBoolNorm.shift[x];
  w.rangeLess1 = kBoolNorm.rangeLess1[x];
  low <<= shift;
  int32_t count = w.count + shift;
  if (count >= 48) [[unlikely]] {
    low = BoolPutWord(e, low, count);
    count -= 32;
  }
  w.low = low;
  w.count = count;
}

inline void EncodeBool(BoolEncoder* e, int bit, int prob) {
  BoolWindow w(e);
  EncodeBool(e, w, bit, prob);
  w.StoreTo(e);
}

inline void AddBoolCost(BoolEncoder* e, int bit, int prob) { e->CostBits += bit ? COST[255 - prob] : COST[prob]; }

// Honours CostOnly: prices the decision instead of coding it.
inline void CodeBool(BoolEncoder* e, int bit, int prob) {
  if (e->CostOnly)
    AddBoolCost(e, bit, prob);
  else
    EncodeBool(e, bit, prob);
}

inline void EncodeLiteral(BoolEncoder* e, uint32_t value, int bits) {
  for (int i = bits - 1; i >= 0; --i) CodeBool(e, (value >> i) & 1, 128);
}

// The pending bits go out a byte at a time until fewer than 24 stay above the range's 8, and
// those 8 + Count bits then fill four bytes from the top, zeros below them; a zero byte ends
// the partition.
inline void FlushBoolEncoder(BoolEncoder* e) {
  int count = e->Count;
  uint64_t low = BoolTakeCarry(e, e->Low, count);
  for (; count >= 24; count -= 8) {
    BoolPutByte(e, static_cast<uint8_t>(low >> count));
    low &= (uint64_t{1} << count) - 1;
  }
  const uint32_t word = static_cast<uint32_t>(low << (24 - count));
  for (int i = 0; i < 4; ++i) BoolPutByte(e, static_cast<uint8_t>(word >> (24 - 8 * i)));
  BoolPutByte(e, 0);
}

// The decoder never reads outside [Buffer, End): bytes past the end read as 0, and are counted
// in Over (Pos stops at End: a pointer past the end of its buffer is undefined).
struct BoolDecoder {
  uint32_t Range = 255;
  uint32_t Value = 0;
  int32_t BitCount = 8;
  const uint8_t* Pos = nullptr;
  const uint8_t* End = nullptr;
  const uint8_t* Buffer = nullptr;
  int32_t Over = 0;
};

inline uint8_t BoolNextByte(BoolDecoder* d) {
  if (d->Pos < d->End) return *d->Pos++;
  ++d->Over;
  return 0;
}

inline void StartBoolDecoder(BoolDecoder* d, const uint8_t* start, const uint8_t* end) {
  d->Buffer = start;
  d->Pos = start;
  d->End = end;
  d->Range = 255;
  d->Value = 0;
  d->Over = 0;
  for (int i = 0; i < 4; ++i) d->Value = (d->Value << 8) | BoolNextByte(d);
  d->BitCount = 8;
}

inline int DecodeBool(BoolDecoder* d, int prob) {
  uint32_t split = 1 + (((d->Range - 1) * static_cast<uint32_t>(prob)) >> 8);
  uint32_t bigsplit = split << 24;
  int bit;
  if (d->Value >= bigsplit) {
    bit = 1;
    d->Range -= split;
    d->Value -= bigsplit;
  } else {
    bit = 0;
    d->Range = split;
  }
  while (d->Range < 128) {
    d->Range <<= 1;
    d->Value <<= 1;
    if (--d->BitCount == 0) {
      d->Value |= BoolNextByte(d);
      d->BitCount = 8;
    }
  }
  return bit;
}

inline uint32_t DecodeLiteral(BoolDecoder* d, int bits) {
  uint32_t v = 0;
  for (int i = 0; i < bits; ++i) v = (v << 1) | static_cast<uint32_t>(DecodeBool(d, 128));
  return v;
}

// Number of bytes consumed so far (whole bytes that entered the value window).
inline int32_t BoolDecoderConsumed(const BoolDecoder* d) { return static_cast<int32_t>(d->Pos - d->Buffer) + d->Over; }

struct BitWriter {
  int32_t Pos = 0;
  int32_t BitsFree = 32;
  uint32_t Accumulator = 0;
  uint8_t* Buffer = nullptr;
  int32_t Capacity = 0;
  bool Overflow = false;
};

inline void StartBitWriter(BitWriter* w, uint8_t* buffer, int32_t capacity) {
  w->Pos = 0;
  w->BitsFree = 32;
  w->Accumulator = 0;
  w->Buffer = buffer;
  w->Capacity = capacity;
  w->Overflow = false;
}

inline void BitWriterPut(BitWriter* w, uint8_t b) {
  if (w->Pos < w->Capacity)
    w->Buffer[w->Pos] = b;
  else
    w->Overflow = true;
  w->Pos++;
}

inline void PutBits(BitWriter* w, uint32_t value, int n) {
  if (n < 32) value &= (1u << n) - 1;
  w->BitsFree -= n;
  if (w->BitsFree >= 0) {
    if (w->BitsFree < 32)
      w->Accumulator |= value << w->BitsFree;
    else
      w->Accumulator |= value;  // n == 0
  } else {
    int over = -w->BitsFree;
    w->Accumulator |= value >> over;
    for (int i = 0; i < 4; ++i) BitWriterPut(w, static_cast<uint8_t>(w->Accumulator >> (24 - 8 * i)));
    w->BitsFree += 32;
    w->Accumulator = over < 32 ? (value << w->BitsFree) : 0;
  }
}

inline void FlushBitWriter(BitWriter* w) {
  while (w->BitsFree < 32) {
    BitWriterPut(w, static_cast<uint8_t>(w->Accumulator >> 24));
    w->Accumulator <<= 8;
    w->BitsFree += 8;
  }
  w->BitsFree = 32;
  w->Accumulator = 0;
}

// MSB-first bit reader bounded by End (bits past the end read as 0).
struct BitReader {
  const uint8_t* Buffer = nullptr;
  const uint8_t* End = nullptr;
  uint64_t Cache = 0;  // next unread bits at the top
  int32_t BitsLeft = 0;
  size_t NextWord = 0;  // offset of the next bytes to load
};

inline void StartBitReader(BitReader* r, const uint8_t* buf, const uint8_t* end) {
  r->Buffer = buf;
  r->End = end;
  r->Cache = 0;
  r->BitsLeft = 0;
  r->NextWord = 0;
}

inline void BitReaderFill(BitReader* r) {
  while (r->BitsLeft <= 56) {
    uint64_t b = r->NextWord < static_cast<size_t>(r->End - r->Buffer) ? r->Buffer[r->NextWord] : 0;
    r->Cache |= b << (56 - r->BitsLeft);
    r->BitsLeft += 8;
    r->NextWord++;
  }
}

inline uint32_t PeekBits(BitReader* r, int n) {
  if (r->BitsLeft < n) BitReaderFill(r);
  return static_cast<uint32_t>(r->Cache >> (64 - n));
}

inline void SkipBits(BitReader* r, int n) {
  r->Cache <<= n;
  r->BitsLeft -= n;
}

inline uint32_t GetBits(BitReader* r, int n) {
  if (n == 0) return 0;
  uint32_t v = PeekBits(r, n);
  SkipBits(r, n);
  return v;
}

}  // namespace vtl::vp6
