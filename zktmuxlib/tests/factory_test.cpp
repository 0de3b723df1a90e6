// The multiplexer is found in the kit's table by its creation function's name, in a program
// that never names the function itself.
#include <gtest/gtest.h>

#include "filterkit/factories.h"
#include "zktmux/zktmux_interfaces.h"

namespace {

TEST(ZktMuxFactory, KitTableCreatesTheMultiplexerByName) {
  ASSERT_NE(find_filter_factory("ZktMuxCreateInstance"), nullptr);
  ComPtr<IBaseFilter> filter;
  ASSERT_EQ(create_filter("ZktMuxCreateInstance", nullptr, IID_IBaseFilter, filter.put_void()), S_OK);
  CLSID clsid{};
  EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_ZktMux);
  ComPtr<IPin> stream;
  EXPECT_EQ(filter->FindPin(L"stream", stream.put()), S_OK);
  int entries = 0;
  for (const FilterFactoryEntry& e : filter_factories()) entries += std::string(e.function) == "ZktMuxCreateInstance";
  EXPECT_EQ(entries, 1);
}

}  // namespace
