// Every filter the engine creates by its creation function's name is in the one table and
// creates a filter reporting the table's class id; each class id that names one filter also
// creates it through CoCreateInstance. The program names no creation function itself, so
// this holds only when every module's registration is linked in.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "audio/audio_encoder_interfaces.h"
#include "filterkit/factories.h"
#include "h264/h264_interfaces.h"
#include "vp6/vp6_interfaces.h"
#include "zktmux/zktmux_interfaces.h"

namespace {

struct Case {
  const char* function;
  const CLSID* clsid;
  bool by_class_id;  // false where the class id is shared and names no single filter
};

const Case kEngineFilters[] = {
    {"ZktMuxCreateInstance", &CLSID_ZktMux, true},
    {"ZktEncVP6CreateInstance", &CLSID_FilterZktEncVP6, true},
    {"ZktEncH264CreateInstance", &CLSID_ZktEncH264, true},
    {"MP3TransCreateInstance", &CLSID_AudioEncoderFilter, false},
    {"ZktEncNMCreateInstance", &CLSID_AudioEncoderFilter, false},
    {"FixSampleRateCreateInstance", &CLSID_FixSampleRate, true},
    {"CreateInstance_Crop", &CLSID_FilterCrop, true},
    {"CreateInstance_Resize", &CLSID_FilterResize, true},
    {"CreateInstance_YUV12", &CLSID_FilterYUV12, true},
    {"CreateInstance_YUV12Conversion", &CLSID_FilterYUV12Conversion, true},
    {"CreateInstance_Deinterlace", &CLSID_FilterDeinterlace, true},
    {"CreateInstance_AudioLevel", &CLSID_FilterAudioLevel, true},
};

CLSID ClassOf(IBaseFilter* f) {
  CLSID id{};
  EXPECT_EQ(f->GetClassID(&id), S_OK);
  return id;
}

TEST(FilterRegistry, ListsEveryEngineFilterOnceAndCreatesItByNameAndClassId) {
  const auto entries = filter_factories();
  for (const Case& c : kEngineFilters) {
    SCOPED_TRACE(c.function);
    int listed = 0;
    for (const FilterFactoryEntry& e : entries) {
      if (std::strcmp(e.function, c.function) != 0) continue;
      ++listed;
      EXPECT_EQ(e.clsid, *c.clsid);
    }
    EXPECT_EQ(listed, 1);

    ComPtr<IBaseFilter> by_name;
    ASSERT_EQ(create_filter(c.function, nullptr, IID_IBaseFilter, by_name.put_void()), S_OK);
    EXPECT_EQ(ClassOf(by_name.get()), *c.clsid);

    ComPtr<IBaseFilter> by_class;
    const HRESULT hr = CoCreateInstance(*c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, by_class.put_void());
    if (c.by_class_id) {
      ASSERT_EQ(hr, S_OK);
      EXPECT_EQ(ClassOf(by_class.get()), *c.clsid);
    } else {
      EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);
      EXPECT_FALSE(by_class);
    }
  }
}

TEST(FilterRegistry, HoldsNoFilterTheEngineDoesNotKnow) {
  std::set<std::string> known;
  for (const Case& c : kEngineFilters) known.insert(c.function);
  for (const FilterFactoryEntry& e : filter_factories()) EXPECT_TRUE(known.count(e.function)) << e.function;
}

}  // namespace
