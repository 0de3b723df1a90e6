// The journal of a ZKM file being written: a small file beside it ("<file>.journal") that
// holds what the file's index is built from, so that a file whose writer never finished it (a
// killed process, a crash, a power loss) can get its index afterwards.
//
// Layout (integers little-endian): a 76-byte header, then records.
//   header: "VTLZKMJ" 0x01; has_audio, has_video, has_data, audio_codec (one byte each); the
//           video record (5 x int32) and the audio record (5 x int32, bit rate as the 8 bytes
//           of a double); the position of the "mdat" header (uint64); the creation time
//           (uint64, seconds since 1904).
//   'S' sample: track (0 video, 1 audio, 2 data), length in the file (uint32), time stamp in
//           ms (uint32), file offset (uint64); 18 bytes.
//   'A' the AVC decoder configuration record, 'C' the AAC AudioSpecificConfig: length (uint32,
//           at most kMaxConfig), then the bytes. A later one replaces an earlier one.
// A record is appended only after its sample's bytes were handed to the system, so every
// sample the journal names was written before it. A reader stops at the first incomplete or
// unknown record: what was being written when the process died is left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zktmux/zkm_track_params.h"

namespace vtl::zktmux::zkm {

constexpr size_t kJournalHeaderSize = 76;
constexpr uint32_t kMaxConfig = 1u << 20;

struct JournalHeader {
  bool has_audio = false, has_video = false, has_data = false;
  int audio_codec = 1;
  VideoTrackParams video;
  AudioTrackParams audio;
  uint64_t mdat_position = 0;
  uint64_t creation_time = 0;
};

struct JournalSample {
  uint8_t track = 0;
  uint32_t length = 0;
  uint32_t time_ms = 0;
  uint64_t offset = 0;
};

struct Journal {
  JournalHeader header;
  std::vector<uint8_t> avcc, asc;
  std::vector<JournalSample> samples;
  size_t valid_bytes = 0;  // the bytes read as whole records (header included)
};

// The journal's name for the file at `path`.
std::string JournalPath(const std::string& path);
constexpr const char kJournalSuffix[] = ".journal";

std::vector<uint8_t> EncodeJournalHeader(const JournalHeader& h);
void AppendSampleRecord(std::vector<uint8_t>& out, const JournalSample& s);
void AppendConfigRecord(std::vector<uint8_t>& out, char kind, const uint8_t* data, size_t size);

// Reads a journal: false when the header is not a journal's (or its values are out of range);
// otherwise the records up to the first incomplete or invalid one.
bool ParseJournal(const uint8_t* data, size_t size, Journal* out);

}  // namespace vtl::zktmux::zkm
