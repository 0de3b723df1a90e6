/*
 * Loads the plug-in module at run time, fetches its C entry points by name and drives the filters
 * they create through the ordinary COM interfaces. RTLD_NOW resolves the module's functions during
 * dlopen, so an unresolved one fails there and not at a later call. Each test has to drop its last
 * reference before dlclose, because the filter's code lives in the module.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "filterkit/filters.h"

// The kit links into a shared object (as the timecode plug-in needs) and works from it.
TEST(SharedObject, KitLinksIntoAPlugin) {
  void* h = dlopen(FILTERKIT_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  using Probe = int (*)(IBaseFilter**);
  auto probe = reinterpret_cast<Probe>(dlsym(h, "vtl_filterkit_plugin_probe"));
  ASSERT_NE(probe, nullptr);
  IBaseFilter* f = nullptr;
  ASSERT_EQ(probe(&f), 0);
  CLSID id{};
  f->GetClassID(&id);
  EXPECT_EQ(id, CLSID_FilterCrop);
  // A result of 0 proves that no reference outlives the module.
  EXPECT_EQ(f->Release(), 0u);
  dlclose(h);
}

// A filter of the audio family living in a shared object: connects, negotiates and passes
// samples through with the family's defaults.
#include <cstring>

#include "filterkit_testing/test_pins.h"

TEST(SharedObject, AudioFamilyFilterFromAPlugin) {
  void* h = dlopen(FILTERKIT_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  using Create = int (*)(IBaseFilter**);
  auto create = reinterpret_cast<Create>(dlsym(h, "vtl_filterkit_audio_plugin_create"));
  ASSERT_NE(create, nullptr);
  IBaseFilter* f = nullptr;
  ASSERT_EQ(create(&f), 0);
  IPin* in = nullptr;
  IPin* out = nullptr;
  ASSERT_EQ(f->FindPin(L"Input", &in), S_OK);
  ASSERT_EQ(f->FindPin(L"Output", &out), S_OK);
  {
    MediaType t(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, sizeof(WAVEFORMATEX), true);
    // One channel at 8000 Hz with 16 bits: 2 bytes per block and 16000 bytes per second. The four
    // bytes delivered below are two whole samples.
    WAVEFORMATEX w{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    std::memcpy(t.pbFormat, &w, sizeof w);
    auto* src = new fktest::TestSource;
    fktest::TestSink sink;
    ASSERT_EQ(src->connect(in, t, 1024), S_OK);
    ASSERT_EQ(out->Connect(&sink, nullptr), S_OK);
    ASSERT_EQ(f->Run(0), S_OK);
    EXPECT_EQ(src->deliver({1, 2, 3, 4}, 0, 100), S_OK);
    ASSERT_EQ(sink.samples.size(), 1u);
    EXPECT_EQ(sink.samples[0].data, (std::vector<uint8_t>{1, 2, 3, 4}));
    IMediaSeeking* seek = nullptr;
    ASSERT_EQ(out->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seek)), S_OK);
    LONGLONG d = 0;
    EXPECT_EQ(seek->GetDuration(&d), VFW_E_WRONG_STATE);  // the source has no seeking
    seek->Release();
    f->Stop();
    // What the sink still holds is given back here, before the filter's count is expected to reach
    // 0.
    if (sink.notified) {
      sink.notified->Release();
      sink.notified = nullptr;
    }
    out->Disconnect();
    sink.Disconnect();
    in->Disconnect();
    delete src;
  }
  in->Release();
  out->Release();
  EXPECT_EQ(f->Release(), 0u);
  dlclose(h);
}
