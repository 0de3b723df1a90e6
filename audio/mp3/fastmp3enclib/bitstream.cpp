/*
 * Reads bits back out of the word ring, cuts finished MP3 frames from two such streams and picks a
 * length for each frame. One stream carries headers and side data, the other main data;
 * FrameAssembler borrows both from init() and holds a queued frame until enough main bits are
 * pending. It consumes both strictly in queue order, so the announced sizes must match what was
 * written. FrameSizeChooser works apart from this and carries its rounding error from frame to
 * frame.
 */
#include "bitstream.h"

#include <cstdlib>
#include <new>

#include "mp3_alloc.h"

namespace vtl::mp3 {
namespace MP3_CORE_NS {

BitStream* BitStream::create(int capacity_bits) {
  if (capacity_bits <= 0) return nullptr;
  void* mem = Mp3AlignedCalloc(1, sizeof(BitStream));
  if (!mem) return nullptr;
  auto* s = new (mem) BitStream();
  // Rounds up to whole words: 100 bits give (100 + 15) / 16 = 7 words.
  s->size_words_ = (capacity_bits + 15) / 16;
  s->words_ = static_cast<uint16_t*>(Mp3AlignedCalloc(s->size_words_, 2));
  if (!s->words_) {
    Mp3EncAlignedRelease(mem);
    return nullptr;
  }
  return s;
}

void BitStream::destroy(BitStream* s) {
  if (!s) return;
  Mp3EncAlignedRelease(s->words_);
  // create() built the object in aligned memory, so the destructor is called by hand and delete
  // must not be used.
  s->~BitStream();
  Mp3EncAlignedRelease(s);
}

uint32_t BitStream::get_bits(int n) {
  if (n <= 0) return 0;
  if (n > 16) {
    if (n > 32) n = 32;
    const uint32_t high = get_bits(n - 16);
    return (high << 16) | get_bits(16);
  }
  uint32_t two = word_at(get_index_) << 16;
  int next = get_index_ + 1;
  if (next == size_words_) next = 0;
  two |= word_at(next);
  // get_off_ (at most 15) plus n (at most 16) stays inside the 32-bit window. With get_off_ 12 and
  // n 8, this keeps the last 4 bits of one word and the first 4 of the next, and get_off_ ends at
  // 20 - 16 = 4.
  const uint32_t r = (two << get_off_) >> (32 - n);
  get_off_ += n;
  if (get_off_ >= 16) {
    get_off_ -= 16;
    get_index_ = next;
  }
  get_pos_ += static_cast<uint64_t>(n);
  return r;
}

void BitStream::read_bytes(uint8_t* out, int n) {
  int i = 0;
  // Whole words once the reader is word aligned, single bytes otherwise.
  if (get_off_ & 7) {
    for (; i < n; ++i) out[i] = static_cast<uint8_t>(get_bits(8));
    return;
  }
  // From offset 8, one byte brings the reader to the word boundary that get_word() needs.
  if (i < n && get_off_ != 0) out[i++] = static_cast<uint8_t>(get_bits(8));
  for (; n - i >= 2; i += 2) {
    const uint32_t w = get_word();
    out[i] = static_cast<uint8_t>(w >> 8);
    out[i + 1] = static_cast<uint8_t>(w & 0xff);
  }
  if (i < n) out[i] = static_cast<uint8_t>(get_bits(8));
}

int crc_shift_byte(int poly, int top_mask, int reg, int byte) {
  for (int b = 7; b >= 0; --b) {
    bool t = ((reg & top_mask) != 0) != (((byte >> b) & 1) != 0);
    reg = static_cast<int>((static_cast<unsigned>(reg) << 1) & 0xffffu);
    if (t) reg ^= poly;
  }
  return reg;
}

void FrameAssembler::init(BitStream* side, BitStream* main) {
  side_ = side;
  main_ = main;
  head_ = tail_ = 0;
  emitted_count = 0;
}

int FrameAssembler::write_one(bool crc_on, bool flush, uint8_t* out) {
  const Entry& e = queue_[head_];
  const int header_bytes = crc_on ? 6 : 4;
  int pos = 0;
  side_->read_bytes(out, 4);
  pos = 4;
  int reg = 0xffff;
  if (crc_on) {
    // The CRC covers the last two header bytes and the side data, but not its own field.
    reg = crc_shift_byte(0x8005, 0x8000, reg, out[2]);
    reg = crc_shift_byte(0x8005, 0x8000, reg, out[3]);
    // These two bytes only hold the place of the CRC; reading them keeps the side stream in step,
    // and they are overwritten below.
    side_->read_bytes(out + pos, 2);
    pos += 2;
  }
  int side_len = e.side_bits / 8 - header_bytes;
  side_->read_bytes(out + pos, side_len);
  if (crc_on) {
    for (int i = 0; i < side_len; ++i) reg = crc_shift_byte(0x8005, 0x8000, reg, out[pos + i]);
    out[pos - 2] = static_cast<uint8_t>((reg >> 8) & 0xff);
    out[pos - 1] = static_cast<uint8_t>(reg & 0xff);
  }
  pos += side_len;
  int main_bytes = e.main_bits / 8;
  if (!flush) {
    main_->read_bytes(out + pos, main_bytes);
  } else {
    int have = main_->pending_bits() / 8;
    if (have > main_bytes) have = main_bytes;
    main_->read_bytes(out + pos, have);
    for (int i = have; i < main_bytes; ++i) out[pos + i] = 0;
  }
  pos += main_bytes;
  head_ = (head_ + 1) % kQueue;
  if (emitted_count < kQueue) emitted_bytes[emitted_count] = pos;
  ++emitted_count;
  return pos;
}

int FrameAssembler::emit_frames(bool crc_on, int side_bits, int main_bits, uint8_t* out, int capacity) {
  // One slot stays empty so that head_ == tail_ can only mean an empty queue; at most 63 frames
  // wait.
  if ((tail_ + 1) % kQueue == head_) return -1;
  queue_[tail_] = {side_bits, main_bits};
  tail_ = (tail_ + 1) % kQueue;
  int pos = 0;
  while (head_ != tail_ && main_->pending_bits() >= queue_[head_].main_bits) {
    int bytes = queue_[head_].side_bits / 8 + queue_[head_].main_bits / 8;
    if (!out || pos + bytes > capacity) break;
    pos += write_one(crc_on, false, out + pos);
  }
  return pos;
}

int FrameAssembler::flush_frames(bool crc_on, uint8_t* out, int capacity) {
  int pos = 0;
  while (head_ != tail_) {
    int bytes = queue_[head_].side_bits / 8 + queue_[head_].main_bits / 8;
    if (!out || pos + bytes > capacity) break;
    pos += write_one(crc_on, true, out + pos);
  }
  if (head_ == tail_) {
    // Bits short of a whole byte are dropped.
    int rest = main_->pending_bits();
    while (rest >= 16) {
      main_->get_bits(16);
      rest -= 16;
    }
    if (rest > 0) main_->get_bits(rest);
  }
  return pos;
}

void reduce_fraction(long long& a, long long& b) {
  static const int primes[] = {2, 3, 5, 7, 11, 13, 17, 19};
  for (int p : primes)
    while (a % p == 0 && b % p == 0 && a != 0) {
      a /= p;
      b /= p;
    }
}

int FrameSizeChooser::init(long long n, long long d, int count, const int* sizes, int m) {
  reduce_fraction(n, d);
  den = d;
  num = n;
  err = 0;
  use_high = padding = 0;
  if (count < 1 || d <= 0) return 1;
  // The upper limit allows for the largest size with its 8 padding bits.
  if (num < den * sizes[0] || num > den * (sizes[count - 1] + 8LL)) return 1;
  int i = 0;
  while (i + 1 < count && den * sizes[i + 1] <= num) ++i;
  index_low = i;
  if (den * sizes[i] == num)
    index_high = i;
  else
    index_high = (i + 1 < count) ? i + 1 : i;
  size_low = sizes[index_low];
  size_high = sizes[index_high];
  mode = m;
  return 0;
}

int FrameSizeChooser::next_frame() {
  const long long e = err - num;
  struct Cand {
    int high, pad, len;
  };
  const Cand c[4] = {{0, 0, size_low}, {0, 1, size_low + 8}, {1, 0, size_high}, {1, 1, size_high + 8}};
  long long best = -1;
  int win = 0;
  for (int i = 0; i < 4; ++i) {
    if (mode == 2 && !c[i].pad) continue;
    if (mode == 1 && c[i].pad) continue;
    long long v = e + den * c[i].len;
    if (v < 0) v = -v;
    // The strict comparison keeps the earlier candidate on a tie, so the low, unpadded size is
    // preferred.
    if (best < 0 || v < best) {
      best = v;
      win = i;
    }
  }
  use_high = c[win].high;
  padding = c[win].pad;
  // Carries the surplus, scaled by den, into the next choice. With num 163840, den 49 and err 0, a
  // length of 3344 leaves 49 * 3344 - 163840 = 16.
  err = e + den * c[win].len;
  return 0;
}

}  // namespace MP3_CORE_NS
}  // namespace vtl::mp3
