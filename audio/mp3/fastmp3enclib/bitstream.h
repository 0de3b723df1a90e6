// Bit writer over a ring of 16-bit words, the frame assembler that cuts finished frames out of
// the side and main streams, the frame CRC step, and the frame-size chooser.
#pragma once
#include <cstdint>

#include "core_ns.h"

namespace vtl::mp3 {
namespace MP3_CORE_NS {

class BitStream {
 public:
  static BitStream* create(int capacity_bits);
  static void destroy(BitStream* s);

  // Appends the low n bits of value (n 0..32), most significant first. Higher bits of value
  // are masked off so that they can never corrupt the stream. Fields above 16 bits go in two
  // pieces.
  void put_bits(uint32_t value, int n) {
    if (n <= 0) return;
    if (n > 32) n = 32;
    if (n > 16) {
      put16(value >> 16, n - 16);
      put16(value & 0xffffu, 16);
    } else {
      put16(value, n);
    }
  }
  // Appends the low n bits of value (n 1..16).
  void put16(uint32_t value, int n) {
    const uint64_t v = value & ((1u << n) - 1u);
    // put_acc_ holds the put_fill_ (0..15) bits of the word being filled, right-aligned; with
    // up to 16 more bits it completes at most one word.
    put_acc_ = (put_acc_ << n) | v;
    put_fill_ += n;
    put_pos_ += static_cast<uint64_t>(n);
    if (put_fill_ >= 16) {
      put_fill_ -= 16;
      words_[put_index_] = static_cast<uint16_t>(put_acc_ >> put_fill_);
      if (++put_index_ == size_words_) put_index_ = 0;
    }
    put_acc_ &= (uint64_t{1} << put_fill_) - 1u;
  }
  // Removes and returns the next n bits (n 0..32; fields above 16 bits come in two reads).
  uint32_t get_bits(int n);
  void read_bytes(uint8_t* out, int n);
  int pending_bits() const { return static_cast<int>(put_pos_ - get_pos_); }
  int total_bits() const { return static_cast<int>(put_pos_); }
  int capacity_bits() const { return size_words_ * 16; }

 private:
  // Takes the next whole word; the reader stands on a word boundary.
  uint32_t get_word() {
    const uint32_t w = word_at(get_index_);
    if (++get_index_ == size_words_) get_index_ = 0;
    get_pos_ += 16;
    return w;
  }
  // The ring word at index i as the reader sees it: the word being filled is kept in put_acc_
  // until it is complete, so its written bits are merged over the ring's older contents (the
  // unwritten low bits may still be unread bits of the previous lap when the ring is full).
  uint32_t word_at(int i) const { return (i == put_index_ ? merge_partial(words_[i]) : words_[i]) & 0xffffu; }
  // The word being filled, w, with its written bits (the upper put_fill_ bits) taken from
  // put_acc_; its lower bits stay as they were.
  uint32_t merge_partial(uint32_t w) const {
    if (put_fill_ == 0) return w;
    const int free = 16 - put_fill_;
    return (w & ((1u << free) - 1u)) | (static_cast<uint32_t>(put_acc_) << free);
  }
  int size_words_ = 0;
  uint16_t* words_ = nullptr;
  uint64_t put_acc_ = 0;
  int put_fill_ = 0;      // bits in put_acc_ (0..15)
  int put_index_ = 0;     // ring index of the word being filled
  int get_index_ = 0;     // ring index of the word the reader stands in
  int get_off_ = 0;       // bits of that word already read (0..15)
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
}  // namespace vtl::mp3
