/*
 * Gives encoded MP3 frames time stamps derived from the input that produced them. push queues one
 * item per input with the number of frames that begin in it, and take_frame hands out stamps from
 * the oldest item until that count is used up. The free functions read frame headers to measure
 * encoded data and share no state with the queue.
 */
#include "mp3_time_queue.h"

namespace vtl::mp3trans {

void Mp3TimeQueue::push(RefTime start, RefTime stop, int32_t n, int32_t p) {
  Item it;
  it.m_Start = start;
  it.m_Stop = stop;
  it.m_Samples = it.m_SamplesLeft = n;
  it.m_Mp3FramesOutput = 0;
  it.m_SamplesPrevious = p;
  const int32_t f = m_MP3FrameSize;
  // Samples still missing from the last frame. With n=4410, p=1000, f=2304, 3410 remain, so 1198
  // are missing and the item counts 2 frames.
  it.m_SampleNext = (n - p) % f == 0 ? 0 : f * ((n - p) / f + 1) - n + p;
  it.m_Mp3Frames = (n - p + it.m_SampleNext) / f;
  // The first p samples belong to an earlier frame, so this item's first frame starts after them.
  // Dividing by channels times rate means counts cover all channels.
  it.m_Mp3StartTime = start + static_cast<RefTime>(static_cast<double>(p) / (m_channels * m_rate) * 10000000.0);
  m_ItemsList.push_back(it);
}

bool Mp3TimeQueue::take_frame(RefTime duration, RefTime* start, RefTime* stop) {
  if (m_ItemsList.empty()) return false;
  Item& it = m_ItemsList.front();
  *start = it.m_Mp3StartTime;
  *stop = *start + duration;
  it.m_Mp3StartTime = *stop;
  // Dropping the item makes the next frame start from the next input's own stamp, so rounding
  // errors don't build up across inputs.
  if (++it.m_Mp3FramesOutput >= it.m_Mp3Frames) m_ItemsList.pop_front();
  return true;
}

namespace {

struct Header {
  int version;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  int kbps;
  uint32_t rate;
  int padding;
};

bool ParseHeader(const uint8_t* b, uint32_t want_rate, Header* h) {
  if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
  const int version = (b[1] >> 3) & 3;
  if (version == 1) return false;
  if (((b[1] >> 1) & 3) != 1) return false;  // Layer III
  static const int kMpeg1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static const int kMpeg2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
  static const uint32_t kRates[3][3] = {{11025, 12000, 8000}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  const int bi = b[2] >> 4, ri = (b[2] >> 2) & 3;
  if (ri == 3) return false;
  h->version = version;
  h->kbps = version == 3 ? kMpeg1[bi] : kMpeg2[bi];
  h->rate = kRates[version == 3 ? 2 : version == 2 ? 1 : 0][ri];
  h->padding = (b[2] >> 1) & 1;
  // Bit rate indexes 0 and 15 map to 0 and are refused.
  return h->kbps != 0 && h->rate == want_rate;
}

}  // namespace

size_t Mp3FrameLength(const uint8_t* buf, size_t len, uint32_t rate) {
  if (len < 5) return 0;
  Header h{};
  if (!ParseHeader(buf, rate, &h)) return 0;
  // MPEG-1 at 128 kbit/s and 44100 Hz gives 417 bytes, or 418 with padding.
  const size_t n = static_cast<size_t>((h.version == 3 ? 144 : 72) * h.kbps * 1000 / h.rate) +
                   static_cast<size_t>(h.padding);
  return n <= len ? n : 0;
}

bool Mp3FrameDuration(const uint8_t* buf, size_t len, uint32_t rate, RefTime* duration) {
  if (len <= 4) return false;
  double total = 0;
  size_t pos = 0;
  while (pos < len) {
    const size_t n = Mp3FrameLength(buf + pos, len - pos, rate);
    if (n == 0) {
      if (pos == 0) return false;
      break;  // trailing bytes that hold no whole frame
    }
    Header h{};
    if (!ParseHeader(buf + pos, rate, &h)) break;
    const double samples = h.version == 3 ? 1152 : 576;
    // The sum is cut to whole 100 ns units after each frame: 261224 for one 1152-sample frame at
    // 44100 Hz, 522448 for two.
    total = static_cast<double>(static_cast<RefTime>(total + samples / h.rate * 10000000.0));
    pos += n;
  }
  *duration = static_cast<RefTime>(total);
  return true;
}

}  // namespace vtl::mp3trans
