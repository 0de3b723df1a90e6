#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtmp/amf.h"

using namespace vtl::rtmp;

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> Encode(AmfValue v) {
  AmfCodec c;
  c.InitWrite();
  c.Value(v);
  return std::vector<uint8_t>(c.buffer().bytes(), c.buffer().bytes() + c.buffer().size());
}

AmfValue Decode(const std::vector<uint8_t>& b, uint16_t* marker = nullptr) {
  AmfCodec c;
  c.InitRead(b.data(), b.size());
  AmfValue v;
  const uint16_t m = c.Value(v);
  if (marker) *marker = m;
  return v;
}

}  // namespace

TEST(AmfBuffer, GrowthFollowsGeometricThenLinearSteps) {
  struct Case {
    size_t prefill, add, expect;
  } cases[] = {
      {0, 1, 256},          // first byte
      {0, 300, 1324},       // 256 is too small: the need plus 1,024
      {65536, 1, 131072},   // doubles up to 64 KB
      {131072, 1, 196608},  // then grows by 64 KB
  };
  for (const auto& c : cases) {
    AmfBuffer b;
    b.InitWrite();
    if (c.prefill) {
      // Bring the buffer to exactly the prefill capacity and fill it.
      // Filling in 256-byte steps walks the doubling sequence 256, 512, ...
      std::vector<uint8_t> fill(256, 0xAB);
      for (size_t n = 0; n < c.prefill; n += 256) b.WriteBytes(fill.data(), fill.size());
      ASSERT_EQ(b.capacity(), c.prefill) << c.prefill;
    }
    std::vector<uint8_t> more(c.add, 0x11);
    b.WriteBytes(more.data(), more.size());
    EXPECT_EQ(b.capacity(), c.expect) << "prefill " << c.prefill << " add " << c.add;
    EXPECT_EQ(b.size(), c.prefill + c.add);
    EXPECT_EQ(b.bytes()[0], c.prefill ? 0xAB : 0x11);
  }
}

TEST(AmfBuffer, BigEndianPrimitives) {
  AmfBuffer b;
  b.InitWrite();
  b.WriteU16(0x0102);
  b.WriteU32(0x03040506);
  b.WriteDouble(1.0);
  b.WriteStringValue("ab");
  b.WriteNumberValue(-2);
  b.WriteNullValue();
  const std::vector<uint8_t> got(b.bytes(), b.bytes() + b.size());
  const std::vector<uint8_t> want = {1, 2, 3,   4,   5, 6,    0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 2,
                                     0, 2, 'a', 'b', 0, 0xC0, 0,    0,    0, 0, 0, 0, 0, 5};
  EXPECT_EQ(got, want);
}

TEST(AmfBuffer, ReadsNeverPassTheEnd) {
  // A 16-bit length of 10 with 4 bytes left: empty text, overrun, position past the end.
  const auto data =
      Bytes(std::string("\x00\x0a"
                        "abcd",
                        6));
  AmfBuffer b;
  b.InitRead(data.data(), data.size());
  EXPECT_EQ(b.ReadText(2), "");
  EXPECT_TRUE(b.overrun());
  EXPECT_EQ(b.position(), 12u);
  EXPECT_EQ(b.ReadU32(), 0u);
  EXPECT_EQ(b.ReadDouble(), 0.0);

  // A 32-bit length near 2^32 must not wrap the position back into the buffer.
  const auto huge =
      Bytes(std::string("\xff\xff\xff\xff"
                        "xyz",
                        7));
  AmfBuffer h;
  h.InitRead(huge.data(), huge.size());
  EXPECT_TRUE(h.ReadTextView(12).empty());
  EXPECT_TRUE(h.overrun());
  EXPECT_GT(h.position(), huge.size());
  EXPECT_EQ(h.ReadByte(), 0);
}

