// A VP6 and MP3 session's metadata settings for the metadata tests to start from.
#pragma once

#include "engine/stream_metadata.h"

namespace vtl::engine::testing {

inline MetadataSettings Session() {
  MetadataSettings s;
  s.preset_name = L"Custom";
  s.video_encoded = true;
  s.video_device_name = L"Test Pattern Camera";
  s.actual_frame_rate = 29.97;
  s.encoded_width = 640;
  s.encoded_height = 480;
  s.video_codec = 0;
  s.video_datarate = 650;
  s.audio_encoded = true;
  s.audio_device_name = L"Test Tone Microphone";
  s.audio_samplerate = 44100;
  s.audio_channels = 2;
  s.audio_input_volume = 80;
  s.audio_codec = 0;
  s.audio_datarate = 96;
  return s;
}

}  // namespace vtl::engine::testing
