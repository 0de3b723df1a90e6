// The seeking pass-through of transform output pins: every call reaches the upstream
// interface with its own arguments and comes back with its result; without an upstream
// interface each call answers the code the pin chose.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dshow/seeking.h"

namespace {

using vtl::dshow::UpstreamSeeking;

// Records the last call: its name and its arguments (pointers as addresses, numbers as values).
class RecordingSeeking : public IMediaSeeking {
 public:
  // Instances live on the test's stack, so the reference counts are constants and no call ever
  // deletes the object.
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }

  HRESULT GetCapabilities(DWORD* caps) override { return Record("GetCapabilities", {P(caps)}); }
  HRESULT CheckCapabilities(DWORD* caps) override { return Record("CheckCapabilities", {P(caps)}); }
  HRESULT IsFormatSupported(const GUID* f) override { return Record("IsFormatSupported", {P(f)}); }
  HRESULT QueryPreferredFormat(GUID* f) override { return Record("QueryPreferredFormat", {P(f)}); }
  HRESULT GetTimeFormat(GUID* f) override { return Record("GetTimeFormat", {P(f)}); }
  HRESULT IsUsingTimeFormat(const GUID* f) override { return Record("IsUsingTimeFormat", {P(f)}); }
  HRESULT SetTimeFormat(const GUID* f) override { return Record("SetTimeFormat", {P(f)}); }
  HRESULT GetDuration(LONGLONG* d) override { return Record("GetDuration", {P(d)}); }
  HRESULT GetStopPosition(LONGLONG* s) override { return Record("GetStopPosition", {P(s)}); }
  HRESULT GetCurrentPosition(LONGLONG* c) override { return Record("GetCurrentPosition", {P(c)}); }
  HRESULT ConvertTimeFormat(LONGLONG* t, const GUID* tf, LONGLONG src, const GUID* sf) override {
    return Record("ConvertTimeFormat", {P(t), P(tf), src, P(sf)});
  }
  HRESULT SetPositions(LONGLONG* c, DWORD cf, LONGLONG* s, DWORD sf) override {
    return Record("SetPositions", {P(c), cf, P(s), sf});
  }
  HRESULT GetPositions(LONGLONG* c, LONGLONG* s) override { return Record("GetPositions", {P(c), P(s)}); }
  HRESULT GetAvailable(LONGLONG* e, LONGLONG* l) override { return Record("GetAvailable", {P(e), P(l)}); }
  // The rate is kept in hundredths so that a fraction shows up as a wrong value.
  HRESULT SetRate(double r) override { return Record("SetRate", {static_cast<int64_t>(r * 100)}); }
  HRESULT GetRate(double* r) override { return Record("GetRate", {P(r)}); }
  HRESULT GetPreroll(LONGLONG* p) override { return Record("GetPreroll", {P(p)}); }

  // Turns an address into a number so that pointers and plain values fit in one vector. Null
  // becomes 0.
  static int64_t P(const void* p) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(p)); }

  // The code each recorded call returns; a test sets it to check that results travel back
  // unchanged.
  HRESULT result = S_OK;
  std::string name;
  std::vector<int64_t> args;

 private:
  // Each call overwrites the previous one, so a test has to compare name and args before it makes
  // the next call.
  HRESULT Record(const char* n, std::vector<int64_t> a) {
    name = n;
    args = std::move(a);
    return result;
  }
};

// The object under test: it supplies only the upstream pointer and the fallback code, while the
// IMediaSeeking methods come from UpstreamSeeking.
class PassThrough : public UpstreamSeeking {
 public:
  explicit PassThrough(IMediaSeeking* up, HRESULT no_upstream) : UpstreamSeeking(no_upstream), up_(up) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }

 protected:
  // May be null, which selects the code given to the constructor. The pointer is borrowed, so the
  // upstream object has to outlive this one.
  IMediaSeeking* upstream_seeking() override { return up_; }

 private:
  IMediaSeeking* up_;
};

// Storage whose addresses are passed to the calls. It has two LONGLONG fields so that calls with
// two position pointers get distinct addresses and a swap is noticed.
struct Args {
  DWORD dw = 0;
  GUID guid{};
  LONGLONG a = 0, b = 0;
  double rate = 0;
};

// One row per interface method. call makes the call on any IMediaSeeking, and expected builds the
// argument list that should arrive. Both must get the same Args object, because the expectation
// consists of its addresses.
struct Case {
  const char* name;
  std::function<HRESULT(IMediaSeeking*, Args&)> call;
  std::function<std::vector<int64_t>(Args&)> expected;
};

using R = RecordingSeeking;

