// Identity answers of pins and filters: names are cut to the fixed arrays and always
// terminated, the filter and the graph come back counted, and ids are copied whole.
#include <gtest/gtest.h>

#include <string>

#include "dshow/pin_info.h"
#include "test_filters.h"

namespace {

using namespace dshow_test;
using vtl::dshow::BaseFilter;
using vtl::dshow::BasePin;
using vtl::dshow::CopyPinId;
using vtl::dshow::FillFilterInfo;
using vtl::dshow::FillPinInfo;

// The least a concrete BaseFilter needs; the tests use it only as an object whose references can
// be counted.
struct NoPins : BaseFilter {
  NoPins() : BaseFilter(GUID_NULL) {}
  int GetPinCount() override { return 0; }
  BasePin* GetPin(int) override { return nullptr; }
};

// Reads the current count through the value Release returns; the AddRef before it keeps the net
// count unchanged.
ULONG Refs(IUnknown* u) {
  u->AddRef();
  return u->Release();
}

TEST(PinInfo, NamesAreCutToTheArrayAndTerminated) {
  struct Row {
    size_t length;
    size_t kept;
  };
  // The arrays hold 128 characters including the terminator, so 127 is the longest name kept
  // whole. A length of 128 loses one character and 300 is cut to 127.
  for (Row r : {Row{0, 0}, Row{5, 5}, Row{127, 127}, Row{128, 127}, Row{300, 127}}) {
    SCOPED_TRACE(r.length);
    std::wstring name(r.length, L'n');
    PIN_INFO pin;
    // Filling the array with non-zero characters first makes a missing terminator visible, since
    // the string read back would run on into the x's.
    std::wmemset(pin.achName, L'x', MAX_PIN_NAME);
    // A null filter is accepted here, as is a null graph below.
    ASSERT_EQ(FillPinInfo(&pin, nullptr, PINDIR_OUTPUT, name), S_OK);
    EXPECT_EQ(std::wstring(pin.achName), name.substr(0, r.kept));
    EXPECT_EQ(pin.dir, PINDIR_OUTPUT);
    FILTER_INFO filter;
    std::wmemset(filter.achName, L'x', MAX_FILTER_NAME);
    ASSERT_EQ(FillFilterInfo(&filter, name, nullptr), S_OK);
    EXPECT_EQ(std::wstring(filter.achName), name.substr(0, r.kept));
    EXPECT_EQ(filter.pGraph, nullptr);
  }
}

TEST(PinInfo, FilterAndGraphComeBackCounted) {
  ComPtr<IBaseFilter> f = Make<IBaseFilter>(new NoPins);
  ComPtr<IGraphBuilder> g = NewGraph();
  // The baselines are taken before any call, so that each successful fill can be seen to add
  // exactly one reference.
  const ULONG filter_refs = Refs(f.get()), graph_refs = Refs(g.get());
  PIN_INFO pin{};
  ASSERT_EQ(FillPinInfo(&pin, f.get(), PINDIR_INPUT, L"In"), S_OK);
  EXPECT_EQ(pin.pFilter, f.get());
  EXPECT_EQ(Refs(f.get()), filter_refs + 1);
  FILTER_INFO info{};
  ASSERT_EQ(FillFilterInfo(&info, L"F", g.get()), S_OK);
  EXPECT_EQ(info.pGraph, static_cast<IFilterGraph*>(g.get()));
  EXPECT_EQ(Refs(g.get()), graph_refs + 1);
  // With no place to store the result, the call must fail before it takes a reference; the counts
  // below stay at baseline plus one.
  EXPECT_EQ(FillPinInfo(nullptr, f.get(), PINDIR_INPUT, L"In"), E_POINTER);
  EXPECT_EQ(FillFilterInfo(nullptr, L"F", g.get()), E_POINTER);
  EXPECT_EQ(Refs(f.get()), filter_refs + 1);
  EXPECT_EQ(Refs(g.get()), graph_refs + 1);
  // The receiver of the record owns these references and has to give them back.
  pin.pFilter->Release();
  info.pGraph->Release();
}

TEST(PinInfo, IdIsAWholeCopyInTaskMemory) {
  // The 500-character name shows that ids are not subject to the 128-character limit of the name
  // arrays, and the empty one still has to yield an allocated string.
  for (const std::wstring& name : {std::wstring(), std::wstring(L"Capture"), std::wstring(500, L'c')}) {
    LPWSTR id = nullptr;
    ASSERT_EQ(CopyPinId(&id, name), S_OK);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(std::wstring(id), name);
    // The caller owns the id and frees it with the task allocator.
    CoTaskMemFree(id);
  }
  EXPECT_EQ(CopyPinId(nullptr, L"x"), E_POINTER);
}

}  // namespace
