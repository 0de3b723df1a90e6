// How often the output converters are registered and what the table then holds: one set at
// static initialisation, an identical second set at the VP6 decoder's registration, and every
// later registration appending until the table is full; the table is never emptied, so lookups
// always find the first copy, whatever feature set a later registration brings.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>
#include <unistd.h>

#include "filterkit/cpu.h"
#include "filterkit/yv12_converters.h"

namespace {

constexpr const char* kChildVariable = "VTL_CONVERTER_REGISTRATION_CHILD";

bool have_vector_set() {
  int32_t mmx = 0;
  detect_cpu_features(&mmx, nullptr, nullptr);
  return mmx != 0;
}

// What a lookup must find after any number of registrations: the routines of the first set.
struct Expected {
  uint32_t code;
  Yv12OutputConverter vector_set;
  Yv12OutputConverter plain_set;
};
constexpr Expected kLookups[] = {
    {YV12_OUT_YV12, &yv12_to_yv12_mmx, nullptr},
    {YV12_OUT_I420, &yv12_to_i420_mmx, nullptr},
    {YV12_OUT_UYVY, &yv12_to_uyvy_mmx, &yv12_to_uyvy_c},
    {YV12_OUT_YUY2, &yv12_to_yuy2_mmx, &yv12_to_yuy2_c},
    {YV12_OUT_RGB555, &yv12_to_rgb555_mmx, &yv12_to_rgb555_c},
    {YV12_OUT_RGB565, &yv12_to_rgb565_mmx, &yv12_to_rgb565_c},
    {YV12_OUT_RGB24, &yv12_to_rgb24_mmx, &yv12_to_rgb24_c},
    {YV12_OUT_RGB32, &yv12_to_rgb32_mmx, &yv12_to_rgb32_c},
    {YV12_OUT_YVYU, nullptr, nullptr},
};

void expect_first_set(Yv12ConverterTable& table, bool vector_set) {
  for (const Expected& e : kLookups)
    EXPECT_EQ(find_yv12_converter(e.code, table), vector_set ? e.vector_set : e.plain_set) << std::hex << e.code;
}

// Starts this test binary again with only the named test, in a process where nothing but
// static initialisation has registered; true when that test passed.
void expect_child_passes(const char* test) {
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = '\0';
  const std::string cmd = std::string(kChildVariable) + "=1 '" + self + "' --gtest_filter=ConverterRegistration." +
                          test + " --gtest_also_run_disabled_tests=0 >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << test << " failed in the child process";
}

struct SetCase {
  const char* name;
  bool vector_set;
  // Entries after registrations 1, 2, ...: each appends its whole set while it fits, the one
  // that reaches the end appends what fits, later ones nothing.
  std::vector<int32_t> counts;
};

// Each registration appends a set until the table is full; a further add is refused and
// changes nothing; lookups find the first set's routines throughout. A table of the test's
// own, so that the plain set can be registered without touching the process's table.
TEST(ConverterRegistration, RegistrationsAppendUntilTheTableIsFull) {
  const SetCase cases[] = {
      {"vector set", true, {8, 16, 24, 32, 32}},
      {"plain set", false, {6, 12, 18, 24, 30, 32, 32}},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.vector_set && !have_vector_set()) continue;
    vtl::cpu::ScopedFeatureMask mask(c.vector_set ? vtl::cpu::FeatureMask() : 0);
    Yv12ConverterTable table;
    EXPECT_EQ(find_yv12_converter(YV12_OUT_RGB32, table), nullptr);  // an own table starts empty
    for (size_t i = 0; i < c.counts.size(); ++i) {
      register_yv12_converters(table);
      EXPECT_EQ(yv12_converter_count(table), c.counts[i]) << "after registration " << i + 1;
      expect_first_set(table, c.vector_set);
    }
    EXPECT_EQ(add_yv12_converter(0x7100, &yv12_to_rgb32_c, table), -1);
    EXPECT_EQ(yv12_converter_count(table), Yv12ConverterTable::kEntries);
    EXPECT_EQ(find_yv12_converter(0x7100, table), nullptr);
    expect_first_set(table, c.vector_set);
  }
}

// Adds go in order after what is there; the 33rd is refused.
TEST(ConverterRegistration, AddsAppendInOrderAndTheThirtyThirdIsRefused) {
  Yv12ConverterTable table;
  for (int32_t i = 0; i < Yv12ConverterTable::kEntries; ++i)
    EXPECT_EQ(add_yv12_converter(0x1000 + (i & 3), i < 4 ? &yv12_to_rgb32_c : &yv12_to_rgb24_c, table), 0);
  EXPECT_EQ(add_yv12_converter(0x2000, &yv12_to_rgb32_c, table), -1);
  EXPECT_EQ(yv12_converter_count(table), Yv12ConverterTable::kEntries);
  EXPECT_EQ(find_yv12_converter(0x1003, table), &yv12_to_rgb32_c);  // the first of eight duplicates
  EXPECT_EQ(find_yv12_converter(0x2000, table), nullptr);
}

// Runs only in the child started below: nothing but static initialisation has registered.
TEST(ConverterRegistration, ChildSeesOneSetFromStaticInitialisation) {
  if (!std::getenv(kChildVariable)) GTEST_SKIP() << "runs in the child process only";
  EXPECT_EQ(yv12_converter_count(), have_vector_set() ? 8 : 6);
}

TEST(ConverterRegistration, StaticInitialisationRegistersOneSetBeforeMain) {
  expect_child_passes("ChildSeesOneSetFromStaticInitialisation");
}

// Runs only in the child started below. The process's table after static initialisation
// (registration 1), the decoder's registration and the codec opened again: 16, 24 and 32
// entries on a processor with the vector set, then full. A registration under another feature
// set (the mask hides the vector set) neither empties the table nor changes a lookup.
TEST(ConverterRegistration, ChildProcessTableGrowsUntilFullAndIsNeverEmptied) {
  if (!std::getenv(kChildVariable)) GTEST_SKIP() << "runs in the child process only";
  const bool vector_set = have_vector_set();
  const int32_t per_set = vector_set ? 8 : 6;
  ASSERT_EQ(yv12_converter_count(), per_set);
  expect_first_set(yv12_converter_table, vector_set);
  for (int32_t registration = 2; registration <= 6; ++registration) {
    register_yv12_converters();
    EXPECT_EQ(yv12_converter_count(), std::min(registration * per_set, 32)) << "after registration " << registration;
    expect_first_set(yv12_converter_table, vector_set);
  }
  EXPECT_EQ(add_yv12_converter(0x7100, &yv12_to_rgb32_c), -1);
  vtl::cpu::ScopedFeatureMask plain(0);
  register_yv12_converters();
  EXPECT_EQ(yv12_converter_count(), 32);
  expect_first_set(yv12_converter_table, vector_set);
}

TEST(ConverterRegistration, ProcessTableGrowsUntilFullAndIsNeverEmptied) {
  expect_child_passes("ChildProcessTableGrowsUntilFullAndIsNeverEmptied");
}

}  // namespace
