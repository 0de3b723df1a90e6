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
  EXPECT_EQ(f->Release(), 0u);
  dlclose(h);
}
