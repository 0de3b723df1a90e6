// The engine's own small AMF0 codec: the writer of the "onMetaData" body and of the string
// argument of its server calls, and the decoder of call results, stream data messages and
// the information object of a publish command. Its markers, limits, byte forms and the walk
// through a value are the shared AMF0 layer's (rtmp/amf0_bytes.h, rtmp/amf0_walk.h); this
// header keeps the engine's interface and its rules. Multi-byte values are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtmp/amf0_bytes.h"

namespace vtl::engine {

// ---------------------------------------------------------------------------------------
// Writer

// Appends AMF0 to a byte buffer that never grows beyond `limit` bytes. A write that would
// cross the limit writes nothing and marks the writer overflowed, so a body is either whole
// or known to be cut. Every operation returns the position after what it wrote.
class Amf0Writer {
 public:
  explicit Amf0Writer(size_t limit = SIZE_MAX) : limit_(limit) {}

  size_t put_byte(uint8_t value);
  size_t put_be16(uint16_t value);
  size_t put_be32(uint32_t value);
  size_t put_double_be(double value);

  // A property name: 16-bit length and the bytes, or a 32-bit length for 65536 bytes and more.
  size_t amf0_write_name(const char* text, size_t length);
  // Marker 2 and the name form below 65536 bytes, else marker 12, 32-bit length, bytes.
  size_t amf0_write_string(const std::string& text);
  size_t amf0_write_int(int64_t value);
  size_t amf0_write_number(double value);
  size_t amf0_write_boolean(bool value);
  size_t amf0_write_null();
  size_t amf0_write_undefined();
  size_t amf0_write_date(double milliseconds, int16_t timezone);
  size_t amf0_write_object_start();
  size_t amf0_write_object_end();
  size_t amf0_write_ecma_array_start();
  size_t amf0_write_strict_array_start(uint32_t count);

  size_t position() const { return bytes_.size(); }
  size_t limit() const { return limit_; }
  bool overflowed() const { return overflowed_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> take() { return std::move(bytes_); }

  // Bytes of the encodings, for callers that size a body before writing it.
  static size_t NameSize(size_t length) { return (length < 65536 ? 2 : 4) + length; }
  static size_t StringSize(size_t length) { return 1 + NameSize(length); }
  static constexpr size_t kNumberSize = 9;

 private:
  bool Room(size_t n);
  size_t Append(const uint8_t* data, size_t n);

  size_t limit_;
  bool overflowed_ = false;
  std::vector<uint8_t> bytes_;
};

// ---------------------------------------------------------------------------------------
// Decoder

// AMF0 markers.
enum : int {
  kAmf0Number = rtmp::amf0::kNumber,
  kAmf0Boolean = rtmp::amf0::kBoolean,
  kAmf0String = rtmp::amf0::kString,
  kAmf0Object = rtmp::amf0::kObject,
  kAmf0Null = rtmp::amf0::kNull,
  kAmf0Undefined = rtmp::amf0::kUndefined,
  kAmf0EcmaArray = rtmp::amf0::kEcmaArray,
  kAmf0ObjectEnd = rtmp::amf0::kObjectEnd,
  kAmf0StrictArray = rtmp::amf0::kStrictArray,
  kAmf0Date = rtmp::amf0::kDate,
  kAmf0LongString = rtmp::amf0::kLongString,
};

// Results of amf0_read_value beside the markers.
inline constexpr int kAmf0Refused = -1;  // objects or arrays nested deeper than kAmf0MaxDepth
inline constexpr int kAmf0NoData = -2;   // no byte left, or the value was cut short
// Deepest nesting of objects and arrays a reply may have; servers send two or three levels.
inline constexpr int kAmf0MaxDepth = rtmp::amf0::kMaxDepth;

struct Amf0Value;

struct Amf0Property {
  std::string name;
  int type = kAmf0Undefined;
  std::unique_ptr<Amf0Value> value;  // null for null, undefined and markers without a value
};

struct Amf0Element {
  int type = kAmf0Undefined;
  std::unique_ptr<Amf0Value> value;
};

struct Amf0Value {
  double number = 0;
  uint8_t boolean = 0;
  std::string text;
  std::vector<Amf0Property> properties;  // object and ECMA array
  std::vector<Amf0Element> elements;     // strict array
  int32_t date_ms = 0;                   // the double truncated toward zero, low 32 bits
  uint16_t timezone = 0;
};

// Receives the decoder's diagnostics ("deserializeString error! \n", "error", a refusal);
// without one they are printed on standard output.
using Amf0Diagnostic = std::function<void(const std::string&)>;

// Reads one value: the marker byte and what follows. Returns the marker; markers 4, 7, 9 and
// 12 to 16 read nothing further and give no value, markers 17 to 255 give no value and
// return 6. Returns kAmf0NoData when nothing is left or the value is cut short, and
// kAmf0Refused (no value) when objects or arrays nest deeper than kAmf0MaxDepth.
int amf0_read_value(const uint8_t*& cursor, size_t& remaining, std::unique_ptr<Amf0Value>& out,
                    const Amf0Diagnostic& diagnostic = {});

// Reads a 16-bit length and that many bytes; when fewer remain, reports
// "deserializeString error! \n" and takes what is left. Returns the length taken.
size_t amf0_read_string_body(const uint8_t*& cursor, size_t& remaining, std::string& out,
                             const Amf0Diagnostic& diagnostic = {});

// True when the data is an object whose property "code" (any case) has a string value equal
// to `text` (any case), with only string-valued properties before it. Never reads past length.
bool amf0_find_code(const char* text, const uint8_t* data, size_t length);

}  // namespace vtl::engine
