// Time stamps of the MP3 encoder filter's output: every input chunk that begins at least one
// MP3 frame becomes an item, and frames are stamped from the time of the first input value
// that went into them, later frames of the same item following at the frame duration. The
// library's coding delay is not taken off: the first frame starts at the first sample's
// capture time, as the AAC and Nellymoser filters' first frames do, and every frame lasts its
// own duration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

namespace vtl::mp3trans {

using RefTime = int64_t;  // 100-ns units

class Mp3TimeQueue {
 public:
  struct Item {
    RefTime m_Start = 0;
    RefTime m_Stop = 0;
    RefTime m_Mp3StartTime = 0;
    int32_t m_Samples = 0;
    int32_t m_SamplesLeft = 0;
    int32_t m_Mp3Frames = 0;
    int32_t m_Mp3FramesOutput = 0;
    int32_t m_SamplesPrevious = 0;
    int32_t m_SampleNext = 0;
  };

  // Input rate in Hz, values per MP3 frame (samples per channel per frame x channels), channels.
  void set_format(uint32_t rate, int32_t frame_values, uint32_t channels) {
    m_rate = rate;
    m_MP3FrameSize = frame_values;
    m_channels = channels;
  }
  // Registers an input chunk of n values whose first p values complete a frame begun earlier.
  void push(RefTime start, RefTime stop, int32_t n, int32_t p);

  // Stamps the next frame (duration d) and counts it as delivered, whether or not the
  // downstream side then takes it, so that times and counts never drift apart. False when
  // the queue is empty.
  bool take_frame(RefTime duration, RefTime* start, RefTime* stop);

  bool empty() const { return m_ItemsList.empty(); }
  size_t size() const { return m_ItemsList.size(); }
  const Item& front() const { return m_ItemsList.front(); }
  const Item& back() const { return m_ItemsList.back(); }
  Item& back() { return m_ItemsList.back(); }
  void clear() { m_ItemsList.clear(); }

 private:
  std::list<Item> m_ItemsList;
  uint32_t m_rate = 0;
  int32_t m_MP3FrameSize = 0;
  uint32_t m_channels = 0;
};

// Length in bytes of the Layer III frame at the start of buf (0 when fewer than 5 bytes remain,
// the header is not a Layer III header at `rate`, or the frame does not fit).
size_t Mp3FrameLength(const uint8_t* buf, size_t len, uint32_t rate);
// Duration in 100-ns units of the frames held back to back in buf; false when buf holds 4
// bytes or fewer or a header is invalid.
bool Mp3FrameDuration(const uint8_t* buf, size_t len, uint32_t rate, RefTime* duration);

}  // namespace vtl::mp3trans
