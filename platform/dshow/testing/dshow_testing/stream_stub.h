// The IStream a test's stream starts from: a test writes only the members its code under test
// calls (Write, and Read, Seek or SetSize where it needs them); the rest answer as the
// platform's StreamMembers do.
#pragma once

#include "dshow/stream_members.h"

namespace vtl::dshow_testing {

// A stream the test owns (on its stack or as a member): no other interface to hand out and no
// reference counting.
class StreamStub : public vtl::dshow::StreamMembers {
 public:
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
};

}  // namespace vtl::dshow_testing
