/*
 * Checks the script object, the fixed-block MemoryStream and the byte-order helpers down to single
 * bytes and result codes. Objects are filled through setters, turned into bytes by Serialised, and
 * compared with hex text that HexBytes decodes. RecordingStream stands in for a real target and
 * can run out of room or fail, which drives the error paths of Write. Later tests send the same
 * objects into a MemoryStream, so the serialiser and the stream are also tried together.
 */
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"
#include "zktmux/script_object.h"

namespace {

// LARGE_INTEGER is a union, so a plain number can't be handed to Seek; Li and Uli build one within
// the call.
LARGE_INTEGER Li(LONGLONG v) {
  LARGE_INTEGER li;
  li.QuadPart = v;
  return li;
}
ULARGE_INTEGER Uli(ULONGLONG v) {
  ULARGE_INTEGER li;
  li.QuadPart = v;
  return li;
}

ComPtr<ZktScriptObject> NewObject() {
  ZktScriptObject* o = nullptr;
  // EXPECT rather than ASSERT, because ASSERT macros return without a value and this helper has to
  // return an object.
  EXPECT_EQ(ZktScriptObject::Create(&o), S_OK);
  return ComPtr<ZktScriptObject>(o, false);
}

// Collects what a stream receives; can fail or cut writes short after a byte budget.
class RecordingStream : public ISequentialStream {
 public:
  // With the defaults the budget is never used up in practice and every byte is kept. A failure
  // code takes effect once the budget has reached zero, not at the write that crosses it.
  explicit RecordingStream(size_t budget = SIZE_MAX, HRESULT failure = S_OK) : budget_(budget), failure_(failure) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The count is a constant because the streams live on the test's stack; Release must not delete
  // them.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT Write(const void* pv, ULONG cb, ULONG* written) override {
    if (budget_ == 0 && failure_ != S_OK) return failure_;
    // The cast loses nothing: that branch is taken when budget_ is not above cb, which is itself a
    // ULONG. With budget 7 and writes of 5 and 4 bytes, n is 5 and then 2.
    ULONG n = cb < budget_ ? cb : static_cast<ULONG>(budget_);
    bytes.append(static_cast<const char*>(pv), n);
    budget_ -= n;
    if (written) *written = n;
    return S_OK;
  }
  std::string bytes;

 private:
  size_t budget_;
  HRESULT failure_;
};

// Runs the three ways to learn an object's bytes against each other: Write to a stream, Serialize
// to a string, and the size that GetSize predicts. Tests that call it get this check for free.
std::string Serialised(ZktScriptObject* o) {
  RecordingStream s;
  EXPECT_EQ(o->Write(&s), S_OK);
  EXPECT_EQ(s.bytes, o->Serialize());
  EXPECT_EQ(s.bytes.size(), o->GetSize());
  return s.bytes;
}