TEST(AmfBuffer, TypedReaders) {
  const auto num = Bytes(std::string("\x00\x40\x00\x00\x00\x00\x00\x00\x00", 9));
  AmfBuffer b;
  b.InitRead(num.data(), num.size());
  std::string s;
  EXPECT_FALSE(b.ReadStringValue(s));  // number marker: false, nothing consumed
  EXPECT_EQ(b.position(), 0u);
  int32_t id = -1;
  EXPECT_TRUE(b.ReadNumberValue(id));
  EXPECT_EQ(id, 2);
  EXPECT_TRUE(b.ReadNumberValue(id));  // at the end: true, 0 and overrun
  EXPECT_EQ(id, 0);
  EXPECT_TRUE(b.overrun());

  // Numbers far outside the integer range saturate instead of overflowing.
  const auto big = Bytes(std::string("\x00\x7f\xef\xff\xff\xff\xff\xff\xff\x00\x7f\xf8\x00\x00\x00\x00\x00\x01", 18));
  AmfBuffer g;
  g.InitRead(big.data(), big.size());
  EXPECT_TRUE(g.ReadNumberValue(id));
  EXPECT_EQ(id, INT32_MAX);
  EXPECT_TRUE(g.ReadNumberValue(id));  // NaN
  EXPECT_EQ(id, 0);
}

TEST(AmfBuffer, SkipHandlesNestingAndEnds) {
  // Object whose last property is itself an object: both end markers are skipped.
  const auto obj =
      Bytes(std::string("\x03\x00\x01"
                        "a\x03\x00\x01"
                        "b\x05\x00\x00\x09\x00\x00\x09\x01\x01",
                        17));
  AmfBuffer b;
  b.InitRead(obj.data(), obj.size());
  EXPECT_EQ(b.SkipValue(), kAmfObject);
  EXPECT_EQ(b.position(), 15u);
  EXPECT_EQ(b.SkipValue(), kAmfBoolean);
  EXPECT_EQ(b.SkipValue(), kAmfObjectEnd);  // at the end

  // Strict array claiming 2^32-1 null values ends with the bytes.
  const auto arr = Bytes(std::string("\x0a\xff\xff\xff\xff\x05\x05\x05", 8));
  AmfBuffer a;
  a.InitRead(arr.data(), arr.size());
  EXPECT_EQ(a.SkipValue(), kAmfStrictArray);
  EXPECT_TRUE(a.at_end());

  // Unbounded nesting is cut at the depth limit.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += std::string("\x03\x00\x01x", 4);
  const auto d = Bytes(deep);
  AmfBuffer n;
  n.InitRead(d.data(), d.size());
  n.SkipValue();
  EXPECT_TRUE(n.overrun());
}

TEST(AmfCodec, StringMarkerDependsOnLength) {
  for (size_t len : {size_t(65535), size_t(65536)}) {
    const auto enc = Encode(AmfValue::String(std::string(len, 'x')));
    if (len == 65535) {
      ASSERT_EQ(enc.size(), 3 + len);
      EXPECT_EQ(enc[0], kAmfString);
    } else {
      ASSERT_EQ(enc.size(), 5 + len);
      EXPECT_EQ(enc[0], kAmfLongString);
      EXPECT_EQ(enc[1], 0);
      EXPECT_EQ(enc[2], 1);  // 65,536 = 00 01 00 00
    }
    EXPECT_EQ(Decode(enc).text().size(), len);
    // A command's string written straight into a buffer takes the same form.
    AmfBuffer b;
    b.InitWrite();
    EXPECT_EQ(b.WriteStringValue(std::string(len, 'x')), enc[0]);
    EXPECT_EQ(std::vector<uint8_t>(b.bytes(), b.bytes() + b.size()), enc);
  }
}

