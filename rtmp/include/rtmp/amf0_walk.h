// AMF0 values, once: the encoders of the fixed-size values every writer appends, the bounded
// cursor every reader reads through and the walker that reads one value (numbers, booleans,
// strings and long strings, objects, ECMA arrays, strict arrays, dates, references, null,
// undefined, object end) with its bounds and depth limit. A reader of values is a visitor
// of the walker; where readers differ (what a marker holds, what a value cut off by the end
// of the data becomes, how an object ends) the visitor says so through its hooks:
//
//   Form FormOf(uint8_t marker)         how the marker's value is laid out for this reader
//   int max_depth() const               containers nested deeper are refused
//   bool Admit(int depth)               before a value's marker; false ends the walk
//   OnCut CutOff(Cut what)              the data ends inside a value
//   void Refused()                      a container past max_depth (the walk then ends)
//   void Bad(uint8_t marker)            a marker of Form::kBad (the walk then ends)
//   void Plain(uint8_t marker)          a marker of Form::kNone
//   void Number(double), Boolean(uint8_t), Text(uint8_t marker, std::string_view),
//        Date(double ms, uint16_t tz), Reference(uint16_t index)
//   void Begin(uint8_t marker, uint32_t count, std::string_view class_name)
//   Next PropertyStart()                before each property: go on, the object ended, or stop
//   void Name(std::string_view)         a property's name, before its value
//   void Element(uint32_t index)        before each element of a strict array
//   Next Done(uint8_t container, int marker)  after each property or element
//   void End(uint8_t marker)            a container ended (not called when the walk stopped)
//
// Header-only, so that a reader of files can use it without the RTMP client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "rtmp/amf0_bytes.h"

namespace vtl::rtmp::amf0 {

// ---------------------------------------------------------------------------------------
// Encoders: each fills `out` and returns how many bytes it filled.

inline size_t EncodeNumber(uint8_t out[9], double v) {
  out[0] = kNumber;
  StoreDouble(out + 1, v);
  return 9;
}
inline size_t EncodeBoolean(uint8_t out[2], uint8_t v) {
  out[0] = kBoolean;
  out[1] = v;
  return 2;
}
inline size_t EncodeDate(uint8_t out[11], double milliseconds, int16_t timezone) {
  out[0] = kDate;
  StoreDouble(out + 1, milliseconds);
  StoreBe16(out + 9, static_cast<uint16_t>(timezone));
  return 11;
}
// An ECMA array's or a strict array's marker and its 32-bit count.
inline size_t EncodeCountedStart(uint8_t out[5], Marker marker, uint32_t count) {
  out[0] = marker;
  StoreBe32(out + 1, count);
  return 5;
}

// ---------------------------------------------------------------------------------------
// Reading

// A cursor over one buffer. A take that finds fewer bytes than it needs returns null, marks
// the cursor cut and leaves the position where the reader's rule puts it.
class Cursor {
 public:
  enum class Short {
    kStay,   // where it was
    kToEnd,  // at the end: what is left is consumed
    kPast,   // past the end by the size wanted (saturating far beyond any buffer; never wraps)
  };

  Cursor() = default;
  Cursor(const uint8_t* data, size_t size, Short rule) : data_(data), size_(data ? size : 0), rule_(rule) {}

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  uint64_t offset() const { return pos_; }
  size_t left() const { return pos_ < size_ ? size_ - static_cast<size_t>(pos_) : 0; }
  bool at_end() const { return pos_ >= size_; }
  bool cut() const { return cut_; }
  const uint8_t* here() const { return data_ + pos_; }  // only while !at_end()
  bool Has(uint64_t n) const { return pos_ <= size_ && n <= size_ - pos_; }
  // The empty name and end marker of an object come next.
  bool ObjectEndAhead() const { return left() >= 3 && std::memcmp(here(), kObjectEndBytes, 3) == 0; }

