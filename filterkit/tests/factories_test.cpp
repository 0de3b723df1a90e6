// The creation functions of the kit's filters and the table later subsystems add to.
#include <gtest/gtest.h>

#include "filterkit/factories.h"
#include "filterkit_testing/outer_unknown.h"

namespace {

// Every factory of the kit: one reference on IBaseFilter with the right class, the
// aggregation rule, and nothing left behind after a failed query.
TEST(Factories, EveryKitFactoryCreatesItsFilterAlsoAggregated) {
  const auto entries = filter_factories();
  ASSERT_GE(entries.size(), 6u);
  for (const FilterFactoryEntry& e : entries) {
    SCOPED_TRACE(e.function);
    IBaseFilter* f = nullptr;
    ASSERT_EQ(e.create(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&f)), S_OK);
    CLSID id{};
    ASSERT_EQ(f->GetClassID(&id), S_OK);
    EXPECT_EQ(id, e.clsid);
    EXPECT_EQ(f->Release(), 0u);
    // The same filter by its class id.
    ASSERT_EQ(CoCreateInstance(e.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&f)),
              S_OK);
    ASSERT_EQ(f->GetClassID(&id), S_OK);
    EXPECT_EQ(id, e.clsid);
    EXPECT_EQ(f->Release(), 0u);

    fktest::OuterUnknown outer;
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(e.create(&outer, IID_IBaseFilter, &p), E_INVALIDARG);
    EXPECT_EQ(p, nullptr);
    IUnknown* inner = nullptr;
    ASSERT_EQ(e.create(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    IBaseFilter* bf = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&bf)), S_OK);
    EXPECT_EQ(outer.refs.load(), 2);
    // A pin of the aggregated filter counts on the outer object too.
    IPin* in = nullptr;
    ASSERT_EQ(bf->FindPin(L"Input", &in), S_OK);
    EXPECT_EQ(outer.refs.load(), 3);
    in->Release();
    EXPECT_EQ(outer.refs.load(), 2);
    // The filter's own IUnknown is the outer object's.
    IUnknown* via = nullptr;
    EXPECT_EQ(bf->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&via)), E_NOINTERFACE);
    bf->Release();
    EXPECT_EQ(outer.refs.load(), 1);
    EXPECT_EQ(inner->Release(), 0u);

    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(e.create(nullptr, IID_IPin, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
  }
}

VTL_DEFINE_GUID(CLSID_TestShared, 0x5A0C1E21, 0x6B7D, 0x4C1A, 0x9E, 0x31, 0x0F, 0x2D, 0x44, 0x58, 0x71, 0x03);
VTL_DEFINE_GUID(CLSID_TestMux, 0x5A0C1E20, 0x6B7D, 0x4C1A, 0x9E, 0x31, 0x0F, 0x2D, 0x44, 0x58, 0x71, 0x03);

HRESULT FakeMuxCreate(IUnknown* outer, REFIID riid, void** ppv) {
  return FixSampleRateCreateInstance(outer, riid, ppv);
}

TEST(Factories, LaterSubsystemsAddTheirEntries) {
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(create_filter("TestMuxCreateInstance", nullptr, IID_IBaseFilter, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
  static FilterFactoryRegistration reg("TestMuxCreateInstance", CLSID_TestMux, &FakeMuxCreate);
  EXPECT_TRUE(reg.registered());
  EXPECT_FALSE(register_filter_factory("TestMuxCreateInstance", CLSID_TestMux, &FakeMuxCreate));
  EXPECT_FALSE(register_filter_factory("CreateInstance_Crop", CLSID_FilterCrop, &FakeMuxCreate));
  EXPECT_FALSE(register_filter_factory("", CLSID_FilterCrop, &FakeMuxCreate));
  IBaseFilter* f = nullptr;
  ASSERT_EQ(create_filter("TestMuxCreateInstance", nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&f)), S_OK);
  EXPECT_EQ(f->Release(), 0u);
  EXPECT_EQ(find_filter_factory("CreateInstance_Crop"), &CreateInstance_Crop);
  ASSERT_EQ(
      CoCreateInstance(CLSID_TestMux, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&f)),
      S_OK);
  EXPECT_EQ(f->Release(), 0u);
}

// Two entries with one class id (as the audio encoders have): both names still create, but
// the class id names neither, so CoCreateInstance does not pick one by registration order.
TEST(Factories, AClassIdSharedByTwoEntriesLeavesTheClassLookup) {
  ASSERT_TRUE(register_filter_factory("TestFirstCreateInstance", CLSID_TestShared, &FakeMuxCreate));
  void* p = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TestShared, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, &p), S_OK);
  static_cast<IBaseFilter*>(p)->Release();

  ASSERT_TRUE(register_filter_factory("TestSecondCreateInstance", CLSID_TestShared, &CreateInstance_Crop));
  p = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_TestShared, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, &p),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
  for (const char* name : {"TestFirstCreateInstance", "TestSecondCreateInstance"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(create_filter(name, nullptr, IID_IBaseFilter, &p), S_OK);
    static_cast<IBaseFilter*>(p)->Release();
  }
}

}  // namespace