// The table is shared by both tests and built once, on first use. A method added to the interface
// needs a row here, or neither test covers it. Pointers are compared by address and numbers by
// value.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"GetCapabilities", [](IMediaSeeking* s, Args& x) { return s->GetCapabilities(&x.dw); },
       [](Args& x) { return std::vector<int64_t>{R::P(&x.dw)}; }},
      {"CheckCapabilities", [](IMediaSeeking* s, Args& x) { return s->CheckCapabilities(&x.dw); },
       [](Args& x) { return std::vector<int64_t>{R::P(&x.dw)}; }},
      {"IsFormatSupported", [](IMediaSeeking* s, Args& x) { return s->IsFormatSupported(&x.guid); },
       [](Args& x) { return std::vector<int64_t>{R::P(&x.guid)}; }},
      {"QueryPreferredFormat", [](IMediaSeeking* s, Args& x) { return s->QueryPreferredFormat(&x.guid); },
       [](Args& x) { return std::vector<int64_t>{R::P(&x.guid)}; }},
      {"GetTimeFormat", [](IMediaSeeking* s, Args& x) { return s->GetTimeFormat(&x.guid); },
       [](Args& x) { return std::vector<int64_t>{R::P(&x.guid)}; }},
      {"IsUsingTimeFormat", [](IMediaSeeking* s, Args& x) { return s->IsUsingTimeFormat(&x.guid); },
       [](Args& x) { return std::vector<int64_t>{R::P(&x.guid)}; }},
      {"SetTimeFormat", [](IMediaSeeking* s, Args& x) { return s->SetTimeFormat(&x.guid); },
       [](Args& x) { return std::vector<int64_t>{R::P(&x.guid)}; }},
      {"GetDuration", [](IMediaSeeking* s, Args& x) { return s->GetDuration(&x.a); },
       [](Args& x) { return std::vector<int64_t>{R::P(&x.a)}; }},
      {"GetStopPosition", [](IMediaSeeking* s, Args& x) { return s->GetStopPosition(&x.a); },
       [](Args& x) { return std::vector<int64_t>{R::P(&x.a)}; }},
      {"GetCurrentPosition", [](IMediaSeeking* s, Args& x) { return s->GetCurrentPosition(&x.a); },
       [](Args& x) { return std::vector<int64_t>{R::P(&x.a)}; }},
      {"ConvertTimeFormat",
       [](IMediaSeeking* s, Args& x) { return s->ConvertTimeFormat(&x.a, &x.guid, -1234567890123LL, nullptr); },
       [](Args& x) {
         // The source time is negative and too large for 32 bits, so a narrowing or a lost sign on
         // the way would change it. The null source format is expected as 0.
         return std::vector<int64_t>{R::P(&x.a), R::P(&x.guid), -1234567890123LL, 0};
       }},
      {"SetPositions", [](IMediaSeeking* s, Args& x) { return s->SetPositions(&x.a, 0x11, &x.b, 0x22); },
       [](Args& x) {
         // The two flag values differ, so exchanging the flags of the current and stop positions
         // would be noticed.
         return std::vector<int64_t>{R::P(&x.a), 0x11, R::P(&x.b), 0x22};
       }},
      {"GetPositions", [](IMediaSeeking* s, Args& x) { return s->GetPositions(&x.a, &x.b); },
       [](Args& x) {
         return std::vector<int64_t>{R::P(&x.a), R::P(&x.b)};
       }},
      {"GetAvailable", [](IMediaSeeking* s, Args& x) { return s->GetAvailable(&x.b, &x.a); },
       [](Args& x) {
         // The fields are passed in the opposite order from GetPositions, b first. Forwarding to
         // the wrong one of these two similar methods is caught by the recorded name, and swapped
         // pointers by the addresses.
         return std::vector<int64_t>{R::P(&x.b), R::P(&x.a)};
       }},
      {"SetRate", [](IMediaSeeking* s, Args&) { return s->SetRate(1.25); },
       [](Args&) { return std::vector<int64_t>{125}; }},
      {"GetRate", [](IMediaSeeking* s, Args& x) { return s->GetRate(&x.rate); },
       [](Args& x) { return std::vector<int64_t>{R::P(&x.rate)}; }},
      {"GetPreroll", [](IMediaSeeking* s, Args& x) { return s->GetPreroll(&x.a); },
       [](Args& x) { return std::vector<int64_t>{R::P(&x.a)}; }},
  };
  return cases;
}

// The fallback code is set to something other than the upstream result, so a pin that answered by
// itself instead of forwarding would return the wrong value.
TEST(UpstreamSeeking, EveryCallReachesTheUpstreamInterfaceWithItsArguments) {
  RecordingSeeking up;
  up.result = static_cast<HRESULT>(0x00040123);  // a success code of its own comes back unchanged
  PassThrough pin(&up, VFW_E_WRONG_STATE);
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Args x;
    // Clearing the record first keeps the previous row's data from standing in for a call that
    // never arrived.
    up.name.clear();
    up.args.clear();
    EXPECT_EQ(c.call(&pin, x), up.result);
    EXPECT_EQ(up.name, c.name);
    // The expectation is computed from the same x that was passed in, so the addresses match only
    // if the pointers were handed on untouched.
    EXPECT_EQ(up.args, c.expected(x));
  }
}

TEST(UpstreamSeeking, WithoutAnUpstreamInterfaceEachCallAnswersThePinsCode) {
  // Two different codes show that the answer comes from the constructor argument and is not fixed
  // in the class.
  for (HRESULT code : {VFW_E_WRONG_STATE, E_NOINTERFACE}) {
    PassThrough pin(nullptr, code);
    for (const Case& c : Cases()) {
      SCOPED_TRACE(c.name);
      Args x;
      // A non-zero start value makes a stray write of zero visible in the calls that receive the
      // address of a.
      x.a = 7;
      EXPECT_EQ(c.call(&pin, x), code);
      EXPECT_EQ(x.a, 7);  // nothing written
    }
  }
}

}  // namespace