TEST(AmfCodec, SameObjectTwiceBecomesReference) {
  AmfValue inner = AmfValue::Object();
  inner.Append("x", AmfValue::Number(1));
  AmfValue outer = AmfValue::Object();
  outer.Append("a", inner);
  outer.Append("b", inner);
  const auto enc = Encode(outer);
  // outer=ref 0, inner=ref 1; the second occurrence is marker 7 with index 1.
  const std::string tail(
      "\x00\x01"
      "b\x07\x00\x01\x00\x00\x09",
      9);
  ASSERT_GE(enc.size(), tail.size());
  EXPECT_EQ(std::string(enc.end() - tail.size(), enc.end()), tail);

  const AmfValue back = Decode(enc);
  ASSERT_EQ(back.count(), 2u);
  EXPECT_EQ(back.Get("b")->kind(), kAmfEcmaArray);  // a reference reads as an ECMA array
  EXPECT_EQ(back.Get("b")->list(), back.Get("a")->list());
  EXPECT_EQ(back.Get("b")->Get("x")->number(), 1.0);
}

TEST(AmfCodec, EcmaArrayAndTypedObjectLayout) {
  AmfValue arr = AmfValue::Object(kAmfEcmaArray);
  arr.Append("a", AmfValue::Number(1));
  arr.Append("b", AmfValue::Boolean(true));
  arr.Append("c", AmfValue::Null());
  auto enc = Encode(arr);
  EXPECT_EQ(std::vector<uint8_t>(enc.begin(), enc.begin() + 5), (std::vector<uint8_t>{8, 0, 0, 0, 0}));

  AmfValue point = AmfValue::Object(kAmfTypedObject);
  point.Append("constructor", AmfValue::String("Point"));
  point.Append("x", AmfValue::Number(0));
  enc = Encode(point);
  const std::string want("\x10\x00\x05Point\x00\x01x\x00\0\0\0\0\0\0\0\0\x00\x00\x09", 23);
  EXPECT_EQ(std::string(enc.begin(), enc.end()), want);

  AmfValue plain = AmfValue::Object(kAmfTypedObject);
  plain.Append("x", AmfValue::Number(0));
  enc = Encode(plain);
  EXPECT_EQ(std::string(enc.begin() + 1, enc.begin() + 9), std::string("\x00\x06Object", 8));

  const AmfValue back = Decode(Encode(point));
  EXPECT_EQ(back.kind(), kAmfTypedObject);
  EXPECT_EQ(back.Get("constructor")->text(), "Point");
}

TEST(AmfCodec, ReadingEdgeCases) {
  EXPECT_FALSE(Decode({1, 2}).boolean());
  EXPECT_TRUE(Decode({1, 1}).boolean());

  // Truncated object yields the properties read so far.
  uint16_t m;
  AmfValue t = Decode(Bytes(std::string("\x03\x00\x01"
                                        "a\x00\x3f\xf0\0\0\0\0\0\0\x00\x01"
                                        "b\x01",
                                        17)),
                      &m);
  EXPECT_EQ(m, kAmfObjectEnd);
  ASSERT_EQ(t.kind(), kAmfObject);
  EXPECT_EQ(t.count(), 1u);
  EXPECT_EQ(t.Get("a")->number(), 1.0);

  // Strict array: count near 2^32 ends with the bytes; read as an ECMA array.
  AmfValue a = Decode(Bytes(std::string("\x0a\xff\xff\xff\xfe\x00\x40\0\0\0\0\0\0\0\x05", 15)));
  EXPECT_EQ(a.kind(), kAmfEcmaArray);
  EXPECT_EQ(a.count(), 2u);

  // A reference to the object still being read is refused (no cycle).
  AmfValue self =
      Decode(Bytes(std::string("\x03\x00\x01"
                               "a\x07\x00\x00\x00\x00\x09",
                               10)));
  ASSERT_EQ(self.count(), 1u);
  EXPECT_EQ(self.Get("a")->kind(), kAmfUndefined);

  // Deep nesting stops at the limit instead of recursing without end.
  std::string deep;
  for (int i = 0; i < 50000; ++i) deep += std::string("\x03\x00\x01x", 4);
  EXPECT_NO_FATAL_FAILURE(Decode(Bytes(deep), &m));
  EXPECT_EQ(m, kAmfObjectEnd);

  // Date, null, undefined and an unknown marker.
  AmfValue d = Decode(Bytes(std::string("\x0b\x40\x8f\x40\0\0\0\0\0\x00\x3c", 11)));
  EXPECT_EQ(d.kind(), kAmfDate);
  EXPECT_EQ(d.AsNumber(), 1.0);
  EXPECT_EQ(d.time_zone(), 60);
  Decode({0x11}, &m);
  EXPECT_EQ(m, 17);
}

