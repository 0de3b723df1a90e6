// Bit writer over a ring of 16-bit words, the frame assembler that cuts finished frames out of
// the side and main streams, the frame CRC step, and the frame-size chooser.
#pragma once
#include <cstdint>

#include "core_ns.h"

namespace mp3 {
namespace MP3_CORE_NS {

class BitStream {
 public:
  static BitStream* create(int capacity_bits);
  static void destroy(BitStream* s);

  // Appends the low n bits of value (n 0..32), most significant first. Higher bits of value
  // are masked off so that they can never corrupt the stream.
  void put_bits(uint32_t value, int n);
  // Removes and returns the next n bits (n 1..16).
  uint32_t get_bits(int n);
  void read_bytes(uint8_t* out, int n);
  int pending_bits() const { return static_cast<int>(put_pos_ - get_pos_); }
  int total_bits() const { return static_cast<int>(put_pos_); }
  int capacity_bits() const { return size_words_ * 16; }

 private:
  int size_words_ = 0;
  uint16_t* words_ = nullptr;
  uint64_t put_pos_ = 0;  // bits written
  uint64_t get_pos_ = 0;  // bits read
};

// Shifts the 8 bits of byte, most significant first, through a CRC register.
int crc_shift_byte(int poly, int top_mask, int reg, int byte);

class FrameAssembler {
 public:
  static constexpr int kQueue = 64;
  void init(BitStream* side, BitStream* main);
  // Queues one frame, then writes every complete frame in order while it fits into the
  // capacity bytes of out; a frame that does not fit stays queued for a later call. Returns the
  // bytes written; -1 when the queue is full (the frame is not queued).
  int emit_frames(bool crc_on, int side_bits, int main_bits, uint8_t* out, int capacity);
  // Writes every queued frame (main data missing at the end becomes zero bytes) while it fits.
  int flush_frames(bool crc_on, uint8_t* out, int capacity);
  int queued() const { return (tail_ - head_ + kQueue) % kQueue; }
  int emitted_count = 0;
  int emitted_bytes[kQueue] = {};

 private:
  int write_one(bool crc_on, bool flush, uint8_t* out);
  struct Entry {
    int side_bits, main_bits;
  };
  Entry queue_[kQueue] = {};
  BitStream* side_ = nullptr;
  BitStream* main_ = nullptr;
  int head_ = 0, tail_ = 0;
};

class FrameSizeChooser {
 public:
  // sizes[0..count-1]: frame lengths in bits, ascending. Returns 0, or 1 when num/den lies
  // outside sizes[0] .. sizes[count-1] + 8.
  int init(long long num, long long den, int count, const int* sizes, int mode);
  int next_frame();
  int bitrate_index() const { return use_high ? index_high : index_low; }
  int padding_bit() const { return padding; }

  long long den = 1, num = 0, err = 0;
  int use_high = 0, padding = 0, mode = 0;
  int index_low = 0, index_high = 0, size_low = 0, size_high = 0;
};

void reduce_fraction(long long& a, long long& b);

}  // namespace MP3_CORE_NS
}  // namespace mp3
