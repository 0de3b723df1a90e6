// A scripted engine for the filter tests: one NAL unit per frame, committed on the next encode
// call of the same instance (or when the instance is done), as the real engine does. An
// instance can be muted to play an engine that stops producing.
#pragma once

#include <cstring>
#include <deque>
#include <vector>

#include "corbrin/corbrin.h"

namespace fake {

// pending holds the numbers of frames encoded but not yet written out. bit_rate is read once at
// creation, so it shows the settings this instance was started with.
struct Instance {
  CorbrinStream* stream = nullptr;
  std::deque<int> pending;
  bool muted = false;
  int bit_rate = 0;
};

// Shared by all instances. frames keeps counting across them, so a test can see lost or reordered
// units after a hand-over.
struct State {
  std::vector<Instance*> created;
  int frames = 0;
  int32_t check_result = 0;
  int encode_calls = 0;
};
inline State g;

// The start code, a header that marks only frame 0 as IDR, then the frame number, high byte first:
// frame 258 ends in 0, 0, 1, 2.
inline std::vector<uint8_t> unit(int frame) {
  std::vector<uint8_t> u{0, 0, 0, 1, static_cast<uint8_t>(frame == 0 ? 0x65 : 0x41)};
  for (int s = 24; s >= 0; s -= 8) u.push_back(static_cast<uint8_t>(frame >> s));
  return u;
}
// Skips the sample's 8-byte prefix and the NAL header, so the sample must hold at least 13 bytes.
inline int frame_of(const std::vector<uint8_t>& sample) {  // from an output sample's payload
  int f = 0;
  for (int i = 0; i < 4; ++i) f = f << 8 | sample[9 + i];
  return f;
}

inline void commit(Instance* in) {
  while (!in->pending.empty()) {
    int f = in->pending.front();
    in->pending.pop_front();
    // A muted instance still empties its queue, so those units are lost even if it is unmuted
    // later.
    if (in->muted) continue;
    auto u = unit(f);
    uint8_t* p = in->stream->request(in->stream, static_cast<int32_t>(u.size()));
    std::memcpy(p, u.data(), u.size());
    in->stream->confirm(in->stream, static_cast<int32_t>(u.size()));
  }
}

inline void set_defaults(void* s, int32_t preset, int32_t) {
  std::memset(s, 0, kCorbrinSettingsSize);
  auto* b = static_cast<uint8_t*>(s);
  int32_t v = preset;
  std::memcpy(b, &v, 4);
  v = 31;
  std::memcpy(b + 4, &v, 4);
  v = 777;  // a value only the preset writes
  std::memcpy(b + 80, &v, 4);
  std::memcpy(b + 72, &v, 4);
}
inline int32_t check(CorbrinResolver, void*, int32_t, int32_t) { return g.check_result; }
// Offset 80 is the bit rate in the settings record.
inline CorbrinHandle create(CorbrinResolver, void* s, int32_t, int32_t, int32_t, int32_t) {
  auto* in = new Instance;
  std::memcpy(&in->bit_rate, static_cast<uint8_t*>(s) + 80, 4);
  g.created.push_back(in);
  return in;
}
inline int32_t init(CorbrinHandle h, CorbrinStream* s, int32_t, const int32_t*) {
  static_cast<Instance*>(h)->stream = s;
  return 0;
}
inline int32_t encode(CorbrinHandle h, const uint8_t*, int32_t, int32_t, int32_t, uint32_t, uint32_t,
                      CorbrinFrameInfo* info) {
  auto* in = static_cast<Instance*>(h);
  ++g.encode_calls;
  // Earlier frames are written before this one is queued, so the call for frame 3 delivers frame
  // 2.
  commit(in);
  in->pending.push_back(g.frames++);
  if (info && info->preview) {
    // frames has already been advanced here, so the first picture is marked 1, not 0.
    info->preview->plane[0][0] = static_cast<uint8_t>(g.frames);
    info->preview->flags |= kCorbrinPreviewWritten;
  }
  return 0;
}
// Writes a 5-byte SPS and a 4-byte PPS, each behind a start code. Profile and level come from the
// record, with level 16 written as 11.
inline int32_t params(CorbrinHandle, void* s, uint8_t* buf, int32_t* len, int32_t) {
  int32_t preset, level;
  std::memcpy(&preset, s, 4);
  std::memcpy(&level, static_cast<uint8_t*>(s) + 4, 4);
  std::vector<uint8_t> d{0,    0,
                         0,    1,
                         0x67, static_cast<uint8_t>(preset == 2 ? 77 : 66),
                         0,    static_cast<uint8_t>(level == 16 ? 11 : level),
                         0xAC, 0,
                         0,    0,
                         1,    0x68,
                         0xCE, 0x38,
                         0x80, 0,
                         0,    0,
                         1,    0x06,
                         0x05};  // an SEI, to be ignored
  std::memcpy(buf, d.data(), d.size());
  *len = static_cast<int32_t>(d.size());
  return 0;
}
// Flushes the last queued frame, which no further encode call would push out.
inline int32_t done(CorbrinHandle h, int32_t) {
  commit(static_cast<Instance*>(h));
  return 0;
}
inline void free_(CorbrinHandle h) {
  auto* in = static_cast<Instance*>(h);
  // The entry is nulled, not erased, so the indexes of later instances stay valid and a test can
  // see that this one is gone.
  for (auto& p : g.created)
    if (p == in) p = nullptr;
  delete in;
}

inline const CorbrinApi api{&set_defaults, &check, &create, &init, &encode, &params, &done, &free_};

// Frame numbers restart at 0, so the next unit is an IDR again.
inline void reset() { g = State{}; }

}  // namespace fake
