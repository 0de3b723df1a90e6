// An ALSA capture PCM opened without ever waiting, that says how many frames it truly holds.
//
// An ALSA "file" PCM captures from its "infile". When that is a named pipe, the library opens
// it blocking (for ever while no program writes to it) and each read hands out as many frames
// as were asked for, whatever the pipe held: one read(2) of the pipe, the rest silence from the
// slave PCM, with nothing to tell them apart. So the pipe is held open for writing as well
// while the PCM is open (its open returns at once, and a feeder that goes away is a stall, not
// an end of file padded with silence), and reads ask only for the frames the pipe holds.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <string>

namespace vtl::devices::real {

class CapturePcm {
 public:
  CapturePcm() = default;
  ~CapturePcm() { Close(); }
  CapturePcm(const CapturePcm&) = delete;
  CapturePcm& operator=(const CapturePcm&) = delete;

  // Opens the PCM for capture in non-blocking mode; a negative errno on failure.
  int Open(const std::string& name);
  void Close();
  snd_pcm_t* get() const { return pcm_; }

  // The whole frames of `frame_bytes` a read can take now without any made up; -1 for a PCM
  // that answers that itself (a read of more than it holds returns what it holds, or -EAGAIN).
  long HeldFrames(size_t frame_bytes) const;

 private:
  snd_pcm_t* pcm_ = nullptr;
  int pipe_fd_ = -1;  // the input pipe of a "file" PCM, read and write
};

}  // namespace vtl::devices::real
