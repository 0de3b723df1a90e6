// AMF0 for the client: the byte buffer with its big-endian primitives, the value type, the
// codec (its reading a visitor of the shared walker, rtmp/amf0_walk.h) and the command builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rtmp/amf0_walk.h"
#include "rtmp/message.h"

namespace vtl::rtmp {

// AMF0 type markers; an AmfValue's kind uses the same numbers.
constexpr uint16_t kAmfNumber = amf0::kNumber;
constexpr uint16_t kAmfBoolean = amf0::kBoolean;
constexpr uint16_t kAmfString = amf0::kString;
constexpr uint16_t kAmfObject = amf0::kObject;
constexpr uint16_t kAmfMovieClip = amf0::kMovieClip;
constexpr uint16_t kAmfNull = amf0::kNull;
constexpr uint16_t kAmfUndefined = amf0::kUndefined;
constexpr uint16_t kAmfReference = amf0::kReference;
constexpr uint16_t kAmfEcmaArray = amf0::kEcmaArray;
constexpr uint16_t kAmfObjectEnd = amf0::kObjectEnd;
constexpr uint16_t kAmfStrictArray = amf0::kStrictArray;
constexpr uint16_t kAmfDate = amf0::kDate;
constexpr uint16_t kAmfLongString = amf0::kLongString;
constexpr uint16_t kAmfUnsupported = amf0::kUnsupported;
constexpr uint16_t kAmfRecordSet = 14;
constexpr uint16_t kAmfXmlDocument = 15;
constexpr uint16_t kAmfTypedObject = 16;
constexpr uint16_t kAmfSwitchToAmf3 = 17;

// Nested objects and arrays deeper than this are refused when reading or skipping,
// so hostile input cannot exhaust the stack.
constexpr int kAmfMaxDepth = amf0::kMaxDepth;

// Converts a received double to an integer without undefined behaviour: NaN is 0,
// values out of range saturate.
int64_t AmfToInt64(double d);
int32_t AmfToInt32(double d);

class AmfBuffer {
 public:
  AmfBuffer() = default;
  AmfBuffer(const AmfBuffer&) = delete;
  AmfBuffer& operator=(const AmfBuffer&) = delete;

  void InitWrite();
  void InitRead(const uint8_t* bytes, size_t length);

  bool overrun() const { return in_.cut(); }
  bool writing() const { return writing_; }
  // Position may lie past the end after an overrun; never wraps.
  uint64_t position() const { return writing_ ? pos_ : in_.offset(); }
  size_t capacity() const { return writing_ ? cap_ : in_.size(); }
  size_t size() const { return writing_ ? static_cast<size_t>(pos_) : in_.size(); }
  size_t remaining() const {
    if (!writing_) return in_.left();
    return pos_ < cap_ ? cap_ - static_cast<size_t>(pos_) : 0;
  }
  bool at_end() const { return writing_ ? pos_ >= cap_ : in_.at_end(); }
  const uint8_t* bytes() const { return writing_ ? own_.get() : in_.data(); }
  // Reading: the bytes from the current position to the end.
  const uint8_t* current() const { return writing_ || in_.at_end() ? nullptr : in_.here(); }
  // Reading: the cursor the AMF0 walker reads values through.
  amf0::Cursor& cursor() { return in_; }

  // Writing.
  bool Grow(size_t n);
  void WriteByte(uint8_t v);
  void WriteU16(uint16_t v);
  void WriteU32(uint32_t v);
  void WriteDouble(double v);
  void WriteBytes(const void* p, size_t n);
  void WriteText(std::string_view text, int width);
  // A string value, short or long by its length; answers the marker it wrote.
  uint8_t WriteStringValue(std::string_view text);
  void WriteNumberValue(int32_t v);
  void WriteNullValue();

  // Reading: past the end, the overrun flag is set, the position still advances
  // and the result is zero or empty.
  uint8_t ReadByte();
  uint16_t ReadU16();
  uint32_t ReadU32();
  double ReadDouble();
  std::string ReadText(int width);
  std::string_view ReadTextView(int width);
  bool ReadStringValue(std::string& out);
  bool ReadNumberValue(int32_t& out);
  // Skips one value; returns its marker, or 9 at the end.
  uint8_t SkipValue();
  void Skip(uint64_t n);