TEST(ZktScriptObject, GoldenSerialisations) {
  struct Case {
    const char* what;
    // A plain function pointer is enough since the lambdas capture nothing.
    void (*fill)(ZktScriptObject*);
    const char* hex;
  } cases[] = {
      {"empty", [](ZktScriptObject*) {}, "08 00000000 000009"},
      {"number w=1.5", [](ZktScriptObject* o) { o->SetNumber("w", 1.5); },
       "08 00000001 0001 77 00 3FF8000000000000 000009"},
      {"boolean keeps the low byte", [](ZktScriptObject* o) { o->SetBoolean("b", 0x1201); },
       "08 00000001 0001 62 01 01 000009"},
      {"text", [](ZktScriptObject* o) { o->SetString("s", "ab"); }, "08 00000001 0001 73 02 0002 6162 000009"},
      {"text with a zero byte", [](ZktScriptObject* o) { o->SetStringN("s", "a\0b", 3); },
       "08 00000001 0001 73 02 0003 610062 000009"},
      {"null text is empty", [](ZktScriptObject* o) { o->SetString("s", nullptr); },
       "08 00000001 0001 73 02 0000 000009"},
      {"case-insensitive order",
       [](ZktScriptObject* o) {
         // Added out of order on purpose. The expected bytes run alpha, Beta, Gamma; a plain byte
         // comparison would put both capitals first, as 'B' is 0x42 and 'a' is 0x61.
         o->SetNumber("Gamma", 0);
         o->SetNumber("alpha", 0);
         o->SetNumber("Beta", 0);
       },
       "08 00000003 0005 616C706861 00 0000000000000000 0004 42657461 00 0000000000000000"
       " 0005 47616D6D61 00 0000000000000000 000009"},
      {"nested object",
       [](ZktScriptObject* o) {
         // inner is gone when this lambda returns, before the outer object is serialised, so the
         // outer one can't depend on the caller keeping it.
         auto inner = NewObject();
         inner->SetBoolean("t", 1);
         o->SetObject("o", inner.get());
       },
       "08 00000001 0001 6F 08 00000001 0001 74 01 01 000009 000009"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = NewObject();
    c.fill(o.get());
    auto expected = HexBytes(c.hex);
    EXPECT_EQ(Bytes(Serialised(o.get())), expected);
  }
}

TEST(ZktScriptObject, LongTextSwitchesToLongStringMarker) {
  // 65535 is the largest length that two bytes can hold, so these two sizes sit on either side of
  // the switch to a four-byte length.
  for (size_t n : {size_t{65535}, size_t{65536}}) {
    auto o = NewObject();
    std::string text(n, 'x');
    ASSERT_EQ(o->SetStringN("t", text.data(), static_cast<ULONG>(n)), S_OK);
    std::string s = Serialised(o.get());
    // Index of the value's type byte: 5 for the object marker and its count, 2 for the name
    // length, 1 for the name "t", giving 8.
    const size_t at = 5 + 2 + 1;
    if (n < 65536) {
      EXPECT_EQ(static_cast<uint8_t>(s[at]), 0x02);
      // 8 bytes make an empty object, 3 the name with its length, 3 the marker with a two-byte
      // length: 65549 in total for n = 65535.
      EXPECT_EQ(s.size(), 8 + 3 + 3 + n);
    } else {
      EXPECT_EQ(static_cast<uint8_t>(s[at]), 0x0C);
      // 65536 is 0x00010000, stored high byte first.
      EXPECT_EQ(Bytes(s.substr(at + 1, 4)), HexBytes("00010000"));
      EXPECT_EQ(s.size(), 8 + 3 + 5 + n);
    }
  }
}

TEST(ZktScriptObject, SetterResultsAndTypeRules) {
  auto o = NewObject();
  EXPECT_EQ(o->SetNumber("a", 1), S_OK);
  EXPECT_EQ(o->SetString("A", "x"), E_INVALIDARG);  // same property, other type
  EXPECT_EQ(o->SetNumber("A", 2), S_FALSE);         // replaced in place
  EXPECT_EQ(o->GetCount(), 1u);
  EXPECT_EQ(o->Names(), std::vector<std::string>{"a"});  // first spelling kept
  double d = 0;
  EXPECT_EQ(o->GetNumber("a", &d), S_OK);
  EXPECT_EQ(d, 2);
  EXPECT_EQ(o->SetNumber(nullptr, 1), E_POINTER);
  // A null text with a non-zero length is refused, whereas SetString takes null as an empty text.
  EXPECT_EQ(o->SetStringN("s", nullptr, 3), E_INVALIDARG);
  EXPECT_EQ(o->SetObject("o", nullptr), E_POINTER);
  // 70000 characters don't fit the two-byte name length, whose limit is 65535.
  std::string huge_name(70000, 'n');
  EXPECT_EQ(o->SetNumber(huge_name.c_str(), 1), E_INVALIDARG);
  // None of the refused calls may leave a half-made property behind.
  EXPECT_EQ(o->GetCount(), 1u);
}

TEST(ZktScriptObject, GettersReportAbsenceAndTypeMismatch) {
  auto o = NewObject();
  o->SetNumber("n", 3);
  o->SetBoolean("b", 1);
  o->SetString("s", "text");
  double d = -1;
  BYTE b = 0;
  LONG type = -1;
  char* text = nullptr;
  EXPECT_EQ(o->GetNumber("missing", &d), S_FALSE);
  // A missing name leaves the output as it was, so a caller can preset a default and ignore
  // S_FALSE.
  EXPECT_EQ(d, -1);
  EXPECT_EQ(o->GetNumber("s", &d), E_INVALIDARG);
  EXPECT_EQ(o->GetBoolean("B", &b), S_OK);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(o->GetType("S", &type), S_OK);
  EXPECT_EQ(type, kScriptString);
  // The text comes back in memory that the caller owns and must free with CoTaskMemFree.
  ASSERT_EQ(o->GetString("s", &text), S_OK);
  EXPECT_STREQ(text, "text");
  CoTaskMemFree(text);
  // "n" holds a number, so a type check made first would give E_INVALIDARG; the null output has to
  // be noticed before that.
  EXPECT_EQ(o->GetString("n", nullptr), E_POINTER);
}

TEST(ZktScriptObject, ObjectsAreCopiedInAndOut) {
  auto outer = NewObject();
  auto inner = NewObject();
  inner->SetNumber("x", 1);
  ASSERT_EQ(outer->SetObject("o", inner.get()), S_OK);
  inner->SetNumber("x", 2);  // the stored copy does not follow
  ZktScriptObject* got = nullptr;
  ASSERT_EQ(outer->GetObject("o", &got), S_OK);
  ComPtr<ZktScriptObject> copy(got, false);
  double d = 0;
  copy->GetNumber("x", &d);
  EXPECT_EQ(d, 1);
  copy->SetNumber("x", 5);  // changing the copy leaves the stored object alone
  ZktScriptObject* again = nullptr;
  outer->GetObject("o", &again);
  again->GetNumber("x", &d);
  again->Release();
  EXPECT_EQ(d, 1);
  // An object stored into itself is a snapshot, not a cycle.
  EXPECT_EQ(outer->SetObject("self", outer.get()), S_OK);
  EXPECT_EQ(outer->GetSize(), Serialised(outer.get()).size());
  // Clone copies everything, deeply.
  ZktScriptObject* clone = nullptr;
  ASSERT_EQ(outer->Clone(&clone), S_OK);
  EXPECT_EQ(clone->Serialize(), outer->Serialize());
  clone->Release();
  EXPECT_EQ(outer->Clear(), S_OK);
  // The explicit length 8 keeps the zero bytes, at which a string built from the bare literal
  // would end.
  EXPECT_EQ(outer->Serialize(), std::string("\x08\0\0\0\0\0\0\x09", 8));
}

TEST(ZktScriptObject, WriteReportsStreamErrorsAndShortWrites) {
  auto o = NewObject();
  o->SetString("name", "value");
  // The first 5 bytes, marker and count, use up the budget exactly; the next write then returns
  // the stream's own code, which Write must pass on.
  RecordingStream failing(5, STG_E_MEDIUMFULL);
  EXPECT_EQ(o->Write(&failing), STG_E_MEDIUMFULL);
  // Here the stream says S_OK but takes fewer bytes than offered, so Write has to compare the
  // written count to notice.
  RecordingStream short_write(7);
  EXPECT_EQ(o->Write(&short_write), E_FAIL);
  EXPECT_EQ(o->Write(nullptr), E_POINTER);
}

TEST(MemoryStream, FixedBlockSemantics) {
  uint8_t block[10] = {};
  MemoryStream s(block, sizeof block);
  const uint8_t twelve[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ULONG n = 0;
  EXPECT_EQ(s.Write(twelve, 12, &n), S_FALSE);
  EXPECT_EQ(n, 10u);
  ULARGE_INTEGER pos{};
  EXPECT_EQ(s.Seek(Li(-4), STREAM_SEEK_END, &pos), S_OK);
  EXPECT_EQ(pos.QuadPart, 6u);
  // The end position 10 is the limit. From position 6, the refused seeks would lead to 11, 11 and
  // -1; the last one has an unknown origin. None of them may move the position.
  EXPECT_EQ(s.Seek(Li(11), STREAM_SEEK_SET, &pos), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s.Seek(Li(5), STREAM_SEEK_CUR, &pos), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s.Seek(Li(-7), STREAM_SEEK_CUR, &pos), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s.Seek(Li(0), 3, &pos), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(s.position(), 6u);
  uint8_t out[8] = {};
  // 4 bytes are left from position 6 on, and block[6] holds 7.
  EXPECT_EQ(s.Read(out, 8, &n), S_FALSE);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(s.AddRef(), 2u);
  EXPECT_EQ(s.Release(), 1u);
  // Starts as a non-null value to prove that the failing call clears it.
  IStream* clone = reinterpret_cast<IStream*>(1);
  EXPECT_EQ(s.Clone(&clone), E_NOTIMPL);
  EXPECT_EQ(clone, nullptr);
}

TEST(MemoryStream, CopyToAndSerialisingIntoABlock) {
  uint8_t a[20] = {}, b[8] = {};
  MemoryStream src(a, sizeof a), dst(b, sizeof b);
  auto o = NewObject();
  o->SetNumber("w", 1.5);
  ASSERT_EQ(o->Write(&src), S_OK);
  // The object takes 8 + 3 + 9 = 20 bytes and fills the block exactly.
  EXPECT_EQ(std::vector<uint8_t>(a, a + 20), HexBytes("08 00000001 0001 77 00 3FF8000000000000 000009"));
  src.Seek(Li(0), STREAM_SEEK_SET, nullptr);
  // The nines show that a refused copy still resets the count.
  ULARGE_INTEGER r = Uli(9), w = Uli(9);
  EXPECT_EQ(src.CopyTo(&src, Uli(4), &r, &w), STG_E_INVALIDPOINTER);
  EXPECT_EQ(r.QuadPart, 0u);
  EXPECT_EQ(src.CopyTo(&dst, Uli(1ull << 32), &r, &w), S_FALSE);  // whole rest offered, target takes 8
  EXPECT_EQ(r.QuadPart, 8u);
  EXPECT_EQ(w.QuadPart, 8u);
  // The source moves by the 8 bytes the target took, not by the 20 offered, so the rest can still
  // be copied later.
  EXPECT_EQ(src.position(), 8u);
  // A block too small for an object: Write stops with E_FAIL at the short write.
  uint8_t tiny[5];
  MemoryStream small(tiny, sizeof tiny);
  EXPECT_EQ(o->Write(&small), E_FAIL);
}

TEST(ByteOrder, Helpers) {
  uint32_t v = BE32(0x01020304);
  // Comparing memory instead of values checks the order in which the bytes would be written out.
  EXPECT_EQ(std::memcmp(&v, "\x01\x02\x03\x04", 4), 0);
  // The three meaningful bytes must come first in memory, so that copying 3 bytes from the address
  // of v gives the right field.
  v = BE24(0x00A0B0C0);
  EXPECT_EQ(std::memcmp(&v, "\xA0\xB0\xC0\x00", 4), 0);
  uint16_t h = BE16(0x0102);
  EXPECT_EQ(std::memcmp(&h, "\x01\x02", 2), 0);
}

}  // namespace
