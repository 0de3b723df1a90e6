// How often the output converters are registered and what the table then holds: one set at
// static initialisation, an identical second set at the VP6 decoder's registration, nothing
// more for later registrations, and lookups that always find the first copy.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "filterkit/cpu.h"
#include "filterkit/yv12_converters.h"

namespace {

constexpr const char* kChildVariable = "VTL_CONVERTER_REGISTRATION_CHILD";

struct SetCase {
  const char* name;
  bool vector_set;
  int32_t per_set;
  uint32_t code;
  Yv12OutputConverter expected;
};

class ConverterRegistration : public ::testing::Test {
 protected:
  void TearDown() override {
    vtl::cpu::SetFeatureMask(mask_);
    register_yv12_converters();
  }
  // Starts the table over with one registration of the set the mask selects: a change of set
  // replaces the entries, so switching away and back leaves the static-initialisation state.
  void start_with(bool vector_set) {
    vtl::cpu::SetFeatureMask(vector_set ? 0 : vtl::cpu::kVectorSets);
    register_yv12_converters();
    vtl::cpu::SetFeatureMask(vector_set ? vtl::cpu::kVectorSets : 0);
    register_yv12_converters();
  }
  bool have_vector_set() const {
    int32_t mmx = 0;
    detect_cpu_features(&mmx, nullptr, nullptr);
    return mmx != 0;
  }
  const uint32_t mask_ = vtl::cpu::FeatureMask();
};

// The second registration appends the same entries again; a third one adds nothing; every
// code is still found, as its first entry, and the table keeps room for the rest.
TEST_F(ConverterRegistration, SecondRegistrationAppendsAnIdenticalSetAndLaterOnesAddNothing) {
  const SetCase cases[] = {
      {"vector set", true, 8, YV12_OUT_RGB565, &yv12_to_rgb565_mmx},
      {"plain set", false, 6, YV12_OUT_RGB565, &yv12_to_rgb565_c},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.vector_set && !have_vector_set()) continue;
    start_with(c.vector_set);
    ASSERT_EQ(yv12_converter_count(), c.per_set);
    EXPECT_EQ(find_yv12_converter(c.code), c.expected);
    register_yv12_converters();  // the decoder's registration
    EXPECT_EQ(yv12_converter_count(), 2 * c.per_set);
    EXPECT_EQ(find_yv12_converter(c.code), c.expected);
    EXPECT_EQ(find_yv12_converter(YV12_OUT_YUY2), c.vector_set ? &yv12_to_yuy2_mmx : &yv12_to_yuy2_c);
    EXPECT_EQ(find_yv12_converter(YV12_OUT_YV12), c.vector_set ? &yv12_to_yv12_mmx : nullptr);
    EXPECT_EQ(find_yv12_converter(YV12_OUT_YVYU), nullptr);
    for (int i = 0; i < 3; ++i) register_yv12_converters();  // the codec opened again
    EXPECT_EQ(yv12_converter_count(), 2 * c.per_set);
    // An entry appended after both sets never hides the registered routine.
    EXPECT_EQ(add_yv12_converter(c.code, &yv12_to_rgb32_c), 0);
    EXPECT_EQ(find_yv12_converter(c.code), c.expected);
    for (int32_t n = yv12_converter_count(); n < 32; ++n) EXPECT_EQ(add_yv12_converter(0x7000 + n, c.expected), 0);
    EXPECT_EQ(add_yv12_converter(0x7100, c.expected), -1);
  }
}

// Runs only in the child started below: nothing but static initialisation has registered.
TEST_F(ConverterRegistration, ChildSeesOneSetFromStaticInitialisation) {
  if (!std::getenv(kChildVariable)) GTEST_SKIP() << "runs in the child process only";
  EXPECT_EQ(yv12_converter_count(), have_vector_set() ? 8 : 6);
}

TEST_F(ConverterRegistration, StaticInitialisationRegistersOneSetBeforeMain) {
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = '\0';
  const std::string cmd = std::string(kChildVariable) + "=1 '" + self +
                          "' --gtest_filter=ConverterRegistration.ChildSeesOneSetFromStaticInitialisation"
                          " --gtest_also_run_disabled_tests=0 >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
