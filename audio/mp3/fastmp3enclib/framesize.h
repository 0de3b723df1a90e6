// Frame sizes of every bit-rate index at the stream's rate, and the per-frame sequence of
// bit-rate indices and padding bytes whose mean equals the requested bit rate.
#pragma once
#include "bitstream.h"

namespace vtl::mp3 {
namespace MP3_CORE_NS {

struct FrameSizeTable {
  int version = 0;      // 0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5
  int index_count = 0;  // 15 or 9
  int frame_bits[15] = {};
  int cycle = 1;
  int cycle_bytes = 1;
  FrameSizeChooser seq;
};

// Bit rates in kbit/s per version and index (index 0 free format).
int bitrate_kbps(int version, int index);

int frame_size_table_create(FrameSizeTable** out);
void frame_size_table_free(FrameSizeTable* t);
int frame_size_table_configure(FrameSizeTable* t, int bit_rate, int sample_rate, int padding_mode);
void frame_size_next(FrameSizeTable* t);
int frame_size_index(const FrameSizeTable* t);
int frame_size_padding(const FrameSizeTable* t);
int frame_size_bits(const FrameSizeTable* t, int index);
int frame_size_pick_index(const FrameSizeTable* t, int bits, int* ancillary_bits, int exclude_top);
int frame_size_cycle(const FrameSizeTable* t);
int frame_size_cycle_bytes(const FrameSizeTable* t);

}  // namespace MP3_CORE_NS
}  // namespace vtl::mp3