 private:
  bool writing_ = false;
  uint64_t pos_ = 0;  // writing
  size_t cap_ = 0;    // writing
  std::unique_ptr<uint8_t[]> own_;
  amf0::Cursor in_;  // reading: a take past the end overruns and moves past it
};

struct AmfPropertyList;
using AmfListPtr = std::shared_ptr<AmfPropertyList>;

class AmfValue {
 public:
  AmfValue() = default;
  static AmfValue Number(double d);
  static AmfValue Boolean(bool b);
  static AmfValue String(std::string_view s);
  static AmfValue Null();
  static AmfValue Date(double ms, int16_t tz);
  static AmfValue Object(uint16_t kind = kAmfObject);  // object, ECMA array, strict array, typed object

  uint16_t kind() const { return kind_; }
  void set_kind(uint16_t k) { kind_ = k; }
  double number() const { return number_; }
  bool boolean() const { return boolean_ != 0; }
  const std::string& text() const { return text_; }
  int16_t time_zone() const { return tz_; }
  const AmfListPtr& list() const { return list_; }

  bool is_list_kind() const {
    return kind_ == kAmfObject || kind_ == kAmfEcmaArray || kind_ == kAmfStrictArray || kind_ == kAmfTypedObject;
  }
  // Frees the text, forgets the property list and makes the value undefined.
  void Clear();
  // The number the value stands for: number itself, boolean 0/1, string parsed as
  // a decimal number (C locale), date in seconds, anything else 0.
  double AsNumber() const;

  // Property access for object kinds (no effect on other kinds).
  void Append(std::string_view name, const AmfValue& v);
  void Set(size_t index, std::string_view name, const AmfValue& v);
  size_t count() const;
  const AmfValue* Get(std::string_view name) const;

 private:
  friend class AmfCodec;
  uint16_t kind_ = kAmfUndefined;
  double number_ = 0;
  uint8_t boolean_ = 0;
  int16_t tz_ = 0;
  std::string text_;
  AmfListPtr list_;
};

struct AmfPropertyList {
  AmfPropertyList() {
    names.reserve(5);
    values.reserve(5);
  }
  std::vector<std::string> names;
  std::vector<AmfValue> values;
};

class AmfCodec {
 public:
  enum Mode { kWrite, kRead };
  void InitWrite();
  void InitRead(const uint8_t* bytes, size_t length);

  // Writes or reads one value (with its property name first when a holder is given);
  // returns the marker. Reading returns 9 whenever the buffer overran.
  uint16_t Value(AmfValue& value, std::string* name = nullptr, bool reset = false);

  AmfBuffer& buffer() { return buf_; }
  Mode mode() const { return mode_; }

 private:
  class Reader;  // the client's visitor of the AMF0 walker
  uint16_t Write(AmfValue& v, int depth);
  int FindReference(const AmfPropertyList* list) const;
  void EnterReference(const AmfListPtr& list);
  void ResetReferences() { refs_.clear(); }

  Mode mode_ = kWrite;
  AmfBuffer buf_;
  std::vector<AmfListPtr> refs_;
};

class AmfCommand {
 public:
  AmfCommand();
  void SetName(std::string_view name) { name_ = AmfValue::String(name); }
  void SetResultName() { SetName("_result"); }
  void SetErrorName() { SetName("_error"); }
  void SetTransaction(const AmfValue& v) { transaction_ = v; }
  void SetTransaction(double id) { transaction_ = AmfValue::Number(id); }
  void AddProperty(std::string_view name, const AmfValue& v);
  void AddArgument(const AmfValue& v) { args_.push_back(v); }
  void SetRawArguments(const uint8_t* bytes, size_t length);
  void AddStatusProperty(std::string_view name, const AmfValue& v);
  // Null texts are passed as nullptr.
  void SetStatus(const char* level, const char* code, const char* description, const char* details);

  MessagePtr BuildCommand();
  MessagePtr BuildData();

 private:
  void WriteArguments(AmfCodec& c);
  AmfValue name_;
  AmfValue transaction_;
  AmfValue object_;
  std::vector<AmfValue> args_;
  std::vector<uint8_t> raw_;
  bool has_raw_ = false;
};

// Readers used to pick apart incoming commands and status objects.
// Reads an object's properties positionally: takes the string value of the property at
// position i only when its name equals names[i]; stops at the first name that differs.
// out[i] stays null when absent. Returns the number of properties matched.
struct AmfStatusTexts {
  std::string text[4];
  bool has[4] = {false, false, false, false};
  const char* get(int i) const { return has[i] ? text[i].c_str() : nullptr; }
};
void AmfReadPositional(AmfBuffer& b, const char* const* names, int count, AmfStatusTexts& out, int* slot_of_name);

}  // namespace vtl::rtmp
