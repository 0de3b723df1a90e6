/*
 * Turns AMF0 bytes into AmfValue trees and back, and builds command and data messages from them.
 * AmfBuffer is the byte layer, either a growing output or a cursor over input, so InitWrite or
 * InitRead must come before its use. AmfCodec works on top of it and keeps a table of the lists
 * met so far, which lets a repeated list travel as an index. Reading is done by a walker that
 * calls back into a visitor: Skipper passes over a value, Reader builds one. Failed reads and
 * writes do not throw; they yield zero or empty results, and readers look at overrun() to tell.
 */
#include "rtmp/amf.h"

#include "rtmp/amf0_bytes.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace vtl::rtmp {

// Clamps before the cast, because casting a double outside the integer's range is undefined. The
// bounds sit just inside the 64-bit limits (about 9.22e18), so the last stretch below the limit
// saturates too. Fractions are cut toward zero: -1.9 gives -1.
int64_t AmfToInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Goes through 64 bits so that clamping happens on integers: 3e9 becomes 2147483647, and NaN
// becomes 0 on the way.
int32_t AmfToInt32(double d) {
  const int64_t v = AmfToInt64(d);
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// ---------------------------------------------------------------- AmfBuffer

void AmfBuffer::InitWrite() {
  // No memory is taken here; with a capacity of 0 the first write allocates through Grow.
  writing_ = true;
  pos_ = 0;
  cap_ = 0;
  own_.reset();
  in_ = amf0::Cursor();
}

void AmfBuffer::InitRead(const uint8_t* bytes, size_t length) {
  writing_ = false;
  pos_ = 0;
  cap_ = 0;
  own_.reset();
  in_ = amf0::Cursor(bytes, length, amf0::Cursor::Short::kPast);
}

// Makes room for n more bytes after pos_. Capacity doubles up to 65536 and then rises in steps of
// 65536, with a floor of 256; if that is still short, it becomes the need plus 1024. With 250 of
// 256 bytes used, 10 more need 260 and give 512; 5000 bytes into an empty buffer give 6024. On
// false the old contents and capacity are untouched.
bool AmfBuffer::Grow(size_t n) {
  if (!writing_) return false;
  const uint64_t need = pos_ + n;
  if (need <= cap_) return true;
  uint64_t cap = cap_ <= 65536 ? uint64_t(cap_) * 2 : uint64_t(cap_) + 65536;
  if (cap < 256) cap = 256;
  if (cap < need) cap = need + 1024;
  if (cap > 0xFFFFFFFFu) return false;  // positions are 32-bit on the wire side
  // The non-throwing new turns a lack of memory into a false return, and the old block is replaced
  // after the copy succeeds.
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
  // The zero test also keeps a null pointer, such as the data of an empty text, away from memcpy.
  if (!writing_ || n == 0) return;
  if (!Grow(n)) return;
  std::memcpy(own_.get() + pos_, p, n);
  pos_ += n;
}

// A width of 2 writes a 16-bit length before the text, 12 a 32-bit length; other widths write
// nothing. A text too long for its length field is cut by bytes: 70000 bytes at width 2 go out as
// the first 65535.
void AmfBuffer::WriteText(std::string_view text, int width) {
  if (width == 2) {
    const size_t n = text.size() > 0xFFFF ? 0xFFFF : text.size();
    // Room for the length and the text is made in one step, so a length never goes out without the
    // text it announces.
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

// The header builder picks the short or long string marker from the length. The chosen marker is
// returned so that Write can report what really went out.
uint8_t AmfBuffer::WriteStringValue(std::string_view text) {
  // A text past the 32-bit length field is cut to it.
  const size_t n = text.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : text.size();
  uint8_t head[5];
  const size_t head_size = amf0::StoreStringHeader(head, n);
  WriteByte(head[0]);
  if (!Grow(head_size - 1 + n)) return head[0];
  WriteBytes(head + 1, head_size - 1);
  WriteBytes(text.data(), n);
  return head[0];
}

void AmfBuffer::WriteNumberValue(int32_t v) {
  WriteByte(kAmfNumber);
  WriteDouble(double(v));
}

void AmfBuffer::WriteNullValue() { WriteByte(kAmfNull); }

void AmfBuffer::Skip(uint64_t n) { in_.Take(n); }

// Like the other fixed-size reads, gives 0 when the data is short. That looks the same as a real
// zero, so callers test overrun() when it matters.
uint8_t AmfBuffer::ReadByte() {
  const uint8_t* p = in_.Take(1);
  return p ? *p : 0;
}

uint16_t AmfBuffer::ReadU16() {
  const uint8_t* p = in_.Take(2);
  return p ? amf0::LoadBe16(p) : 0;
}

uint32_t AmfBuffer::ReadU32() {
  const uint8_t* p = in_.Take(4);
  return p ? amf0::LoadBe32(p) : 0;
}

double AmfBuffer::ReadDouble() {
  const uint8_t* p = in_.Take(8);
  return p ? amf0::LoadDouble(p) : 0.0;
}

// A width of 2 reads a 16-bit length, any other value a 32-bit one. The view points at the input
// bytes and lasts no longer than they do; ReadText makes a copy.
std::string_view AmfBuffer::ReadTextView(int width) {
  const uint32_t n = width == 2 ? ReadU16() : ReadU32();
  // When the length itself was cut off, n is just the 0 that stands for a failed read, so no text
  // is taken for it.
  if (in_.cut() && in_.offset() > in_.size()) return {};
  const uint8_t* p = in_.Take(n);
  return p ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view();
}

std::string AmfBuffer::ReadText(int width) { return std::string(ReadTextView(width)); }

// Returns false without moving when the value is not a string, so the caller can still skip it
// whole. True says that the marker was a string's, not that the text was complete; overrun() tells
// that.
bool AmfBuffer::ReadStringValue(std::string& out) {
  if (writing_) return false;
  if (in_.at_end()) {
    in_.Miss(0);  // overrun, where it stands
    return false;
  }
  const uint8_t m = *in_.here();
  if (m != kAmfString && m != kAmfLongString) return false;
  in_.Take(1);
  out = ReadText(m == kAmfString ? 2 : 12);
  return true;
}

// Unlike ReadStringValue, the end of the data counts as a number here: out is 0, the result is
// true and the overrun is marked. A different marker gives false and leaves both out and the
// position alone.
bool AmfBuffer::ReadNumberValue(int32_t& out) {
  if (writing_) return false;
  if (in_.at_end()) {
    in_.Miss(0);
    out = 0;
    return true;
  }
  if (*in_.here() != kAmfNumber) return false;
  in_.Take(1);
  out = AmfToInt32(ReadDouble());
  return true;
}

namespace {

// Skipping as the walker's visitor: a value ends silently at the end of the data, a cut
// inside one overruns, nesting past the limit overruns and gives up the rest.
class Skipper {
 public:
  explicit Skipper(amf0::Cursor& c) : c_(c) {}
  uint8_t first() const { return first_; }

  amf0::Form FormOf(uint8_t marker) {
    // Nested values pass through here as well, so the first marker alone is kept: it belongs to
    // the outermost value, the one SkipValue reports.
    if (!seen_) first_ = marker, seen_ = true;
    return ClientForm(marker);
  }
  // Shared by Skipper and Reader, so both step over the same number of bytes for a marker. Three
  // markers get their form here; one the standard table calls bad is taken as a marker without a
  // body, and the walk goes on behind it.
  static amf0::Form ClientForm(uint8_t marker) {
    switch (marker) {
      case kAmfMovieClip: return amf0::Form::kText16;
      case kAmfXmlDocument: return amf0::Form::kText32;
      case kAmfTypedObject: return amf0::Form::kTypedObject;
      default: {
        const amf0::Form f = amf0::StandardForm(marker);
        return f == amf0::Form::kBad ? amf0::Form::kNone : f;
      }
    }
  }
  int max_depth() const { return kAmfMaxDepth; }
  // The end of the data is tested first, so running out there ends the walk quietly, while excess
  // nesting gives up the rest.
  bool Admit(int depth) {
    if (c_.at_end()) return false;
    if (depth <= kAmfMaxDepth) return true;
    c_.Abandon();
    return false;
  }
  amf0::OnCut CutOff(amf0::Cut) { return amf0::OnCut::kStop; }
  void Refused() {}
  void Bad(uint8_t) {}
  void Plain(uint8_t) {}
  void Number(double) {}
  void Boolean(uint8_t) {}
  void Text(uint8_t, std::string_view) {}
  void Date(double, uint16_t) {}
  void Reference(uint16_t) {}
  void Begin(uint8_t, uint32_t, std::string_view) {}
  amf0::Next PropertyStart() { return c_.at_end() ? amf0::Next::kEndContainer : amf0::Next::kGoOn; }
  void Name(std::string_view) {}
  void Element(uint32_t) {}
  amf0::Next Done(uint8_t container, int marker) {
    // An end marker closes a keyed container, but inside a strict array it is just one more
    // element, since that array is bounded by its count.
    return container != kAmfStrictArray && marker == kAmfObjectEnd ? amf0::Next::kEndContainer : amf0::Next::kGoOn;
  }
  void End(uint8_t) {}

 private:
  amf0::Cursor& c_;
  uint8_t first_ = kAmfObjectEnd;
  bool seen_ = false;
};

}  // namespace

// Returns the marker of the value passed over. When writing or at the end of the data there is
// nothing to skip, and the end marker is returned instead.
uint8_t AmfBuffer::SkipValue() {
  if (writing_ || in_.at_end()) return kAmfObjectEnd;
  Skipper skipper(in_);
  amf0::Walker<Skipper>(in_, skipper).Value(0);
  return skipper.first();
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

// The list is created at once because Append and Set do nothing on a value that has none.
AmfValue AmfValue::Object(uint16_t kind) {
  AmfValue v;
  v.kind_ = kind;
  v.list_ = std::make_shared<AmfPropertyList>();
  return v;
}

// Drops this value's hold on the list; other values that share it keep it alive.
void AmfValue::Clear() {
  text_.clear();
  text_.shrink_to_fit();
  list_.reset();
  kind_ = kAmfUndefined;
  number_ = 0;
  boolean_ = 0;
  tz_ = 0;
}

// Strings are read up to the first character that does not fit: "12abc" gives 12, and text without
// a number gives 0. Dates are held in milliseconds and returned in seconds, so 1500 gives 1.5.
double AmfValue::AsNumber() const {
  switch (kind_) {
    case kAmfNumber: return number_;
    case kAmfBoolean: return boolean_ ? 1.0 : 0.0;
    case kAmfString: {
      const char* b = text_.data();
      const char* e = b + text_.size();
      while (b < e && (*b == ' ' || *b == '\t')) ++b;
      // from_chars does not accept a leading plus sign, so it is stepped over first.
      if (b < e && *b == '+') ++b;
      double d = 0;
      auto r = std::from_chars(b, e, d);
      return r.ec == std::errc() ? d : 0.0;
    }
    case kAmfDate: return number_ * 0.001;
    default: return 0.0;
  }
}

// Adds without looking for an equal name, and Get returns the first match, so a later duplicate
// stays hidden from it. Names and values must grow together, as they are paired by index.
void AmfValue::Append(std::string_view name, const AmfValue& v) {
  if (!list_) return;
  list_->names.emplace_back(name);
  list_->values.push_back(v);
}

void AmfValue::Set(size_t index, std::string_view name, const AmfValue& v) {
  if (!list_) return;
  // Fills the gap with empty names and undefined values: setting index 2 of an empty list creates
  // entries 0 and 1 too.
  while (list_->values.size() <= index) {
    list_->names.emplace_back();
    list_->values.emplace_back();
  }
  list_->names[index].assign(name.data(), name.size());
  list_->values[index] = v;
}

size_t AmfValue::count() const { return list_ ? list_->values.size() : 0; }

// The pointer leads into the list, so use it before entries are added or removed.
const AmfValue* AmfValue::Get(std::string_view name) const {
  if (!list_) return nullptr;
  for (size_t i = 0; i < list_->names.size(); ++i)
    if (list_->names[i] == name) return &list_->values[i];
  return nullptr;
}

// ---------------------------------------------------------------- AmfCodec

// Reading as the walker's visitor, into the caller's value: a value cut off by the end of
// the data is read as zero or empty and ends the reading with the buffer overrun; a marker 9
// ends the object or array it stands in; a strict array is read as an ECMA array; a
// reference to a list still being read is ignored.
class AmfCodec::Reader {
 public:
  Reader(AmfCodec& codec, AmfValue& top) : codec_(codec), top_(top) {}

  amf0::Form FormOf(uint8_t marker) const { return Skipper::ClientForm(marker); }
  int max_depth() const { return kAmfMaxDepth; }
  bool Admit(int) const { return true; }
  amf0::OnCut CutOff(amf0::Cut) { return amf0::OnCut::kZeroThenStop; }
  // Too deep: the rest of the message is refused rather than recursed into.
  void Refused() { codec_.buf_.Skip(codec_.buf_.remaining() + 1); }
  void Bad(uint8_t) {}
  void Plain(uint8_t marker) {
    // Other markers without a body leave the target value as it was.
    if (marker != kAmfNull && marker != kAmfUndefined && marker != kAmfUnsupported) return;
    AmfValue& v = Fresh();
    if (marker == kAmfNull) v.kind_ = kAmfNull;
  }
  void Number(double d) {
    AmfValue& v = Fresh();
    v.kind_ = kAmfNumber;
    v.number_ = d;
  }
  void Boolean(uint8_t b) {
    AmfValue& v = Fresh();
    v.kind_ = kAmfBoolean;
    // Just the byte 1 is true; a byte of 2 reads as false.
    v.boolean_ = b == 1 ? 1 : 0;
  }
  void Text(uint8_t, std::string_view t) {
    AmfValue& v = Fresh();
    v.kind_ = kAmfString;
    v.text_.assign(t.data(), t.size());
  }
  void Date(double ms, uint16_t tz) {
    AmfValue& v = Fresh();
    v.kind_ = kAmfDate;
    v.number_ = ms;
    v.tz_ = int16_t(tz);
  }
  // The value shares the earlier list instead of copying it, and becomes an ECMA array whatever
  // kind the list first had. The overrun test matters because a cut index reads as 0 and would
  // otherwise pick the first list.
  void Reference(uint16_t index) {
    const auto& refs = codec_.refs_;
    if (codec_.buf_.overrun() || index >= refs.size() || !refs[index]) return;
    // A reference to a list that is still being read would make it contain itself.
    for (const Open& o : open_)
      if (o.list == refs[index]) return;
    AmfValue& v = Fresh();
    v.kind_ = kAmfEcmaArray;
    v.list_ = refs[index];
  }
  void Begin(uint8_t marker, uint32_t, std::string_view class_name) {
    auto list = std::make_shared<AmfPropertyList>();
    AmfValue& v = Fresh();
    v.kind_ = marker == kAmfStrictArray ? kAmfEcmaArray : marker;
    v.list_ = list;
    // Entered before any member is read, so that indexes follow the order in which lists open.
    // Write numbers them the same way.
    codec_.EnterReference(list);
    if (marker == kAmfTypedObject) {
      // The class name is kept as a first member called "constructor", which is where Write looks
      // for it when it sends a typed object.
      list->names.emplace_back("constructor");
      list->values.push_back(AmfValue::String(class_name));
    }
    // This has to come last: v may refer into open_, and push_back can move the elements.
    open_.push_back({std::move(list), {}, {}});
  }
  amf0::Next PropertyStart() { return amf0::Next::kGoOn; }
  void Name(std::string_view name) { open_.back().name.assign(name.data(), name.size()); }
  void Element(uint32_t) {}
  // Moves the finished member into its list and clears the scratch fields. Strict array elements
  // bring no name, so a leftover one would stick to them.
  amf0::Next Done(uint8_t, int marker) {
    if (marker == kAmfObjectEnd) return amf0::Next::kEndContainer;
    Open& o = open_.back();
    o.list->names.push_back(std::move(o.name));
    o.list->values.push_back(std::move(o.item));
    o.name.clear();
    o.item = AmfValue();
    return amf0::Next::kGoOn;
  }
  void End(uint8_t) { open_.pop_back(); }

 private:
  struct Open {
    AmfListPtr list;
    std::string name;  // of the member being read (empty in a strict array)
    AmfValue item;     // the member being read
  };

  // The value being read, cleared.
  AmfValue& Fresh() {
    AmfValue& v = open_.empty() ? top_ : open_.back().item;
    v.Clear();
    return v;
  }

  AmfCodec& codec_;
  AmfValue& top_;
  std::vector<Open> open_;  // the lists being read, innermost last
};

void AmfCodec::InitWrite() {
  mode_ = kWrite;
  buf_.InitWrite();
  // Reference indexes count from the start of one encoding, so old lists must not be carried over.
  refs_.clear();
}

void AmfCodec::InitRead(const uint8_t* bytes, size_t length) {
  mode_ = kRead;
  buf_.InitRead(bytes, length);
  refs_.clear();
}

// Compares addresses, not contents: two equal but separate lists are both written in full.
int AmfCodec::FindReference(const AmfPropertyList* list) const {
  for (size_t i = 0; i < refs_.size(); ++i)
    if (refs_[i].get() == list) return int(i);
  return -1;
}

void AmfCodec::EnterReference(const AmfListPtr& list) {
  if (refs_.size() == refs_.capacity()) refs_.reserve(refs_.size() + 12);
  // The table holds a share of each list, so an address cannot be reused by another list while
  // FindReference still compares against it.
  refs_.push_back(list);
}

// Handles one value in the direction set by the last Init call, with its 16-bit-length name before
// it when name is given. After an overrun the marker returned is the end marker, even though value
// may already hold what was read so far.
uint16_t AmfCodec::Value(AmfValue& value, std::string* name, bool reset) {
  uint16_t marker;
  if (mode_ == kWrite) {
    if (name) buf_.WriteText(*name, 2);
    marker = Write(value, 0);
  } else {
    if (name) *name = buf_.ReadText(2);
    int read = kAmfObjectEnd;
    if (!buf_.overrun()) {
      Reader reader(*this, value);
      read = amf0::Walker<Reader>(buf_.cursor(), reader).Value(0);
    }
    marker = buf_.overrun() ? kAmfObjectEnd : uint16_t(read);
  }
  if (reset) ResetReferences();
  return marker;
}

// Writes a value and its members, returning the marker used. A list already in the table goes out
// as its index, and since each list is entered before its members, one that contains itself ends
// in a reference instead of endless recursion.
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
    case kAmfString: marker = kAmfString; break;
    case kAmfObject:
    case kAmfEcmaArray:
    case kAmfStrictArray:
    case kAmfTypedObject: marker = (v.list_ && FindReference(v.list_.get()) >= 0) ? kAmfReference : v.kind_; break;
    default: marker = kAmfUnsupported; break;
  }
  // Values built through the API can nest without limit; past the depth limit they are
  // written as null so a self-made deep structure cannot blow the stack.
  if (depth > kAmfMaxDepth) marker = kAmfNull;
  // A string's marker, short or long by its length, goes out with its header.
  if (marker == kAmfString) return buf_.WriteStringValue(v.text_);
  buf_.WriteByte(uint8_t(marker));
  switch (marker) {
    case kAmfNumber: buf_.WriteDouble(v.number_); break;
    case kAmfBoolean: buf_.WriteByte(v.kind_ == kAmfBoolean ? v.boolean_ : 0); break;
    case kAmfXmlDocument: buf_.WriteText({}, 12); break;  // a value of this kind keeps no text
    case kAmfReference: buf_.WriteU16(uint16_t(FindReference(v.list_.get()))); break;
    case kAmfObject:
    case kAmfTypedObject:
    case kAmfEcmaArray: {
      // A container without a list is written as an empty one and still takes an index, because a
      // reader counts it too.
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
        // The count of an ECMA array is sent as 0; Reader ignores this field and relies on the end
        // marker.
        buf_.WriteU32(0);
      }
      for (size_t i = first; i < list->values.size(); ++i) {
        buf_.WriteText(list->names[i], 2);
        Write(list->values[i], depth + 1);
      }
      // An empty name followed by the end marker closes the object: bytes 00 00 09.
      buf_.WriteU16(0);
      buf_.WriteByte(kAmfObjectEnd);
      break;
    }
    case kAmfStrictArray: {
      AmfListPtr list = v.list_ ? v.list_ : std::make_shared<AmfPropertyList>();
      EnterReference(list);
      // Strict arrays carry a count and bare values, with neither names nor an end marker.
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

// ---------------------------------------------------------------- AmfCommand

AmfCommand::AmfCommand()
    : name_(AmfValue::String("_result")), transaction_(AmfValue::Number(0)), object_(AmfValue::Null()) {}

// Whatever the command object held before, such as the initial null, is replaced when it is not an
// object with a list.
void AmfCommand::AddProperty(std::string_view name, const AmfValue& v) {
  if (object_.kind() != kAmfObject || !object_.list()) object_ = AmfValue::Object(kAmfObject);
  object_.Append(name, v);
}

// Raw bytes take the place of the argument values when written. A null pointer is ignored, but a
// valid pointer with length 0 still counts and sends no arguments at all.
void AmfCommand::SetRawArguments(const uint8_t* bytes, size_t length) {
  if (!bytes) return;
  raw_.assign(bytes, bytes + length);
  has_raw_ = true;
}

void AmfCommand::AddStatusProperty(std::string_view name, const AmfValue& v) {
  if (args_.empty()) args_.push_back(AmfValue::Object(kAmfObject));
  // Status fields live in the first argument; if that is something other than an object, the
  // property is dropped.
  if (args_[0].kind() == kAmfObject && args_[0].list()) args_[0].Append(name, v);
}

// Level and code are sent even when null, as empty strings. An empty description is left out,
// while an empty details text is still sent.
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

// The order of name, transaction, object and arguments is fixed, as the receiver tells them apart
// by position. BuildData leaves out the transaction and the object.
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

// Reads name and value pairs as long as they come in exactly the order of names, storing string i
// at slot_of_name[i]. With "level" and "code" expected and "level", "details" in the data, it
// stores the level and stops. By then the name that did not match has been consumed.
void AmfReadPositional(AmfBuffer& b, const char* const* names, int count, AmfStatusTexts& out, int* slot_of_name) {
  for (int i = 0; i < count && !b.at_end(); ++i) {
    std::string_view name = b.ReadTextView(2);
    if (b.overrun() || name != names[i]) return;
    std::string s;
    const int slot = slot_of_name[i];
    if (b.ReadStringValue(s)) {
      // A text cut off by the end of the data is not stored, so has[] marks complete strings.
      if (!b.overrun()) {
        out.text[slot] = std::move(s);
        out.has[slot] = true;
      }
    } else {
      // The failed string read did not move, so this skips the whole value and leaves its slot
      // unset.
      b.SkipValue();
    }
  }
}

}  // namespace vtl::rtmp
