#include "rtmp/amf.h"

#include "rtmp/amf0_bytes.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace vtl::rtmp {

int64_t AmfToInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

int32_t AmfToInt32(double d) {
  const int64_t v = AmfToInt64(d);
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// ---------------------------------------------------------------- AmfBuffer

void AmfBuffer::InitWrite() {
  overrun_ = false;
  writing_ = true;
  pos_ = 0;
  cap_ = 0;
  own_.reset();
  view_ = nullptr;
}

void AmfBuffer::InitRead(const uint8_t* bytes, size_t length) {
  overrun_ = false;
  writing_ = false;
  pos_ = 0;
  cap_ = bytes ? length : 0;
  own_.reset();
  view_ = bytes;
}

bool AmfBuffer::Grow(size_t n) {
  if (!writing_) return false;
  const uint64_t need = pos_ + n;
  if (need <= cap_) return true;
  uint64_t cap = cap_ <= 65536 ? uint64_t(cap_) * 2 : uint64_t(cap_) + 65536;
  if (cap < 256) cap = 256;
  if (cap < need) cap = need + 1024;
  if (cap > 0xFFFFFFFFu) return false;  // positions are 32-bit on the wire side
  std::unique_ptr<uint8_t[]> fresh(new (std::nothrow) uint8_t[cap]);
  if (!fresh) return false;
  if (pos_) std::memcpy(fresh.get(), own_.get(), static_cast<size_t>(pos_));
  own_ = std::move(fresh);
  cap_ = static_cast<size_t>(cap);
  return true;
}

void AmfBuffer::WriteByte(uint8_t v) { WriteBytes(&v, 1); }

void AmfBuffer::WriteU16(uint16_t v) {
  uint8_t b[2];
  amf0::StoreBe16(b, v);
  WriteBytes(b, 2);
}

void AmfBuffer::WriteU32(uint32_t v) {
  uint8_t b[4];
  amf0::StoreBe32(b, v);
  WriteBytes(b, 4);
}

void AmfBuffer::WriteDouble(double v) {
  uint8_t b[8];
  amf0::StoreDouble(b, v);
  WriteBytes(b, 8);
}

void AmfBuffer::WriteBytes(const void* p, size_t n) {
  if (!writing_ || n == 0) return;
  if (!Grow(n)) return;
  std::memcpy(own_.get() + pos_, p, n);
  pos_ += n;
}

void AmfBuffer::WriteText(std::string_view text, int width) {
  if (width == 2) {
    const size_t n = text.size() > 0xFFFF ? 0xFFFF : text.size();
    if (!Grow(2 + n)) return;
    WriteU16(uint16_t(n));
    WriteBytes(text.data(), n);
  } else if (width == 12) {
    const size_t n = text.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : text.size();
    if (!Grow(4 + n)) return;
    WriteU32(uint32_t(n));
    WriteBytes(text.data(), n);
  }
}

void AmfBuffer::WriteStringValue(std::string_view text) {
  if (text.size() < 65536) {
    WriteByte(kAmfString);
    WriteText(text, 2);
  } else {
    WriteByte(kAmfLongString);
    WriteText(text, 12);
  }
}

void AmfBuffer::WriteNumberValue(int32_t v) {
  WriteByte(kAmfNumber);
  WriteDouble(double(v));
}

void AmfBuffer::WriteNullValue() { WriteByte(kAmfNull); }

bool AmfBuffer::Need(uint64_t n) {
  if (pos_ <= cap_ && n <= cap_ - pos_) return true;
  overrun_ = true;
  // Advance by the size needed, saturating far beyond any real buffer: never wraps.
  const uint64_t limit = uint64_t(1) << 62;
  pos_ = (n > limit - pos_) ? limit : pos_ + n;
  return false;
}

void AmfBuffer::Skip(uint64_t n) {
  if (Need(n)) pos_ += n;
}

uint8_t AmfBuffer::ReadByte() {
  if (!Need(1)) return 0;
  return view_[pos_++];
}

uint16_t AmfBuffer::ReadU16() {
  if (!Need(2)) return 0;
  const uint8_t* p = view_ + pos_;
  pos_ += 2;
  return amf0::LoadBe16(p);
}

uint32_t AmfBuffer::ReadU32() {
  if (!Need(4)) return 0;
  const uint8_t* p = view_ + pos_;
  pos_ += 4;
  return amf0::LoadBe32(p);
}

double AmfBuffer::ReadDouble() {
  if (!Need(8)) return 0.0;
  const double d = amf0::LoadDouble(view_ + pos_);
  pos_ += 8;
  return d;
}

std::string_view AmfBuffer::ReadTextView(int width) {
  const uint32_t n = width == 2 ? ReadU16() : ReadU32();
  if (overrun_ && pos_ > cap_) return {};
  if (!Need(n)) return {};
  std::string_view v(reinterpret_cast<const char*>(view_ + pos_), n);
  pos_ += n;
  return v;
}

std::string AmfBuffer::ReadText(int width) { return std::string(ReadTextView(width)); }

bool AmfBuffer::ReadStringValue(std::string& out) {
  if (writing_) return false;
  if (pos_ >= cap_) {
    overrun_ = true;
    return false;
  }
  const uint8_t m = view_[pos_];
  if (m != kAmfString && m != kAmfLongString) return false;
  ++pos_;
  out = ReadText(m == kAmfString ? 2 : 12);
  return true;
}

bool AmfBuffer::ReadNumberValue(int32_t& out) {
  if (writing_) return false;
  if (pos_ >= cap_) {
    overrun_ = true;
    out = 0;
    return true;
  }
  if (view_[pos_] != kAmfNumber) return false;
  ++pos_;
  out = AmfToInt32(ReadDouble());
  return true;
}

bool AmfBuffer::SkipPairs(int depth) {
  // name (16-bit text) and value, until a value marker 9 or the end.
  while (!at_end()) {
    const uint16_t n = ReadU16();
    Skip(n);
    if (SkipValue(depth + 1) == kAmfObjectEnd) return true;
  }
  return false;
}

uint8_t AmfBuffer::SkipValue(int depth) {
  if (writing_ || pos_ >= cap_) return kAmfObjectEnd;
  if (depth > kAmfMaxDepth) {
    overrun_ = true;
    pos_ = cap_;
    return kAmfObjectEnd;
  }
  const uint8_t m = view_[pos_++];
  switch (m) {
    case kAmfNumber: Skip(8); break;
    case kAmfBoolean: Skip(1); break;
    case kAmfReference: Skip(2); break;
    case kAmfString:
    case kAmfMovieClip: Skip(ReadU16()); break;
    case kAmfLongString:
    case kAmfXmlDocument: Skip(ReadU32()); break;
    case kAmfDate: Skip(10); break;
    case kAmfStrictArray: {
      // The count is the sender's claim; every value takes at least one byte, so the
      // loop ends with the bytes whatever the count says.
      uint32_t n = ReadU32();
      while (n-- > 0 && !at_end()) SkipValue(depth + 1);
      break;
    }
    case kAmfObject: SkipPairs(depth); break;
    case kAmfEcmaArray: Skip(4); SkipPairs(depth); break;
    case kAmfTypedObject: Skip(ReadU16()); SkipPairs(depth); break;
    default: break;
  }
  return m;
}

// ---------------------------------------------------------------- AmfValue

AmfValue AmfValue::Number(double d) {
  AmfValue v;
  v.kind_ = kAmfNumber;
  v.number_ = d;
  return v;
}

AmfValue AmfValue::Boolean(bool b) {
  AmfValue v;
  v.kind_ = kAmfBoolean;
  v.boolean_ = b ? 1 : 0;
  return v;
}

AmfValue AmfValue::String(std::string_view s) {
  AmfValue v;
  v.kind_ = kAmfString;
  v.text_.assign(s.data(), s.size());
  return v;
}

AmfValue AmfValue::Null() {
  AmfValue v;
  v.kind_ = kAmfNull;
  return v;
}

AmfValue AmfValue::Date(double ms, int16_t tz) {
  AmfValue v;
  v.kind_ = kAmfDate;
  v.number_ = ms;
  v.tz_ = tz;
  return v;
}

AmfValue AmfValue::Object(uint16_t kind) {
  AmfValue v;
  v.kind_ = kind;
  v.list_ = std::make_shared<AmfPropertyList>();
  return v;
}

void AmfValue::Clear() {
  text_.clear();
  text_.shrink_to_fit();
  list_.reset();
  kind_ = kAmfUndefined;
  number_ = 0;
  boolean_ = 0;
  tz_ = 0;
}

double AmfValue::AsNumber() const {
  switch (kind_) {
    case kAmfNumber: return number_;
    case kAmfBoolean: return boolean_ ? 1.0 : 0.0;
    case kAmfString: {
      const char* b = text_.data();
      const char* e = b + text_.size();
      while (b < e && (*b == ' ' || *b == '\t')) ++b;
      if (b < e && *b == '+') ++b;
      double d = 0;
      auto r = std::from_chars(b, e, d);
      return r.ec == std::errc() ? d : 0.0;
    }
    case kAmfDate: return number_ * 0.001;
    default: return 0.0;
  }
}

void AmfValue::Append(std::string_view name, const AmfValue& v) {
  if (!list_) return;
  list_->names.emplace_back(name);
  list_->values.push_back(v);
}

void AmfValue::Set(size_t index, std::string_view name, const AmfValue& v) {
  if (!list_) return;
  while (list_->values.size() <= index) {
    list_->names.emplace_back();
    list_->values.emplace_back();
  }
  list_->names[index].assign(name.data(), name.size());
  list_->values[index] = v;
}

size_t AmfValue::count() const { return list_ ? list_->values.size() : 0; }

const AmfValue* AmfValue::Get(std::string_view name) const {
  if (!list_) return nullptr;
  for (size_t i = 0; i < list_->names.size(); ++i)
    if (list_->names[i] == name) return &list_->values[i];
  return nullptr;
}

// ---------------------------------------------------------------- AmfCodec

void AmfCodec::InitWrite() {
  mode_ = kWrite;
  buf_.InitWrite();
  refs_.clear();
  open_.clear();
}

void AmfCodec::InitRead(const uint8_t* bytes, size_t length) {
  mode_ = kRead;
  buf_.InitRead(bytes, length);
  refs_.clear();
  open_.clear();
}

int AmfCodec::FindReference(const AmfPropertyList* list) const {
  for (size_t i = 0; i < refs_.size(); ++i)
    if (refs_[i].get() == list) return int(i);
  return -1;
}

void AmfCodec::EnterReference(const AmfListPtr& list) {
  if (refs_.size() == refs_.capacity()) refs_.reserve(refs_.size() + 12);
  refs_.push_back(list);
}

uint16_t AmfCodec::Value(AmfValue& value, std::string* name, bool reset) {
  uint16_t marker;
  if (mode_ == kWrite) {
    if (name) buf_.WriteText(*name, 2);
    marker = Write(value, 0);
  } else {
    if (name) *name = buf_.ReadText(2);
    marker = buf_.overrun() ? kAmfObjectEnd : Read(value, 0);
    if (buf_.overrun()) marker = kAmfObjectEnd;
  }
  if (reset) ResetReferences();
  return marker;
}

uint16_t AmfCodec::Write(AmfValue& v, int depth) {
  uint16_t marker;
  switch (v.kind_) {
    case kAmfNumber:
    case kAmfBoolean:
    case kAmfNull:
    case kAmfUndefined:
    case kAmfDate:
    case kAmfSwitchToAmf3:
    case kAmfXmlDocument: marker = v.kind_; break;
    case kAmfString: marker = v.text_.size() > 65535 ? kAmfLongString : kAmfString; break;
    case kAmfObject:
    case kAmfEcmaArray:
    case kAmfStrictArray:
    case kAmfTypedObject:
      marker = (v.list_ && FindReference(v.list_.get()) >= 0) ? kAmfReference : v.kind_;
      break;
    default: marker = kAmfUnsupported; break;
  }
  // Values built through the API can nest without limit; past the depth limit they are
  // written as null so a self-made deep structure cannot blow the stack.
  if (depth > kAmfMaxDepth) marker = kAmfNull;
  buf_.WriteByte(uint8_t(marker));
  static const std::string kEmpty;
  const std::string& text = v.kind_ == kAmfString ? v.text_ : kEmpty;
  switch (marker) {
    case kAmfNumber: buf_.WriteDouble(v.number_); break;
    case kAmfBoolean: buf_.WriteByte(v.kind_ == kAmfBoolean ? v.boolean_ : 0); break;
    case kAmfString: buf_.WriteText(text, 2); break;
    case kAmfLongString:
    case kAmfXmlDocument: buf_.WriteText(text, 12); break;
    case kAmfReference: buf_.WriteU16(uint16_t(FindReference(v.list_.get()))); break;
    case kAmfObject:
    case kAmfTypedObject:
    case kAmfEcmaArray: {
      AmfListPtr list = v.list_ ? v.list_ : std::make_shared<AmfPropertyList>();
      EnterReference(list);
      size_t first = 0;
      if (marker == kAmfTypedObject) {
        if (!list->names.empty() && list->names[0] == "constructor") {
          const AmfValue& c = list->values[0];
          buf_.WriteText(c.kind_ == kAmfString ? std::string_view(c.text_) : std::string_view(), 2);
          first = 1;
        } else {
          buf_.WriteText("Object", 2);
        }
      } else if (marker == kAmfEcmaArray) {
        buf_.WriteU32(0);
      }
      for (size_t i = first; i < list->values.size(); ++i) {
        buf_.WriteText(list->names[i], 2);
        Write(list->values[i], depth + 1);
      }
      buf_.WriteU16(0);
      buf_.WriteByte(kAmfObjectEnd);
      break;
    }
    case kAmfStrictArray: {
      AmfListPtr list = v.list_ ? v.list_ : std::make_shared<AmfPropertyList>();
      EnterReference(list);
      buf_.WriteU32(uint32_t(list->values.size()));
      for (auto& e : list->values) Write(e, depth + 1);
      break;
    }
    case kAmfDate:
      buf_.WriteDouble(v.number_);
      buf_.WriteU16(uint16_t(v.tz_));
      break;
    default: break;
  }
  return marker;
}

uint16_t AmfCodec::Read(AmfValue& v, int depth) {
  if (buf_.at_end()) {
    buf_.ReadByte();  // sets the overrun flag
    return kAmfObjectEnd;
  }
  const uint8_t marker = buf_.ReadByte();
  if (depth > kAmfMaxDepth && (marker == kAmfObject || marker == kAmfTypedObject || marker == kAmfEcmaArray ||
                               marker == kAmfStrictArray)) {
    // Too deep: refuse the rest of the message rather than recurse further.
    buf_.Skip(buf_.remaining() + 1);
    return kAmfObjectEnd;
  }
  switch (marker) {
    case kAmfNumber: {
      const double d = buf_.ReadDouble();
      v.Clear();
      v.kind_ = kAmfNumber;
      v.number_ = d;
      break;
    }
    case kAmfBoolean: {
      const uint8_t b = buf_.ReadByte();
      v.Clear();
      v.kind_ = kAmfBoolean;
      v.boolean_ = b == 1 ? 1 : 0;
      break;
    }
    case kAmfString:
    case kAmfMovieClip:
    case kAmfLongString:
    case kAmfXmlDocument: {
      std::string s = buf_.ReadText(marker == kAmfString || marker == kAmfMovieClip ? 2 : 12);
      v.Clear();
      v.kind_ = kAmfString;
      v.text_ = std::move(s);
      break;
    }
    case kAmfObject:
    case kAmfTypedObject:
    case kAmfEcmaArray: {
      auto list = std::make_shared<AmfPropertyList>();
      v.Clear();
      v.kind_ = marker;
      v.list_ = list;
      EnterReference(list);
      if (marker == kAmfTypedObject) {
        list->names.emplace_back("constructor");
        list->values.push_back(AmfValue::String(buf_.ReadTextView(2)));
      } else if (marker == kAmfEcmaArray) {
        buf_.ReadU32();
      }
      open_.push_back(list.get());
      for (;;) {
        std::string name = buf_.ReadText(2);
        AmfValue item;
        if (buf_.overrun() || Read(item, depth + 1) == kAmfObjectEnd) break;
        list->names.push_back(std::move(name));
        list->values.push_back(std::move(item));
      }
      open_.pop_back();
      break;
    }
    case kAmfStrictArray: {
      auto list = std::make_shared<AmfPropertyList>();
      v.Clear();
      v.kind_ = kAmfEcmaArray;
      v.list_ = list;
      EnterReference(list);
      uint32_t n = buf_.ReadU32();
      open_.push_back(list.get());
      // The count is only a claim: each value takes at least one byte, and an overrun
      // or a marker 9 ends the array.
      while (n-- > 0 && !buf_.overrun()) {
        AmfValue item;
        if (Read(item, depth + 1) == kAmfObjectEnd) break;
        list->names.emplace_back();
        list->values.push_back(std::move(item));
      }
      open_.pop_back();
      break;
    }
    case kAmfReference: {
      const uint16_t idx = buf_.ReadU16();
      if (!buf_.overrun() && idx < refs_.size() && refs_[idx]) {
        const AmfPropertyList* target = refs_[idx].get();
        bool cyclic = false;
        for (auto* o : open_) cyclic = cyclic || o == target;
        // A reference to a list that is still being read would make it contain itself;
        // such a reference is ignored and the value left as it was.
        if (!cyclic) {
          v.Clear();
          v.kind_ = kAmfEcmaArray;
          v.list_ = refs_[idx];
        }
      }
      break;
    }
    case kAmfDate: {
      const double d = buf_.ReadDouble();
      const int16_t tz = int16_t(buf_.ReadU16());
      v.Clear();
      v.kind_ = kAmfDate;
      v.number_ = d;
      v.tz_ = tz;
      break;
    }
    case kAmfNull: v.Clear(); v.kind_ = kAmfNull; break;
    case kAmfUndefined:
    case kAmfUnsupported: v.Clear(); break;
    default: break;
  }
  return buf_.overrun() ? kAmfObjectEnd : marker;
}

// ---------------------------------------------------------------- AmfCommand

AmfCommand::AmfCommand() : name_(AmfValue::String("_result")), transaction_(AmfValue::Number(0)), object_(AmfValue::Null()) {}

void AmfCommand::AddProperty(std::string_view name, const AmfValue& v) {
  if (object_.kind() != kAmfObject || !object_.list()) object_ = AmfValue::Object(kAmfObject);
  object_.Append(name, v);
}

void AmfCommand::SetRawArguments(const uint8_t* bytes, size_t length) {
  if (!bytes) return;
  raw_.assign(bytes, bytes + length);
  has_raw_ = true;
}

void AmfCommand::AddStatusProperty(std::string_view name, const AmfValue& v) {
  if (args_.empty()) args_.push_back(AmfValue::Object(kAmfObject));
  if (args_[0].kind() == kAmfObject && args_[0].list()) args_[0].Append(name, v);
}

void AmfCommand::SetStatus(const char* level, const char* code, const char* description, const char* details) {
  AddStatusProperty("level", AmfValue::String(level ? level : ""));
  AddStatusProperty("code", AmfValue::String(code ? code : ""));
  if (description && *description) AddStatusProperty("description", AmfValue::String(description));
  if (details) AddStatusProperty("details", AmfValue::String(details));
}

void AmfCommand::WriteArguments(AmfCodec& c) {
  if (has_raw_) {
    c.buffer().WriteBytes(raw_.data(), raw_.size());
  } else {
    for (auto& a : args_) c.Value(a);
  }
}

MessagePtr AmfCommand::BuildCommand() {
  AmfCodec c;
  c.InitWrite();
  c.Value(name_);
  c.Value(transaction_);
  c.Value(object_);
  WriteArguments(c);
  auto m = std::make_unique<RtmpMessage>(kMsgCommand);
  m->Append(c.buffer().bytes(), c.buffer().size());
  return m;
}

MessagePtr AmfCommand::BuildData() {
  AmfCodec c;
  c.InitWrite();
  c.Value(name_);
  WriteArguments(c);
  auto m = std::make_unique<RtmpMessage>(kMsgData);
  m->Append(c.buffer().bytes(), c.buffer().size());
  return m;
}

void AmfReadPositional(AmfBuffer& b, const char* const* names, int count, AmfStatusTexts& out, int* slot_of_name) {
  for (int i = 0; i < count && !b.at_end(); ++i) {
    std::string_view name = b.ReadTextView(2);
    if (b.overrun() || name != names[i]) return;
    std::string s;
    const int slot = slot_of_name[i];
    if (b.ReadStringValue(s)) {
      if (!b.overrun()) {
        out.text[slot] = std::move(s);
        out.has[slot] = true;
      }
    } else {
      b.SkipValue();
    }
  }
}

}  // namespace vtl::rtmp
