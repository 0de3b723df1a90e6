// An independent reader of the surround packets the MP3 library writes as ancillary data: the
// packet framing with its CRC-12 (computed bit by bit here), and the payload's header,
// level-difference and coherence sections decoded back to parameter indices.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace surroundtest {

struct Slot {
  int active[6];
  int fineUsed;    // 1: refinement sent (fine indices), 0: coarse indices, -1: no flag (all 0 dB)
  int cld[5][20];  // per set and band (LFE set: band 0), on the fine 3 dB scale 0..16
  int icc[20];     // 0..7
};

struct Payload {
  Slot slot[2];
  int huffmanSets;  // sets coded with paired codes (both kinds)
  int pcmSets;
  int cldLavMax;  // largest LAV of a Huffman-coded level-difference set (0: none)
  int iccLavMin;  // smallest LAV of a Huffman-coded coherence set (0: none)
};

int crc12(const uint8_t* p, size_t n);

// Checks the packet framing at p (at most n bytes available); returns the packet length, or 0
// with *error set.
int parse_packet(const uint8_t* p, size_t n, std::vector<uint8_t>* payload, std::string* error);

// Decodes a payload with `bands` parameter bands. Returns false with *error set when the bits do
// not form a valid payload.
bool parse_payload(const std::vector<uint8_t>& payload, int bands, Payload* out, std::string* error);

// Splits an MP3 stream into frames and returns the ancillary bytes that follow each frame's
// main data (up to where the next frame's main data starts; the last frame gets none).
bool ancillary_regions(const std::vector<uint8_t>& mp3, std::vector<std::vector<uint8_t>>* regions, std::string* error);

}  // namespace surroundtest