TEST(AmfValue, AsNumber) {
  EXPECT_EQ(AmfValue::String("12.5").AsNumber(), 12.5);
  EXPECT_EQ(AmfValue::String("junk").AsNumber(), 0.0);
  EXPECT_EQ(AmfValue::Boolean(true).AsNumber(), 1.0);
  EXPECT_EQ(AmfValue::Null().AsNumber(), 0.0);
}

TEST(AmfCommand, CommandDataAndStatus) {
  AmfCommand c;
  c.SetName("publish");
  c.AddArgument(AmfValue::String("s"));
  c.AddArgument(AmfValue::Boolean(false));
  auto m = c.BuildCommand();
  EXPECT_EQ(m->type, kMsgCommand);
  EXPECT_EQ(m->stream_id, 0u);
  const std::string want("\x02\x00\x07publish\x00\0\0\0\0\0\0\0\0\x05\x02\x00\x01s\x01\x00", 26);
  EXPECT_EQ(std::string(m->payload.begin(), m->payload.end()), want);

  AmfCommand raw;
  raw.SetName("onX");
  const uint8_t bytes[] = {5, 5};
  raw.SetRawArguments(bytes, 2);
  raw.AddArgument(AmfValue::Number(3));  // raw bytes win
  auto d = raw.BuildData();
  EXPECT_EQ(d->type, kMsgData);
  EXPECT_EQ(std::string(d->payload.begin(), d->payload.end()), std::string("\x02\x00\x03onX\x05\x05", 8));

  AmfCommand e;
  e.SetErrorName();
  e.SetStatus("error", "X.Y", "", nullptr);
  auto em = e.BuildCommand();
  AmfCodec r;
  r.InitRead(em->data(), em->length());
  AmfValue v[4];
  for (auto& x : v) r.Value(x);
  EXPECT_EQ(v[0].text(), "_error");
  ASSERT_EQ(v[3].kind(), kAmfObject);
  EXPECT_EQ(v[3].count(), 2u);  // no description, no details
  EXPECT_EQ(v[3].Get("code")->text(), "X.Y");

  AmfCommand f;
  f.AddArgument(AmfValue::Number(1));
  f.AddStatusProperty("level", AmfValue::String("x"));  // first argument is not an object
  auto fm = f.BuildCommand();
  EXPECT_EQ(fm->payload.back(), 0);  // ends with the number, nothing appended
}

TEST(AmfReadPositional, StopsAtFirstUnexpectedName) {
  AmfCommand c;
  c.AddStatusProperty("level", AmfValue::String("status"));
  c.AddStatusProperty("code", AmfValue::String("A.B"));
  c.AddStatusProperty("details", AmfValue::String("d"));
  auto m = c.BuildCommand();
  AmfBuffer b;
  b.InitRead(m->data(), m->length());
  std::string s;
  int32_t id;
  ASSERT_TRUE(b.ReadStringValue(s));
  ASSERT_TRUE(b.ReadNumberValue(id));
  b.SkipValue();
  ASSERT_EQ(b.ReadByte(), kAmfObject);
  static const char* const names[] = {"level", "code", "description", "description"};
  int slots[] = {1, 0, 2, 2};
  AmfStatusTexts t;
  AmfReadPositional(b, names, 4, t, slots);
  EXPECT_STREQ(t.get(0), "A.B");
  EXPECT_STREQ(t.get(1), "status");
  EXPECT_EQ(t.get(2), nullptr);
}
