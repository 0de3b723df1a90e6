// The engine's AMF0 writer and command-result decoder.
#include "engine/amf0.h"

#include <gtest/gtest.h>

#include "engine/session_sinks.h"
#include "rtmp/amf.h"

namespace vtl::engine {
namespace {

using Bytes = std::vector<uint8_t>;

// What one read left behind: `type` is what the reader returned, `value` is owned here and stays
// null for markers that carry no data, and `said` keeps the diagnostics in the order they came.
struct Decoded {
  int type;
  std::unique_ptr<Amf0Value> value;
  size_t left;  // bytes not consumed
  std::vector<std::string> said;
};

// Reads one value from the start of `data`. Bytes after it are not an error here: they show up in
// `left`, which the tests use to see where the reader stopped.
Decoded Decode(const Bytes& data) {
  Decoded d;
  const uint8_t* cursor = data.data();
  size_t remaining = data.size();
  d.type = amf0_read_value(cursor, remaining, d.value, [&](const std::string& s) { d.said.push_back(s); });
  d.left = remaining;
  // The cursor and the remaining count must move by the same amount: with 5 bytes given and 4
  // left, the cursor stands 1 byte in.
  EXPECT_EQ(cursor, data.data() + (data.size() - remaining));
  return d;
}

// Joins the pieces of a message in order. A braced piece such as {2} is one byte of value 2, while
// Bytes(100, 'x') in parentheses is 100 bytes of 'x'.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Str(const std::string& s) {  // the name form: 16-bit length and bytes
  Bytes b(2 + s.size());
  // High byte first: a size of 300 gives 0x01, 0x2C. Only the low 16 bits are kept, so the text
  // must stay below 65,536 bytes.
  b[0] = static_cast<uint8_t>(s.size() >> 8);
  b[1] = static_cast<uint8_t>(s.size());
  std::copy(s.begin(), s.end(), b.begin() + 2);
  return b;
}

TEST(Amf0Writer, ValuesHaveTheirPublishedBytes) {
  struct Case {
    const char* name;
    std::function<void(Amf0Writer&)> write;
    Bytes bytes;
  };
  // Numbers are big-endian doubles, and an int is written as one: 7 is 1.75 x 2^2, so its bytes
  // start 0x40, 0x1C. The date's zone is a signed 16-bit field after its double: -60 is 65536 - 60
  // = 0xFFC4.
  const Case cases[] = {
      {"string", [](Amf0Writer& w) { w.amf0_write_string("onMetaData"); }, Concat({{2}, Str("onMetaData")})},
      {"int 7", [](Amf0Writer& w) { w.amf0_write_int(7); }, {0, 0x40, 0x1C, 0, 0, 0, 0, 0, 0}},
      {"number -1.5", [](Amf0Writer& w) { w.amf0_write_number(-1.5); }, {0, 0xBF, 0xF8, 0, 0, 0, 0, 0, 0}},
      {"boolean", [](Amf0Writer& w) { w.amf0_write_boolean(true); }, {1, 1}},
      {"null, undefined",
       [](Amf0Writer& w) {
         w.amf0_write_null();
         w.amf0_write_undefined();
       },
       {5, 6}},
      {"object end",
       [](Amf0Writer& w) {
         // An object ends with an empty name (two zero length bytes) and marker 9, so an empty
         // object is 4 bytes.
         w.amf0_write_object_start();
         w.amf0_write_object_end();
       },
       {3, 0, 0, 9}},
      {"ecma array", [](Amf0Writer& w) { w.amf0_write_ecma_array_start(); }, {8, 0, 0, 0, 0}},
      {"strict array", [](Amf0Writer& w) { w.amf0_write_strict_array_start(0x01020304); }, {10, 1, 2, 3, 4}},
      {"date", [](Amf0Writer& w) { w.amf0_write_date(1.0, -60); }, {11, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0xFF, 0xC4}},
  };
  for (const Case& c : cases) {
    Amf0Writer w;
    c.write(w);
    EXPECT_EQ(w.bytes(), c.bytes) << c.name;
    EXPECT_EQ(w.position(), c.bytes.size()) << c.name;
  }
}

TEST(Amf0Writer, LongTextBecomesALongString) {
  Amf0Writer w;
  w.amf0_write_string(std::string(65536, 'x'));
  ASSERT_EQ(w.position(), 1 + 4 + 65536u);
  // 65,536 is 0x00010000 and no longer fits 16 bits, so the marker changes from 2 to 12 and the
  // length takes 4 bytes. The 65,535 bytes below are the longest text that keeps the short form.
  EXPECT_EQ(Bytes(w.bytes().begin(), w.bytes().begin() + 5), (Bytes{12, 0, 1, 0, 0}));
  Amf0Writer short_one;
  short_one.amf0_write_string(std::string(65535, 'x'));
  EXPECT_EQ(Bytes(short_one.bytes().begin(), short_one.bytes().begin() + 3), (Bytes{2, 0xFF, 0xFF}));
}

// A property name has a string's length field without its marker: 16 bits up to 65,535 bytes,
// 32 bits from 65,536.
TEST(Amf0Writer, ANameTakesAStringsLengthField) {
  for (const size_t length : {size_t(65535), size_t(65536)}) {
    Amf0Writer w;
    const std::string name(length, 'n');
    w.amf0_write_name(name.data(), name.size());
    const Bytes want = length < 65536 ? Bytes{0xFF, 0xFF} : Bytes{0, 1, 0, 0};
    ASSERT_EQ(w.position(), want.size() + length) << length;
    EXPECT_EQ(Bytes(w.bytes().begin(), w.bytes().begin() + want.size()), want) << length;
  }
}

TEST(Amf0Writer, AWriteThatCrossesTheLimitWritesNothing) {
  Amf0Writer w(12);
  w.amf0_write_string("abc");             // 6 bytes
  EXPECT_EQ(w.amf0_write_number(1), 6u);  // 9 more would cross 12
  EXPECT_TRUE(w.overflowed());
  // A null is 1 byte and would fit (6 + 1 is within 12), so what stops it is the remembered
  // overflow and not the room left.
  EXPECT_EQ(w.amf0_write_null(), 6u);  // nothing after an overflow either
  // The refused number left no marker behind: a half-written value would make the bytes after it
  // unreadable.
  EXPECT_EQ(w.bytes(), Concat({{2}, Str("abc")}));
}

TEST(Amf0Reader, ObjectReadToItsEndLeavesTheCursorAfterTheMarker) {
  // The nested object has its own end marker, which must close only that level, or "x" would be
  // lost. The last byte, 0xAA, lies outside the outer object and must stay unread.
  const Bytes data = Concat({{3},
                             Str("level"),
                             {2},
                             Str("status"),
                             Str("n"),
                             {0, 0x40, 0x1C, 0, 0, 0, 0, 0, 0},
                             Str("nested"),
                             {3},
                             Str("b"),
                             {1, 7},
                             {0, 0, 9},
                             Str("x"),
                             {5},
                             {0, 0, 9},
                             {0xAA}});
  Decoded d = Decode(data);
  ASSERT_EQ(d.type, kAmf0Object);
  EXPECT_EQ(d.left, 1u);
  ASSERT_EQ(d.value->properties.size(), 4u);
  EXPECT_EQ(d.value->properties[0].name, "level");
  EXPECT_EQ(d.value->properties[0].value->text, "status");
  EXPECT_EQ(d.value->properties[1].value->number, 7.0);
  ASSERT_EQ(d.value->properties[2].type, kAmf0Object);
  // The boolean's byte is 7 in the data: a nonzero byte reads as 1.
  EXPECT_EQ(d.value->properties[2].value->properties[0].value->boolean, 1);
  EXPECT_EQ(d.value->properties[3].type, kAmf0Null);
  // A null property still counts as a property: its type says null and there is no value object to
  // follow, so check the type before using the pointer.
  EXPECT_EQ(d.value->properties[3].value, nullptr);
  EXPECT_TRUE(d.said.empty());
}

TEST(Amf0Reader, ArraysAndDates) {
  // The count field says 9 but one property follows: the end marker closes the array, not the
  // count.
  Decoded ecma = Decode(Concat({{8, 0, 0, 0, 9}, Str("a"), {2}, Str("b"), {0, 0, 9}}));
  ASSERT_EQ(ecma.type, kAmf0EcmaArray);
  ASSERT_EQ(ecma.value->properties.size(), 1u);
  EXPECT_EQ(ecma.left, 0u);

  // A strict array has no end marker; its count of 2 covers the boolean {1, 0} and the undefined
  // {6}.
  Decoded strict = Decode({10, 0, 0, 0, 2, 1, 0, 6});
  ASSERT_EQ(strict.type, kAmf0StrictArray);
  ASSERT_EQ(strict.value->elements.size(), 2u);
  EXPECT_EQ(strict.value->elements[1].type, kAmf0Undefined);

  // 2^32 + 5 ms keeps its low 32 bits; a negative date truncates toward zero.
  Amf0Writer w;
  w.amf0_write_date(4294967301.9, 120);
  w.amf0_write_date(-2.7, 0);
  Decoded big = Decode(w.bytes());
  ASSERT_EQ(big.type, kAmf0Date);
  EXPECT_EQ(big.value->date_ms, 5);
  EXPECT_EQ(big.value->timezone, 120);
  // A date takes 11 bytes (marker, 8 for the double, 2 for the zone), so the second one starts at
  // offset 11.
  EXPECT_EQ(Decode(Bytes(w.bytes().begin() + 11, w.bytes().end())).value->date_ms, -2);
}

TEST(Amf0Reader, MarkersWithoutAValue) {
  struct Case {
    uint8_t marker;
    int result;
  };
  // Markers 17 and 200 give the same result as marker 6, while the others come back as themselves.
  // That includes 12, the long string: the writer can produce it, but this reader returns the
  // marker without its text.
  for (const Case c : {Case{4, 4}, Case{7, 7}, Case{9, 9}, Case{12, 12}, Case{16, 16}, Case{17, 6}, Case{200, 6},
                       Case{5, 5}, Case{6, 6}}) {
    Decoded d = Decode({c.marker, 0, 0, 0, 1});
    EXPECT_EQ(d.type, c.result) << int{c.marker};
    EXPECT_EQ(d.value, nullptr) << int{c.marker};
    EXPECT_EQ(d.left, 4u) << int{c.marker};  // nothing read beyond the marker
  }
}

TEST(Amf0Reader, ShortStringIsCutToTheDataWithADiagnostic) {
  Bytes data{2, 0x01, 0x2C};  // length 300
  // Three bytes of marker and length, then 100 of the 300 bytes promised. The reader keeps what is
  // there and still reports a string, so the diagnostic is the only sign of the cut.
  data.resize(3 + 100, 'x');
  Decoded d = Decode(data);
  ASSERT_EQ(d.type, kAmf0String);
  EXPECT_EQ(d.value->text, std::string(100, 'x'));
  EXPECT_EQ(d.left, 0u);
  EXPECT_EQ(d.said, std::vector<std::string>{"deserializeString error! \n"});
}

TEST(Amf0Reader, UnreadablePropertyEndsItsObject) {
  // The second property's value is a marker without a value (4): the object stops there.
  Decoded d = Decode(Concat({{3}, Str("a"), {1, 1}, Str("b"), {4}, Str("c"), {1, 0}, {0, 0, 9}}));
  ASSERT_EQ(d.type, kAmf0Object);
  // Only "a" is kept. The reader cannot tell how long an unreadable value is, so it has no place
  // from which to pick up "c"; the type still says object.
  EXPECT_EQ(d.value->properties.size(), 1u);
  EXPECT_EQ(d.said, std::vector<std::string>{"error"});
}

// The answers to the controller's calls are decoded without a receiver for the diagnostics:
// they reach standard output as they stand.
TEST(Amf0Reader, DiagnosticsOfTheCallResultsGoToStandardOutput) {
  struct Case {
    Bytes answer;
    std::string printed;
  } cases[] = {
      {Concat({{2, 0x01, 0x2C}, Bytes(100, 'x')}), "deserializeString error! \n"},
      {Concat({{3}, Str("a"), {4}, {0, 0, 9}}), "error"},
      {Concat({{3}, Str("a"), {1, 1}, {0, 0, 9}}), ""},
  };
  for (const Case& c : cases) {
    CallResultHandler handler;
    ::testing::internal::CaptureStdout();
    // The capture has to start before this call and is ended by GetCapturedStdout, so each case
    // sees only its own output. The last case decodes cleanly and must print nothing.
    handler.OnResult(c.answer.data(), static_cast<uint32_t>(c.answer.size()));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
  }
}

TEST(Amf0Reader, CutValuesNeverReadPastTheData) {
  for (const Bytes& data :
       {Bytes{}, Bytes{0, 1, 2}, Bytes{1}, Bytes{11, 0, 0}, Bytes{10, 0, 0}, Bytes{8, 0}, Bytes{2, 0}}) {
    Decoded d = Decode(data);
    EXPECT_EQ(d.left, 0u);
    // The cut string {2, 0} is left out: for it the test asks only that the data is used up. The
    // other inputs must report no data and give no value.
    if (data.size() != 2 || data[0] != 2) {
      EXPECT_EQ(d.type, kAmf0NoData) << data.size();
      EXPECT_EQ(d.value, nullptr);
    }
  }
}

TEST(Amf0Reader, HugeArrayCountIsBoundedByTheData) {
  // The count says 4,294,967,295 but two null markers follow. The elements have to grow with the
  // data read; reserving by the count would ask for billions of them.
  Decoded d = Decode({10, 0xFF, 0xFF, 0xFF, 0xFF, 5, 5});
  ASSERT_EQ(d.type, kAmf0StrictArray);
  EXPECT_EQ(d.value->elements.size(), 2u);
}

// Objects (or arrays) nested `depth` levels: each level one property "o" holding the next.
Bytes Nested(int depth, bool arrays) {
  Bytes out;
  for (int i = 0; i < depth; ++i) {
    if (arrays) {
      // Each array announces one element. The innermost has none behind it, so the data simply
      // ends there.
      out.insert(out.end(), {10, 0, 0, 0, 1});
    } else {
      out.push_back(3);
      // The innermost object gets no property. A depth of 2 gives 3, 0, 1, 'o', 3 and then two end
      // markers.
      if (i + 1 < depth) out.insert(out.end(), {0, 1, 'o'});
    }
  }
  if (!arrays)
    for (int i = 0; i < depth; ++i) out.insert(out.end(), {0, 0, 9});
  return out;
}

TEST(Amf0Reader, TooDeepAReplyIsRefused) {
  for (bool arrays : {false, true}) {
    SCOPED_TRACE(arrays ? "strict arrays" : "objects");
    // The limit is inclusive: kAmf0MaxDepth levels are read, one more is refused. A refusal drops
    // the whole value, not just the level that went too deep.
    Decoded fine = Decode(Nested(kAmf0MaxDepth, arrays));
    EXPECT_EQ(fine.type, arrays ? kAmf0StrictArray : kAmf0Object);
    EXPECT_NE(fine.value, nullptr);

    Decoded deep = Decode(Nested(kAmf0MaxDepth + 1, arrays));
    EXPECT_EQ(deep.type, kAmf0Refused);
    EXPECT_EQ(deep.value, nullptr);
    ASSERT_FALSE(deep.said.empty());

    // A server reply nested a million levels deep is refused, not followed down the stack.
    Decoded hostile = Decode(Nested(1000000, arrays));
    EXPECT_EQ(hostile.type, kAmf0Refused);
    EXPECT_EQ(hostile.value, nullptr);
  }
}

TEST(Amf0FindCode, LooksOnlyThroughStringProperties) {
  const char kStart[] = "NetStream.Publish.Start";
  struct Case {
    const char* name;
    Bytes data;
    bool found;
  };
  // Names and codes match without regard to case. In "number first" the code is present and
  // correct, but the search ends at the first property that is not a string, so it is not found.
  const Case cases[] = {
      {"any case",
       Concat({{3}, Str("level"), {2}, Str("status"), Str("code"), {2}, Str("netstream.publish.start"), {0, 0, 9}}),
       true},
      {"name in another case", Concat({{3}, Str("CODE"), {2}, Str(kStart), {0, 0, 9}}), true},
      {"number first",
       Concat({{3}, Str("clientid"), {0, 0x40, 0x28, 0, 0, 0, 0, 0, 0}, Str("code"), {2}, Str(kStart), {0, 0, 9}}),
       false},
      {"other code", Concat({{3}, Str("code"), {2}, Str("NetStream.Publish.BadName"), {0, 0, 9}}), false},
      {"not an object", Concat({{2}, Str(kStart)}), false},
      {"empty", {}, false},
      {"no code", Concat({{3}, Str("level"), {2}, Str("status"), {0, 0, 9}}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(amf0_find_code(kStart, c.data.data(), c.data.size()), c.found) << c.name;

  // Every cut of a matching object short of the end of its code is read within its length.
  const Bytes& whole = cases[0].data;
  // The last 3 bytes are the end marker, so the longest cut tried, at size - 4, lacks the code's
  // final letter. A cut at size - 3 would hold the complete code.
  for (size_t n = 0; n + 3 < whole.size(); ++n) {
    Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
    // Asks for a buffer no larger than the cut, so that a read past the length leaves the
    // allocation, where a memory checker can notice it.
    cut.shrink_to_fit();
    EXPECT_FALSE(amf0_find_code(kStart, cut.data(), cut.size())) << n;
  }
}

TEST(Amf0Writer, AnotherDecoderReadsWhatItWrites) {
  Amf0Writer w;
  w.amf0_write_string("onMetaData");
  w.amf0_write_object_start();
  // The length is passed by hand and must match the text, here and for the names below.
  w.amf0_write_name("width", 5);
  w.amf0_write_int(620);
  w.amf0_write_name("flag", 4);
  w.amf0_write_boolean(true);
  w.amf0_write_name("when", 4);
  w.amf0_write_date(1000.0, 0);
  w.amf0_write_name("list", 4);
  // The count must equal the values written next, the string and the null: no end call closes a
  // strict array.
  w.amf0_write_strict_array_start(2);
  w.amf0_write_string("a");
  w.amf0_write_null();
  w.amf0_write_name("map", 3);
  w.amf0_write_ecma_array_start();
  w.amf0_write_name("k", 1);
  w.amf0_write_number(0.25);
  // The ecma array closes with the same end marker as an object, so two calls are needed: this one
  // ends "map", the next the outer object.
  w.amf0_write_object_end();
  w.amf0_write_object_end();

  // Reading with the separate RTMP codec catches a mistake that the engine's own writer and reader
  // might share. The int and the date both come back through number().
  vtl::rtmp::AmfCodec codec;
  codec.InitRead(w.bytes().data(), w.bytes().size());
  vtl::rtmp::AmfValue name, object;
  ASSERT_EQ(codec.Value(name), vtl::rtmp::kAmfString);
  EXPECT_EQ(name.text(), "onMetaData");
  ASSERT_EQ(codec.Value(object), vtl::rtmp::kAmfObject);
  ASSERT_NE(object.Get("width"), nullptr);
  EXPECT_EQ(object.Get("width")->number(), 620.0);
  EXPECT_TRUE(object.Get("flag")->boolean());
  EXPECT_EQ(object.Get("when")->number(), 1000.0);
  EXPECT_EQ(object.Get("list")->count(), 2u);
  EXPECT_EQ(object.Get("map")->Get("k")->number(), 0.25);
}

}  // namespace
}  // namespace vtl::engine