  const uint8_t* Take(uint64_t n) {
    if (!Has(n)) {
      Miss(n);
      return nullptr;
    }
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  // Gives up on the rest: cut, and at the end.
  void Abandon() {
    cut_ = true;
    if (pos_ < size_) pos_ = size_;
  }
  // Marks the cursor cut after wanting n bytes that are not there.
  void Miss(uint64_t n) {
    cut_ = true;
    if (rule_ == Short::kToEnd) {
      if (pos_ < size_) pos_ = size_;
    } else if (rule_ == Short::kPast) {
      const uint64_t limit = uint64_t(1) << 62;
      pos_ = (n > limit - pos_) ? limit : pos_ + n;
    }
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  uint64_t pos_ = 0;
  Short rule_ = Short::kStay;
  bool cut_ = false;
};

// How a marker's value is laid out, as one reader understands it.
enum class Form {
  kNone,         // the marker alone
  kNumber,       // 8-byte double
  kBoolean,      // 1 byte
  kText16,       // 16-bit length and bytes
  kText32,       // 32-bit length and bytes
  kObject,       // properties up to the object end
  kEcmaArray,    // 32-bit count, then as an object
  kTypedObject,  // class name (16-bit length), then as an object
  kStrictArray,  // 32-bit count, then that many values
  kDate,         // 8-byte double milliseconds, 16-bit time zone
  kReference,    // 16-bit index
  kBad,          // not AMF0 to this reader: the walk ends
};

// The forms of the markers every reader shares; a reader changes the rest.
inline Form StandardForm(uint8_t marker) {
  switch (marker) {
    case kNumber: return Form::kNumber;
    case kBoolean: return Form::kBoolean;
    case kString: return Form::kText16;
    case kLongString: return Form::kText32;
    case kObject: return Form::kObject;
    case kEcmaArray: return Form::kEcmaArray;
    case kStrictArray: return Form::kStrictArray;
    case kDate: return Form::kDate;
    case kReference: return Form::kReference;
    case kNull:
    case kUndefined:
    case kUnsupported: return Form::kNone;
    default: return Form::kBad;
  }
}

// What the end of the data cut short.
enum class Cut { kMarker, kLength, kText, kName, kPayload };

// What a reader makes of a value the data cuts short.
enum class OnCut {
  kStop,          // nothing: the walk ends
  kZeroThenStop,  // the value as zero, empty or without members, then the walk ends
  kTakeRest,      // a text or name is what is left of the data; any other value as kNoValue
  kNoValue,       // no value (kNoData): the container it stands in decides whether to go on
};

enum class Next { kGoOn, kEndContainer, kStop };

// Results of Walker::Value beside the markers.
inline constexpr int kNoData = -2;   // the value is missing (OnCut::kNoValue)
inline constexpr int kStopped = -3;  // the walk ended

template <class Visitor>
class Walker {
 public:
  Walker(Cursor& cursor, Visitor& visitor) : c_(cursor), v_(visitor) {}

  bool stopped() const { return stopped_; }

  // Reads one value at `depth` (0 for a value that stands alone); returns its marker,
  // kNoData or kStopped.
  int Value(int depth) {
    if (!v_.Admit(depth)) return Stop();
    const uint8_t* p = c_.Take(1);
    if (!p) return Short(Cut::kMarker, [] {});
    const uint8_t marker = *p;
    const Form form = v_.FormOf(marker);
    const bool container = form == Form::kObject || form == Form::kEcmaArray || form == Form::kTypedObject ||
                           form == Form::kStrictArray;
    if (container && depth > v_.max_depth()) {
      v_.Refused();
      return Stop();
    }
    switch (form) {
      case Form::kNone: v_.Plain(marker); return marker;
      case Form::kBad: v_.Bad(marker); return Stop();
      case Form::kNumber:
        if (!(p = c_.Take(8))) return Short(Cut::kPayload, [&] { v_.Number(0); });
        v_.Number(LoadDouble(p));
        return marker;
      case Form::kBoolean:
        if (!(p = c_.Take(1))) return Short(Cut::kPayload, [&] { v_.Boolean(0); });
        v_.Boolean(*p);
        return marker;
      case Form::kReference:
        if (!(p = c_.Take(2))) return Short(Cut::kPayload, [&] { v_.Reference(0); });
        v_.Reference(LoadBe16(p));
        return marker;
      case Form::kDate: {
        // Cut in the time zone, the date as zero keeps its milliseconds.
        const uint8_t* ms = c_.Has(8) ? c_.here() : nullptr;
        if (!(p = c_.Take(10))) return Short(Cut::kPayload, [&] { v_.Date(ms ? LoadDouble(ms) : 0, 0); });
        v_.Date(LoadDouble(p), LoadBe16(p + 8));
        return marker;
      }
      case Form::kText16:
      case Form::kText32: {
        std::string_view text;
        const int got = Text(form == Form::kText16 ? 2 : 4, Cut::kText, text);
        if (got != kRead) return Short(got, [&] { v_.Text(marker, {}); });
        v_.Text(marker, text);
        return marker;
      }
      case Form::kStrictArray: {
        if (!(p = c_.Take(4))) return Short(Cut::kPayload, [&] { Empty(marker); });
        const uint32_t count = LoadBe32(p);
        v_.Begin(marker, count, {});
        // The count is the sender's claim: every element takes a byte or ends the walk, so
        // the data, not the count, bounds the loop.
        for (uint32_t i = 0; i < count; ++i) {
          v_.Element(i);
          const Next next = Member(marker, depth);
          if (next == Next::kStop) return kStopped;
          if (next == Next::kEndContainer) break;
        }
        v_.End(marker);
        return marker;
      }
      default: {  // objects, ECMA arrays, typed objects
        uint32_t count = 0;
        std::string_view class_name;
        if (form == Form::kEcmaArray) {
          if (!(p = c_.Take(4))) return Short(Cut::kPayload, [&] { Empty(marker); });
          count = LoadBe32(p);
        } else if (form == Form::kTypedObject) {
          const int got = Text(2, Cut::kName, class_name);
          if (got != kRead) return Short(got, [&] { Empty(marker); });
        }
        v_.Begin(marker, count, class_name);
        return Properties(marker, depth);
      }
    }
  }

  static constexpr int kRead = -1;

  // A length field of `width` bytes and the text; `what` tells the visitor's CutOff whether a
  // value's text or a name was cut. Returns kRead, or the visitor's OnCut (as an int) when the
  // data ends first; with OnCut::kTakeRest the text is what was left and counts as read.
  int Text(int width, Cut what, std::string_view& out) {
    const uint8_t* rest = c_.at_end() ? nullptr : c_.here();
    size_t left = c_.left();
    const uint8_t* p = c_.Take(width);
    if (p) {
      const uint32_t length = width == 2 ? LoadBe16(p) : LoadBe32(p);
      rest = c_.at_end() ? nullptr : c_.here();
      left = c_.left();
      if ((p = c_.Take(length))) {
        out = std::string_view(reinterpret_cast<const char*>(p), length);
        return kRead;
      }
    } else if (what == Cut::kText) {
      what = Cut::kLength;
    }
    const OnCut on_cut = v_.CutOff(what);
    if (on_cut != OnCut::kTakeRest) return static_cast<int>(on_cut);
    out = rest ? std::string_view(reinterpret_cast<const char*>(rest), left) : std::string_view();
    return kRead;
  }

 private:
  int Stop() {
    stopped_ = true;
    return kStopped;
  }
  void Empty(uint8_t marker) {
    v_.Begin(marker, 0, {});
    v_.End(marker);
  }

  // After a cut: what the visitor's answer makes of the value (`zero` delivers it as zero).
  template <class Zero>
  int Short(Cut what, Zero zero) {
    return Short(v_.CutOff(what), zero);
  }
  template <class Zero>
  int Short(OnCut on_cut, Zero zero) {
    switch (on_cut) {
      case OnCut::kZeroThenStop: zero(); return Stop();
      case OnCut::kTakeRest:
      case OnCut::kNoValue: return kNoData;
      default: return Stop();
    }
  }
  template <class Zero>
  int Short(int on_cut, Zero zero) {
    return Short(static_cast<OnCut>(on_cut), zero);
  }

  // One member of a container at `depth`: its value and the visitor's word on what follows.
  Next Member(uint8_t container, int depth) {
    const int member = Value(depth + 1);
    if (stopped_) return Next::kStop;
    const Next next = v_.Done(container, member);
    if (next == Next::kStop) Stop();
    return next;
  }

  int Properties(uint8_t marker, int depth) {
    for (;;) {
      const Next start = v_.PropertyStart();
      if (start == Next::kStop) return Stop();
      if (start == Next::kEndContainer) break;
      std::string_view name;
      const int got = Text(2, Cut::kName, name);
      if (got != kRead) {
        if (static_cast<OnCut>(got) == OnCut::kZeroThenStop) v_.Name({});
        if (static_cast<OnCut>(got) != OnCut::kNoValue) return Stop();
        break;
      }
      v_.Name(name);
      const Next next = Member(marker, depth);
      if (next == Next::kStop) return kStopped;
      if (next == Next::kEndContainer) break;
    }
    v_.End(marker);
    return marker;
  }

  Cursor& c_;
  Visitor& v_;
  bool stopped_ = false;
};

}  // namespace vtl::rtmp::amf0
