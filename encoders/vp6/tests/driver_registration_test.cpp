// What the codec's first open adds to the filter kit's output-converter table: the decoders'
// registration registers the converters once more, so the table holds two identical sets after
// it (one from the program's start, one from the codec), and a second open adds nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver_calls.h"
#include "filterkit/cpu.h"
#include "filterkit/yv12_converters.h"

namespace vtl::vp6 {
namespace {

using test::CloseDriver;
using test::OpenDriver;

int32_t ConverterSetSize() {
  int32_t mmx = 0;
  detect_cpu_features(&mmx, nullptr, nullptr);
  return mmx ? 8 : 6;
}

// Counts in a process of its own (the death-test child starts the program afresh), where
// nothing but static initialisation has registered before the test: after the start, after
// the first open, after a second open while the first is still open.
TEST(Vp6DriverRegistration, FirstOpenLeavesTwoConverterSetsAndASecondOpenNone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int32_t set = ConverterSetSize();
  const std::string want = "\\[" + std::to_string(set) + " " + std::to_string(2 * set) + " " + std::to_string(2 * set) +
                           "\\]";
  EXPECT_EXIT(
      {
        const int32_t at_start = yv12_converter_count();
        const intptr_t first = OpenDriver();
        const int32_t after_first = yv12_converter_count();
        const intptr_t second = OpenDriver();
        const int32_t after_second = yv12_converter_count();
        CloseDriver(second);
        CloseDriver(first);
        std::fprintf(stderr, "[%d %d %d]\n", at_start, after_first, after_second);
        std::fflush(stderr);
        std::_Exit(first && second ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), want);
}

// A session after the last one closed opens the driver first again: the decoders are registered
// anew, the converter table keeps its two sets.
TEST(Vp6DriverRegistration, ReopenAfterTheLastCloseAddsNoConverterSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int32_t set = ConverterSetSize();
  const std::string want = "\\[" + std::to_string(2 * set) + " " + std::to_string(2 * set) + "\\]";
  EXPECT_EXIT(
      {
        CloseDriver(OpenDriver());
        const int32_t after_first_session = yv12_converter_count();
        const intptr_t again = OpenDriver();
        const int32_t after_second_open = yv12_converter_count();
        CloseDriver(again);
        std::fprintf(stderr, "[%d %d]\n", after_first_session, after_second_open);
        std::fflush(stderr);
        std::_Exit(again ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), want);
}

}  // namespace
}  // namespace vtl::vp6
