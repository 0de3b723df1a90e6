// AMF0 at the byte level, shared by every reader and writer of it (the client's values, the
// multiplexer's script data, the engine's writer and result decoder, the file reader's
// printer): the type markers, the big-endian loads and stores of lengths and numbers, and
// the forms of a string's header and of an object's end. Header-only so that a reader of
// files can use it without the RTMP client.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace vtl::rtmp::amf0 {

enum Marker : uint8_t {
  kNumber = 0,
  kBoolean = 1,
  kString = 2,
  kObject = 3,
  kMovieClip = 4,
  kNull = 5,
  kUndefined = 6,
  kReference = 7,
  kEcmaArray = 8,
  kObjectEnd = 9,
  kStrictArray = 10,
  kDate = 11,
  kLongString = 12,
  kUnsupported = 13,
};

// Nested objects and arrays deeper than this are refused when reading, so that hostile input
// cannot exhaust the stack; real peers send two or three levels.
constexpr int kMaxDepth = 64;

// Strings of this many bytes and more take the long form (marker 12, 32-bit length).
constexpr size_t kLongStringFrom = 65536;
// An object or ECMA array ends with an empty name and the end marker.
constexpr uint8_t kObjectEndBytes[3] = {0, 0, kObjectEnd};

inline uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t LoadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline double LoadDouble(const uint8_t* p) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
  return std::bit_cast<double>(bits);
}

inline void StoreBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void StoreBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void StoreDouble(uint8_t* p, double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
}

// A string value's marker and length field for `length` bytes of text: 3 bytes below
// kLongStringFrom, else 5. Returns how many of `out` it filled.
inline size_t StoreStringHeader(uint8_t out[5], size_t length) {
  if (length < kLongStringFrom) {
    out[0] = kString;
    StoreBe16(out + 1, static_cast<uint16_t>(length));
    return 3;
  }
  out[0] = kLongString;
  StoreBe32(out + 1, static_cast<uint32_t>(length));
  return 5;
}

}  // namespace vtl::rtmp::amf0
