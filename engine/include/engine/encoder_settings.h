// The encoders' own parameters derived from the session's settings: the VP6 rate control,
// speed, buffer and quality values, and the timecode interval the multiplexer stamps with.
#pragma once

#include <cstdint>
#include <string>

namespace vtl::engine {

// The VP6 compressor's parameters, from the data rate, frame rate, encoded size and the five
// advanced option indices (keyframe frequency, quality, noise reduction, data-rate window,
// CPU usage).
struct Vp6Parameters {
  int noise_sensitivity = 0;
  int speed = 0;
  int buffer = 0;  // maximum, optimal and starting buffer level (the data-rate window)
  int quality = 0;
  int force_key_frame_every = 0;  // frames
  int key_frame_interval_ms = 0;
};

struct Vp6Options {
  int keyframe = 4, quality = 2, noise_reduction = 0, datarate_window = 2, cpu_usage = 3;
};

class DialogMain;

// What the video encoder is given, taken once from the session's settings (the profile, or the
// windowed page) when the encoding graph is built, and handed down by value: the encoder's
// settings step reads nothing back from the controller.
struct VideoEncoderSettings {
  int codec = 0;  // 0 VP6, 1 H.264
  int kbps = 0;
  double frame_rate = 0.0;
  int width = 0, height = 0;  // the encoded size
  Vp6Options vp6;
  int h264_profile = 0;  // profile_idc: 66, 77 (78 is refused)
  float h264_level = 0;  // -1: no usable level
};
VideoEncoderSettings VideoEncoderSettingsOf(const DialogMain& session);

// What the audio encoder is given, taken and handed down the same way.
struct AudioEncoderSettings {
  int codec = 0;  // 0 MP3, 1 Nellymoser, 2 AAC, 3 HE-AAC
  int kbps = 0;
  int channels = 1;  // 1 mono, 2 stereo, 3 parametric stereo
  int sample_rate = 0;
};
AudioEncoderSettings AudioEncoderSettingsOf(const DialogMain& session);

// The quality base of the bits available per pixel: 62, 56, 50, 40 or 32.
int Vp6BaseQuality(int kbps, double frame_rate, int width, int height);
Vp6Parameters Vp6ParametersFor(int kbps, double frame_rate, int width, int height, const Vp6Options& options);

// The AAC encoder's bit-rate index of a rate in kbit/s: its position in the encoder's list of
// rates, or 7 (20 kbit/s) for a rate not listed.
int AacBitrateIndexOf(int kbps);

// The time of `timecode_frames` frames at `frame_rate`, in 100-ns units, truncated toward zero.
// The frame count times 10^7 is taken in 64 bits, so rates of any size stay exact.
int64_t TimecodeInterval(int timecode_frames, double frame_rate);

// "h:mm:ss" of a time in milliseconds (whole hours, minutes and seconds, the sign kept).
std::wstring& FormatDuration(int ms, std::wstring& out);

}  // namespace vtl::engine
