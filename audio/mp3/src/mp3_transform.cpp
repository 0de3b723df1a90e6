#include "mp3_transform.h"

#include <cstring>

#include "mp3enc_api.h"

namespace vtl::mp3trans {

Mp3Transform::~Mp3Transform() {
  if (handle_) vtl::mp3::Mp3EncClose(handle_);
}

bool Mp3Transform::Open() {
  vtl::mp3::Mp3EncGetVersion();
  if (vtl::mp3::Mp3EncOpen(&handle_, static_cast<int>(rate_), static_cast<int>(bit_rate_), static_cast<int>(channels_),
                           0) != 0) {
    handle_ = nullptr;  // the library released it
    return false;
  }
  // A live encoder codes each frame on the streaming thread alone. Splitting a frame between
  // two threads makes every 26 ms frame wait for a second thread to be scheduled: on a busy
  // machine that wait, not the coding, sets the pace, the sound falls behind the picture and
  // the multiplexer's queue overflows.
  vtl::mp3::Mp3EncSetThreads(1);
  int values = 0;
  if (vtl::mp3::Mp3EncInit(handle_, &values) != 0 || values <= 0) {
    vtl::mp3::Mp3EncClose(handle_);
    handle_ = nullptr;
    return false;
  }
  const vtl::mp3::Mp3EncInfo info = vtl::mp3::Mp3EncGetInfo(handle_);
  if (info.nSampleRate != static_cast<int32_t>(rate_)) {
    // A rate the library would change cannot be stamped on the input's clock.
    vtl::mp3::Mp3EncClose(handle_);
    handle_ = nullptr;
    return false;
  }
  m_nSamplesNext = frame_values_ = values;
  queue_.set_format(rate_, values, channels_);
  return true;
}

int32_t Mp3Transform::Split(const uint8_t* out, int bytes, bool* discontinuity, const Deliver& deliver) {
  size_t pos = 0;
  while (pos < static_cast<size_t>(bytes)) {
    const size_t n = Mp3FrameLength(out + pos, static_cast<size_t>(bytes) - pos, rate_);
    if (n == 0) break;
    RefTime duration = 0;
    Mp3FrameDuration(out + pos, n, rate_, &duration);
    RefTime start, stop;
    if (!queue_.take_frame(duration, &start, &stop)) {
      // Frames beyond the counted ones (the library's delay at the end) follow back to back.
      start = last_stop_;
      stop = start + duration;
    }
    last_stop_ = stop;
    pos += n;
    // After a refused frame the rest of the call's frames are dropped, but still stamped and
    // counted, so the queue stays in step with the library.
    if (failure_ < 0) continue;
    const int32_t r = deliver(out + pos - n, n, start, stop, *discontinuity);
    *discontinuity = false;
    if (r < 0) failure_ = r;
  }
  return failure_;
}

int32_t Mp3Transform::Transform(const int16_t* pcm, size_t bytes, RefTime start, RefTime stop, bool discontinuity,
                                const Deliver& deliver) {
  const int32_t N = static_cast<int32_t>(bytes / 2);
  if (N == 0) return 0;  // nothing to code; an empty chunk must not reach the library (it would flush)
  if (!handle_ && !Open()) return kLibraryFailed;
  bool pushed = false;
  if (queue_.empty()) {
    queue_.push(start, stop, N, 0);
    pushed = true;
  } else {
    const int32_t P = m_nSamplesNext < frame_values_ ? m_nSamplesNext : 0;
    if (N > P) {
      queue_.push(start, stop, N, P);
      pushed = true;
    }
  }
  std::vector<float> in;
  std::vector<uint8_t> out(8192);
  int32_t consumed = 0;
  failure_ = 0;
  while (consumed < N) {
    int32_t k = m_nSamplesNext;
    if (k <= 0) return kLibraryFailed;  // the library always asks for at least one value
    if (consumed + k > N) k = N - consumed;
    in.resize(static_cast<size_t>(k));
    for (int32_t i = 0; i < k; ++i)
      in[static_cast<size_t>(i)] = static_cast<float>(pcm[consumed + i]) * (1.0f / 32768.0f);
    consumed += k;
    if (pushed) queue_.back().m_SamplesLeft -= k;
    // The library may leave values unconsumed when its output is full; offer them again.
    int offset = 0, remaining = k;
    for (;;) {
      int count = remaining, next = 0, written = 0;
      if (vtl::mp3::Mp3EncEncode(handle_, in.data() + offset, &count, &next, static_cast<int>(out.size()), out.data(),
                                 &written) != 0)
        return kLibraryFailed;
      m_nSamplesNext = next;
      if (written > 0) Split(out.data(), written, &discontinuity, deliver);
      if (count <= 0) break;
      if (count >= remaining && written <= 0) return kLibraryFailed;  // no progress
      offset += remaining - count;
      remaining = count;
    }
  }
  return failure_;
}

int32_t Mp3Transform::Flush(const Deliver& deliver) {
  if (!handle_) return 0;
  std::vector<uint8_t> out(8192);
  bool discontinuity = false;
  failure_ = 0;
  for (int guard = 0; guard < 64; ++guard) {
    int count = 0, next = 0, written = 0;
    float dummy = 0;
    if (vtl::mp3::Mp3EncEncode(handle_, &dummy, &count, &next, static_cast<int>(out.size()), out.data(), &written) != 0)
      return kLibraryFailed;
    if (written <= 0) break;
    Split(out.data(), written, &discontinuity, deliver);
  }
  // The stream is complete: a later stream starts a fresh library state.
  vtl::mp3::Mp3EncClose(handle_);
  handle_ = nullptr;
  queue_.clear();
  return failure_;
}

}  // namespace vtl::mp3trans
