/*
 * Turns a bit rate and sample rate into a frame size per bit-rate index, then sets up the sequence
 * that gives each frame its index and padding. Configuring must succeed before the per-frame calls
 * mean anything; frame_size_next steps the sequence and the getters read its current state.
 * Creation and configuration return 0 or pass on the sequence's result, and 1 on their own
 * failures.
 */
#include "framesize.h"

#include <new>

#include "mp3_alloc.h"

namespace vtl::mp3 {
namespace MP3_CORE_NS {

namespace {
const int kRates[3][15] = {
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 0, 0, 0, 0, 0, 0},
};
}

int bitrate_kbps(int version, int index) {
  if (version < 0 || version > 2 || index < 0 || index > 14) return 0;
  return kRates[version][index];
}

int frame_size_table_create(FrameSizeTable** out) {
  void* mem = Mp3AlignedCalloc(1, sizeof(FrameSizeTable));
  *out = mem ? new (mem) FrameSizeTable() : nullptr;
  return *out ? 0 : 1;
}

void frame_size_table_free(FrameSizeTable* t) {
  // No destructor runs here, so a member that owned memory would leak.
  if (t) Mp3AlignedFree(t);
}

int frame_size_table_configure(FrameSizeTable* t, int R, int S, int padding_mode) {
  if (S <= 0 || R <= 0) return 1;
  t->version = S >= 32000 ? 0 : (S >= 16000 ? 1 : 2);
  // The third row has rates only up to index 8; a count of 9 keeps its zero entries out of the
  // searches.
  t->index_count = t->version == 2 ? 9 : 15;
  const int spf = t->version == 0 ? 1152 : 576;
  for (int i = 0; i < 15; ++i) {
    long long b = i < t->index_count ? static_cast<long long>(kRates[t->version][i]) * 1000 * spf / S : 0;
    // Rounds down to whole bytes: 128 kbit/s at 44100 Hz gives 3343 bits, stored as 3336.
    t->frame_bits[i] = static_cast<int>(b / 8 * 8);
  }
  const int last = t->index_count - 1;
  const long long F = static_cast<long long>(R) * 576 * (t->version == 0 ? 2 : 1);
  if ((F / S) / 8 * 8 > t->frame_bits[last]) return 1;
  t->cycle = 1;
  t->cycle_bytes = 1;
  if (padding_mode == 0) return t->seq.init(F, S, t->index_count, t->frame_bits, 0);
  int p = 0;
  if (padding_mode == 2) p = 1;
  if (padding_mode == 3 && (F % S) > S / 2) p = 1;
  int lo = -1, hi = -1;
  for (int i = 1; i < t->index_count; ++i) {
    long long r = kRates[t->version][i] * 1000LL;
    if (r == R) {
      lo = hi = i;
      break;
    }
    if (r < R)
      lo = i;
    else {
      hi = i;
      break;
    }
  }
  // A rate just above the last entry whose frames still round to its size counts as that entry.
  if (hi < 0) hi = lo;
  if (lo < 0) return 1;
  long long Fp, D;
  if (lo == hi) {
    t->cycle = 1;
    t->cycle_bytes = p + t->frame_bits[lo] / 8;
    Fp = t->frame_bits[lo] + 8LL * p;
    D = 1;
  } else {
    long long Rlo = kRates[t->version][lo] * 1000LL, Rhi = kRates[t->version][hi] * 1000LL;
    // The cycle mixes frames of the two neighbouring rates. For 100 kbit/s at 48 kHz with p = 0,
    // 16000 and 12000 reduce to 4 and 3: three frames of 288 bytes and one of 336 make 1200 bytes,
    // and Fp / D is 38400 / 16 = 2400 bits, their mean.
    long long a = Rhi - Rlo, b = Rhi - R;
    reduce_fraction(a, b);
    t->cycle = static_cast<int>(a);
    Fp = 8 * ((R - Rlo) * (p + t->frame_bits[hi] / 8) / 1000 + (p + t->frame_bits[lo] / 8) * (Rhi - R) / 1000);
    D = (Rhi - Rlo) / 1000;
    t->cycle_bytes = static_cast<int>(t->cycle * (Fp / D) / 8);
  }
  return t->seq.init(Fp, D, t->index_count, t->frame_bits, p ? 2 : 1);
}

void frame_size_next(FrameSizeTable* t) { t->seq.next_frame(); }
int frame_size_index(const FrameSizeTable* t) { return t->seq.bitrate_index(); }
int frame_size_padding(const FrameSizeTable* t) { return t->seq.padding_bit(); }
int frame_size_bits(const FrameSizeTable* t, int index) {
  return (index >= 0 && index < 15) ? t->frame_bits[index] : 0;
}
int frame_size_cycle(const FrameSizeTable* t) { return t->cycle; }
int frame_size_cycle_bytes(const FrameSizeTable* t) { return t->cycle_bytes; }

int frame_size_pick_index(const FrameSizeTable* t, int bits, int* anc, int exclude_top) {
  int limit = t->index_count - (exclude_top ? 1 : 0);
  if (limit < 2) return 1;
  // A negative ancillary amount counts as none; the loop's extra 8 bits allow for a padding byte.
  int want = bits + (anc ? (*anc > 0 ? *anc : 0) : 0);
  int i = 1;
  while (t->frame_bits[i] + 8 < want && i + 1 < limit) ++i;
  if (anc && i == limit - 1 && *anc > 0) *anc = 0;
  return i;
}

}  // namespace MP3_CORE_NS
}  // namespace vtl::mp3
