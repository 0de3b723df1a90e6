// The profile's DV questions, asked of the platform's device enumerator, answered by the
// DV camera stand-in.
#include <gtest/gtest.h>

#include "devices/builtin.h"
#include "devices/dv.h"
#include "dshow_testing/recording_sink.h"
#include "profile/devices.h"

using vtl::dshow_testing::FaultFile;

// Tells the DV camera apart from other capture devices by name, reads its signal standard under
// different fault descriptions, then looks for the same name among the audio devices.
TEST(DvCameraProfile, IsDvSourceAndSignalStandard) {
  EXPECT_TRUE(is_dv_source(vtl::devices::kDvCameraName));
  EXPECT_FALSE(is_dv_source(vtl::devices::kCameraName));
  EXPECT_FALSE(is_dv_source(vtl::devices::kAvcTapeDeviceName));

  // An empty description expects the same answer as an explicit 525 signal, 0; only 625 gives 1.
  struct Case {
    const char* faults;
    int32_t standard;
  } cases[] = {
      {"", 0}, {"Microsoft DV Camera and VCR: signal=625\n", 1}, {"Microsoft DV Camera and VCR: signal=525\n", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    // Must precede the query, which has to run while this case's description is in force.
    FaultFile faults(c.faults);
    // Starts at a value no case expects, so a call that succeeds without writing the result still
    // fails.
    int32_t standard = -1;
    EXPECT_EQ(dv_signal_standard(standard), S_OK);
    EXPECT_EQ(standard, c.standard);
  }
  std::vector<std::wstring> audio;
  list_audio_devices(audio);
  EXPECT_NE(std::find(audio.begin(), audio.end(), vtl::devices::kDvCameraName), audio.end());
}
