// The engine's AMF0 writer (Amf0Writer, engine/amf0.h): values into a buffer of bounded size.
#include <cstring>

#include "engine/amf0.h"
#include "rtmp/amf0_walk.h"

namespace vtl::engine {

// Refusal is sticky: once a value does not fit, overflowed_ turns away every later one too, so
// nothing smaller slips in behind the gap. With a limit of 100 and 95 bytes used, 5 more fit and 6
// do not.
bool Amf0Writer::Room(size_t n) {
  if (overflowed_ || n > limit_ - bytes_.size()) {
    overflowed_ = true;
    return false;
  }
  return true;
}

// Returns position() whether or not the bytes went in, so the result alone does not tell a caller
// of a refusal; overflowed_ records it.
size_t Amf0Writer::Append(const uint8_t* data, size_t n) {
  if (Room(n)) bytes_.insert(bytes_.end(), data, data + n);
  return position();
}

size_t Amf0Writer::put_byte(uint8_t value) { return Append(&value, 1); }

size_t Amf0Writer::put_be16(uint16_t value) {
  uint8_t b[2];
  rtmp::amf0::StoreBe16(b, value);
  return Append(b, 2);
}

size_t Amf0Writer::put_be32(uint32_t value) {
  uint8_t b[4];
  rtmp::amf0::StoreBe32(b, value);
  return Append(b, 4);
}

size_t Amf0Writer::put_double_be(double value) {
  uint8_t b[8];
  rtmp::amf0::StoreDouble(b, value);
  return Append(b, 8);
}

size_t Amf0Writer::amf0_write_name(const char* text, size_t length) {
  // The length field and the bytes go in together or not at all.
  if (!Room(NameSize(length))) return position();
  // A name is a string value's length field and bytes, without its marker.
  uint8_t head[5];
  // The stored header begins with the marker, so the copy starts one byte in and is one byte
  // shorter. For a 3-character name that leaves 2 length bytes, then 3 of text.
  Append(head + 1, rtmp::amf0::StoreStringHeader(head, length) - 1);
  return Append(reinterpret_cast<const uint8_t*>(text), length);
}

size_t Amf0Writer::amf0_write_string(const std::string& text) {
  if (!Room(StringSize(text.size()))) return position();
  uint8_t head[5];
  Append(head, rtmp::amf0::StoreStringHeader(head, text.size()));
  return Append(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

size_t Amf0Writer::amf0_write_int(int64_t value) { return amf0_write_number(static_cast<double>(value)); }

size_t Amf0Writer::amf0_write_number(double value) {
  uint8_t b[9];
  return Append(b, rtmp::amf0::EncodeNumber(b, value));
}

size_t Amf0Writer::amf0_write_boolean(bool value) {
  uint8_t b[2];
  return Append(b, rtmp::amf0::EncodeBoolean(b, value ? 1 : 0));
}

size_t Amf0Writer::amf0_write_null() { return put_byte(kAmf0Null); }
size_t Amf0Writer::amf0_write_undefined() { return put_byte(kAmf0Undefined); }

size_t Amf0Writer::amf0_write_date(double milliseconds, int16_t timezone) {
  uint8_t b[11];
  return Append(b, rtmp::amf0::EncodeDate(b, milliseconds, timezone));
}

size_t Amf0Writer::amf0_write_object_start() { return put_byte(kAmf0Object); }

size_t Amf0Writer::amf0_write_object_end() { return Append(rtmp::amf0::kObjectEndBytes, 3); }

// The count goes out as 0 whatever follows; the caller ends the entries with
// amf0_write_object_end.
size_t Amf0Writer::amf0_write_ecma_array_start() {
  uint8_t b[5];
  return Append(b, rtmp::amf0::EncodeCountedStart(b, rtmp::amf0::kEcmaArray, 0));
}

// Nothing closes a strict array: the caller must write exactly `count` values next, or a reader
// takes the wrong ones for its elements.
size_t Amf0Writer::amf0_write_strict_array_start(uint32_t count) {
  uint8_t b[5];
  return Append(b, rtmp::amf0::EncodeCountedStart(b, rtmp::amf0::kStrictArray, count));
}

}  // namespace vtl::engine
