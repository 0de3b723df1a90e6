// Real media made by ffmpeg's own encoders, split into the units the encoders of this system
// hand to the multiplexer: MP3 frames, AAC raw frames with their AudioSpecificConfig, and H.264
// access units as length-prefixed NAL units with an AVC decoder configuration record.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fixtures {

// Runs a shell command; returns its exit status and puts stdout (and stderr when asked) in `out`.
int Run(const std::string& command, std::string* out = nullptr, bool with_stderr = false);
bool HaveTool(const char* name);
// A fresh folder under TMPDIR, removed by the destructor.
struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
  std::string File(const std::string& name) const { return path + "/" + name; }
};
std::vector<uint8_t> ReadFile(const std::string& path);

// Two seconds of ffmpeg's test pattern, 320x240 at 25 frames/s, as an H.264 Annex B stream with
// a key frame each second; two seconds of a 440 Hz tone at 44.1 kHz as ADTS AAC or as a bare MP3
// stream (no ID3, no Xing frame), both at 96 kbit/s. Each returns ffmpeg's exit status.
int EncodeTestVideo(const std::string& path, int b_frames = 0);
int EncodeTestAudio(const std::string& path, bool aac, int channels = 2);
// The "key=value" lines of a tool's output (ffprobe's default writer), each key with its values
// in the order they came.
std::map<std::string, std::vector<std::string>> KeyValues(const std::string& text);

struct Mp3Frame {
  std::vector<uint8_t> data;
};
// MPEG audio frames of a headerless MP3 stream (no ID3, no Xing frame expected, both skipped).
std::vector<Mp3Frame> SplitMp3(const std::vector<uint8_t>& stream, uint32_t* sample_rate, uint32_t* channels,
                               uint32_t* samples_per_frame);

struct AacStream {
  std::vector<std::vector<uint8_t>> frames;  // raw frames, ADTS headers removed
  std::vector<uint8_t> asc;                  // AudioSpecificConfig
  uint32_t sample_rate = 0;
  uint32_t channels = 0;
};
AacStream SplitAdts(const std::vector<uint8_t>& stream);

struct AvcAccessUnit {
  std::vector<uint8_t> nals;  // each NAL behind a 4-byte big-endian length
  bool key = false;
  int first_vcl_type = 0;
};
struct AvcStream {
  std::vector<AvcAccessUnit> units;
  std::vector<uint8_t> config;  // AVC decoder configuration record
};
// Annex B byte stream -> access units; SPS and PPS go into the configuration record only.
AvcStream SplitAnnexB(const std::vector<uint8_t>& stream);

}  // namespace fixtures
