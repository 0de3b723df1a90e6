#include <bit>
#include <cmath>
#include <strings.h>

#include "engine/amf0.h"
#include "rtmp/amf0_bytes.h"

namespace vtl::engine {
namespace {

using vtl::rtmp::amf0::LoadBe16;
using vtl::rtmp::amf0::LoadBe32;
using vtl::rtmp::amf0::LoadDouble;

// The double truncated toward zero with its low 32 bits kept, without leaving the defined
// range of a conversion (NaN and infinities give 0).
int32_t LowBitsOfTruncated(double v) {
  if (!std::isfinite(v)) return 0;
  double t = std::fmod(std::trunc(v), 4294967296.0);
  if (t < 0) t += 4294967296.0;
  return static_cast<int32_t>(static_cast<uint32_t>(t));
}

void Say(const Amf0Diagnostic& d, const char* text) {
  if (d) d(text);
}

struct Reader {
  const uint8_t*& cursor;
  size_t& remaining;
  const Amf0Diagnostic& diagnostic;
  bool refused = false;

  bool Take(size_t n, const uint8_t** at) {
    if (remaining < n) {
      cursor += remaining;
      remaining = 0;
      return false;
    }
    *at = cursor;
    cursor += n;
    remaining -= n;
    return true;
  }

  // The properties of an object (or the body of an ECMA array) up to its end marker.
  // A name and the smallest value take 3 bytes, as does the end marker: with exactly 3 left the
  // end marker is read, so an object whose end is the last of the data is read to its end.
  void ReadProperties(Amf0Value& v, int depth) {
    while (remaining >= 3) {
      std::string name;
      amf0_read_string_body(cursor, remaining, name, diagnostic);
      if (name.empty() && remaining > 0 && *cursor == kAmf0ObjectEnd) {
        ++cursor;
        --remaining;
        return;
      }
      std::unique_ptr<Amf0Value> value;
      const int type = ReadValue(value, depth + 1);
      if (refused) return;
      if (!value && type != kAmf0Null && type != kAmf0Undefined) {
        Say(diagnostic, "error");
        return;
      }
      v.properties.push_back({std::move(name), type, std::move(value)});
    }
  }

  int ReadValue(std::unique_ptr<Amf0Value>& out, int depth) {
    out.reset();
    const uint8_t* p = nullptr;
    if (!Take(1, &p)) return kAmf0NoData;
    const int marker = *p;
    auto v = std::make_unique<Amf0Value>();
    switch (marker) {
      case kAmf0Number:
        if (!Take(8, &p)) return kAmf0NoData;
        v->number = LoadDouble(p);
        break;
      case kAmf0Boolean:
        if (!Take(1, &p)) return kAmf0NoData;
        v->boolean = *p != 0 ? 1 : 0;
        break;
      case kAmf0String:
        amf0_read_string_body(cursor, remaining, v->text, diagnostic);
        break;
      case kAmf0Object:
      case kAmf0EcmaArray:
      case kAmf0StrictArray:
        if (depth >= kAmf0MaxDepth) {
          refused = true;
          return kAmf0Refused;
        }
        if (marker == kAmf0StrictArray) {
          if (!Take(4, &p)) return kAmf0NoData;
          // The count comes from the peer: the data, not the count, bounds the loop.
          for (uint32_t n = LoadBe32(p); n > 0 && remaining > 0; --n) {
            Amf0Element e;
            e.type = ReadValue(e.value, depth + 1);
            if (refused || e.type == kAmf0NoData) break;
            v->elements.push_back(std::move(e));
          }
        } else {
          if (marker == kAmf0EcmaArray && !Take(4, &p)) return kAmf0NoData;
          ReadProperties(*v, depth);
        }
        if (refused) return kAmf0Refused;
        break;
      case kAmf0Null:
      case kAmf0Undefined:
        return marker;
      case kAmf0Date:
        if (!Take(10, &p)) return kAmf0NoData;
        v->date_ms = LowBitsOfTruncated(LoadDouble(p));
        v->timezone = LoadBe16(p + 8);
        break;
      default:
        return marker <= 16 ? marker : kAmf0Undefined;
    }
    out = std::move(v);
    return marker;
  }
};

}  // namespace

int amf0_read_value(const uint8_t*& cursor, size_t& remaining, std::unique_ptr<Amf0Value>& out,
                    const Amf0Diagnostic& diagnostic) {
  Reader r{cursor, remaining, diagnostic};
  const int type = r.ReadValue(out, 0);
  if (r.refused) {
    out.reset();
    Say(diagnostic, "AMF0 value nested too deeply; refused");
    return kAmf0Refused;
  }
  return type;
}

size_t amf0_read_string_body(const uint8_t*& cursor, size_t& remaining, std::string& out,
                             const Amf0Diagnostic& diagnostic) {
  out.clear();
  size_t length = 0;
  if (remaining >= 2) {
    length = LoadBe16(cursor);
    cursor += 2;
    remaining -= 2;
  } else {
    length = remaining + 1;  // the length itself is cut: whatever is left is all there is
  }
  if (length > remaining) {
    Say(diagnostic, "deserializeString error! \n");
    length = remaining;
  }
  out.assign(reinterpret_cast<const char*>(cursor), length);
  cursor += length;
  remaining -= length;
  return length;
}

bool amf0_find_code(const char* text, const uint8_t* data, size_t length) {
  if (!data || length == 0 || data[0] != kAmf0Object) return false;
  size_t pos = 1;
  // Reads a 16-bit length and the bytes; false when they run past the data.
  auto read_text = [&](std::string& out) {
    if (length - pos < 2) return false;
    const size_t n = LoadBe16(data + pos);
    pos += 2;
    if (length - pos < n) return false;
    out.assign(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    return true;
  };
  while (pos < length) {
    std::string name, value;
    if (!read_text(name)) return false;
    if (pos >= length || data[pos] != kAmf0String) return false;
    ++pos;
    if (!read_text(value)) return false;
    if (strcasecmp(name.c_str(), "code") == 0) return strcasecmp(value.c_str(), text ? text : "") == 0;
  }
  return false;
}

}  // namespace vtl::engine
