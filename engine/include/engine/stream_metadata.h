// The session's metadata object ("onMetaData"): the user's own items, the preset name, the
// capture devices and the encoding parameters. It is handed to the multiplexer once per
// session (SetMuxMetadata) and sent to each server right after it published (the body of the
// "@setDataFrame" data message, BuildOnMetaDataBody).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "engine/log_sink.h"
#include "win/com.h"

namespace vtl::engine {

// What the metadata says, as the controller's accessors give it.
struct MetadataSettings {
  std::vector<std::pair<std::wstring, std::wstring>> custom;  // in list order
  std::wstring preset_name;

  bool video_encoded = false;
  std::wstring video_device_name;
  double actual_frame_rate = 0.0;  // m_ActualFrameRate
  int encoded_width = 0;           // m_iEncodedWidth: EncodedVideoSize, not the raw-margin size
  int encoded_height = 0;          // m_iEncodedHeight
  int video_codec = 0;             // 0 VP6, 1 H.264
  int video_datarate = 0;          // kbit/s
  int vp6_keyframe = 4;            // the encoder's key-frame interval index; reported plus 1
  float h264_level = 3.0f;         // 1b stored as 1.6
  int h264_profile = 66;

  bool audio_encoded = false;
  std::wstring audio_device_name;
  int audio_samplerate = 0;    // Hz
  int audio_channels = 2;      // 1 mono, 2 stereo, 3 parametric stereo
  int audio_input_volume = 0;  // percent
  int audio_codec = 0;         // 0 MP3, 1 Nellymoser, 2 AAC, 3 HE-AAC
  int audio_datarate = 0;      // kbit/s
};

struct MetadataItem {
  std::string name;
  bool is_number = false;
  double number = 0;
  std::string text;
};

enum class MetadataUse {
  kMultiplexer,  // without the items the multiplexer fills itself or that only servers get
  kServer,       // every item, with "creationdate"
};

// The largest metadata body: the length field of an RTMP message and of a ZKT tag is 24 bits.
inline constexpr size_t kMaxMetadataBodySize = 0xFFFFFF;

// The "avclevel" number: level x 10 rounded (fraction above .5 up), 1b (16) reported as 11.
int AvcLevelNumber(float level);
// Local time in the asctime form ("Wed Jun 30 21:49:08 1993\n").
std::string CreationDateText(std::time_t when);

// The items in order: custom items first, then the standard ones. A custom item that does not
// fit in the body beside everything before it and the standard items (or whose key is too long
// for a property name) is dropped, and the log says which.
std::vector<MetadataItem> CollectMetadataItems(const MetadataSettings& settings, MetadataUse use,
                                               const std::string& creation_date, LogSink* log);

// Hands the items to the multiplexer's output pin through IZktCustomMetaData; a pin without it
// gets nothing. Results are not examined (the multiplexer refuses the names it fills itself).
void SetMuxMetadata(IUnknown* mux_pin, const MetadataSettings& settings, LogSink* log);

// The "onMetaData" body sent as "@setDataFrame": the AMF0 string "onMetaData" and the object.
std::vector<uint8_t> BuildOnMetaDataBody(const MetadataSettings& settings, const std::string& creation_date,
                                         LogSink* log);

}  // namespace vtl::engine
