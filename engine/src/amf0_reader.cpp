// The engine's AMF0 reading (engine/amf0.h) on the one AMF0 walker: values, string bodies and the
// search for a status code in a command's object.
#include <bit>
#include <cmath>
#include <cstdio>
#include <strings.h>

#include "engine/amf0.h"
#include "rtmp/amf0_walk.h"

namespace vtl::engine {
namespace {

namespace amf0 = vtl::rtmp::amf0;
using amf0::LoadBe16;

// The double truncated toward zero with its low 32 bits kept, without leaving the defined
// range of a conversion (NaN and infinities give 0).
int32_t LowBitsOfTruncated(double v) {
  if (!std::isfinite(v)) return 0;
  double t = std::fmod(std::trunc(v), 4294967296.0);
  if (t < 0) t += 4294967296.0;
  return static_cast<int32_t>(static_cast<uint32_t>(t));
}

// Without a receiver of its own, a diagnostic goes to standard output as it stands.
void Say(const Amf0Diagnostic& d, const char* text) {
  if (d) {
    d(text);
    return;
  }
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// The engine's view of AMF0, building the caller's value tree. A text cut by the end of the
// data is what is left of it, with the diagnostic "deserializeString error! \n"; any other
// cut value is missing (the rest of the data consumed). An object ends at its end marker,
// where fewer than 3 bytes are left, or after a property whose value is missing ("error");
// a strict array ends at a missing value. Long strings, movie clips, references and the
// markers above 12 read nothing and give no value.
class Builder {
 public:
  Builder(amf0::Cursor& cursor, const Amf0Diagnostic& diagnostic) : cursor_(cursor), diagnostic_(diagnostic) {}

  bool refused() const { return refused_; }
  std::unique_ptr<Amf0Value> TakeValue() { return std::move(item_); }
  // Markers 17 to 255 stand as undefined.
  static int TypeOf(int marker) { return marker > 16 ? kAmf0Undefined : marker; }

  // The walker's hooks.
  amf0::Form FormOf(uint8_t marker) const {
    switch (marker) {
      case kAmf0Number:
      case kAmf0Boolean:
      case kAmf0String:
      case kAmf0Object:
      case kAmf0EcmaArray:
      case kAmf0StrictArray:
      case kAmf0Date: return amf0::StandardForm(marker);
      default: return amf0::Form::kNone;
    }
  }
  int max_depth() const { return kAmf0MaxDepth - 1; }
  bool Admit(int) const { return true; }
  amf0::OnCut CutOff(amf0::Cut what) {
    if (what == amf0::Cut::kMarker || what == amf0::Cut::kPayload) return amf0::OnCut::kNoValue;
    Say(diagnostic_, "deserializeString error! \n");
    return amf0::OnCut::kTakeRest;
  }
  void Refused() { refused_ = true; }
  void Bad(uint8_t) {}
  void Plain(uint8_t) { item_.reset(); }
  void Number(double d) { New().number = d; }
  void Boolean(uint8_t b) { New().boolean = b != 0 ? 1 : 0; }
  void Text(uint8_t, std::string_view t) { New().text.assign(t.data(), t.size()); }
  void Date(double ms, uint16_t tz) {
    Amf0Value& v = New();
    v.date_ms = LowBitsOfTruncated(ms);
    v.timezone = tz;
  }
  void Reference(uint16_t) {}
  void Begin(uint8_t, uint32_t, std::string_view) {
    open_.emplace_back();
    open_.back().value = std::make_unique<Amf0Value>();
  }
  amf0::Next PropertyStart() {
    if (cursor_.left() < 3) return amf0::Next::kEndContainer;
    if (!cursor_.ObjectEndAhead()) return amf0::Next::kGoOn;
    cursor_.Take(3);
    return amf0::Next::kEndContainer;
  }
  void Name(std::string_view name) { open_.back().name.assign(name.data(), name.size()); }
  void Element(uint32_t) {}
  amf0::Next Done(uint8_t container, int marker) {
    Open& o = open_.back();
    const int type = TypeOf(marker);
    if (container == kAmf0StrictArray) {
      if (type == amf0::kNoData) return amf0::Next::kEndContainer;
      o.value->elements.push_back({type, std::move(item_)});
      return amf0::Next::kGoOn;
    }
    if (!item_ && type != kAmf0Null && type != kAmf0Undefined) {
      Say(diagnostic_, "error");
      return amf0::Next::kEndContainer;
    }
    o.value->properties.push_back({std::move(o.name), type, std::move(item_)});
    return amf0::Next::kGoOn;
  }
  void End(uint8_t) {
    item_ = std::move(open_.back().value);
    open_.pop_back();
  }

 private:
  struct Open {
    std::unique_ptr<Amf0Value> value;
    std::string name;  // of the property being read
  };

  Amf0Value& New() {
    item_ = std::make_unique<Amf0Value>();
    return *item_;
  }

  amf0::Cursor& cursor_;
  const Amf0Diagnostic& diagnostic_;
  bool refused_ = false;
  std::unique_ptr<Amf0Value> item_;  // the value last read
  std::vector<Open> open_;           // the containers being read, innermost last
};

// Runs `read` on a walker over the caller's cursor and advances the cursor by what it took.
template <class Read>
auto Walk(const uint8_t*& cursor, size_t& remaining, const Amf0Diagnostic& diagnostic, Read read) {
  amf0::Cursor c(cursor, remaining, amf0::Cursor::Short::kToEnd);
  Builder builder(c, diagnostic);
  amf0::Walker<Builder> walker(c, builder);
  auto result = read(walker, builder);
  const size_t taken = static_cast<size_t>(c.offset());
  cursor += taken;
  remaining -= taken;
  return result;
}

}  // namespace

int amf0_read_value(const uint8_t*& cursor, size_t& remaining, std::unique_ptr<Amf0Value>& out,
                    const Amf0Diagnostic& diagnostic) {
  out.reset();
  const int type = Walk(cursor, remaining, diagnostic, [&](amf0::Walker<Builder>& walker, Builder& builder) {
    const int marker = walker.Value(0);
    if (builder.refused()) return kAmf0Refused;
    if (marker == amf0::kNoData) return kAmf0NoData;
    out = builder.TakeValue();
    return Builder::TypeOf(marker);
  });
  if (type == kAmf0Refused) Say(diagnostic, "AMF0 value nested too deeply; refused");
  return type;
}

size_t amf0_read_string_body(const uint8_t*& cursor, size_t& remaining, std::string& out,
                             const Amf0Diagnostic& diagnostic) {
  return Walk(cursor, remaining, diagnostic, [&](amf0::Walker<Builder>& walker, Builder&) {
    std::string_view text;
    walker.Text(2, amf0::Cut::kText, text);
    out.assign(text.data(), text.size());
    return text.size();
  });
}

bool amf0_find_code(const char* text, const uint8_t* data, size_t length) {
  if (!data || length == 0 || data[0] != kAmf0Object) return false;
  amf0::Cursor c(data + 1, length - 1, amf0::Cursor::Short::kStay);
  // A 16-bit length and the bytes; false when they run past the data.
  auto read_text = [&c](std::string& out) {
    const uint8_t* p = c.Take(2);
    const size_t n = p ? LoadBe16(p) : 0;
    if (!p || !(p = c.Take(n))) return false;
    out.assign(reinterpret_cast<const char*>(p), n);
    return true;
  };
  while (!c.at_end()) {
    std::string name, value;
    if (!read_text(name)) return false;
    const uint8_t* marker = c.Take(1);
    if (!marker || *marker != kAmf0String) return false;
    if (!read_text(value)) return false;
    if (strcasecmp(name.c_str(), "code") == 0) return strcasecmp(value.c_str(), text ? text : "") == 0;
  }
  return false;
}

}  // namespace vtl::engine
