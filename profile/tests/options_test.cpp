/*
 * Checks the option tables, the small value types and the text and console helpers directly,
 * without reading a profile. The table tests compare parallel arrays row by row, so a row inserted
 * in one array but not in its partner shows up as a mismatch. The value-type tests set options by
 * name and read them back, and show that an unknown name changes nothing. The helper tests pin
 * down how number text is cut, refused or clamped, which values in a profile depend on.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "profile/options.h"
#include "profile/system.h"
#include "profile/values.h"

using namespace vtl;

namespace {

TEST(OptionTables, H264) {
  // Level 1b is held as 1.6, which gives it a numeric value of its own between the table's text
  // names and the float that the settings store.
  EXPECT_EQ(kH264LevelValues[1], 1.6f);
  EXPECT_EQ(std::wstring(kH264LevelNames[1]), L"1b");
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(kH264LevelLimits[i].level, kH264LevelValues[i]);
    EXPECT_EQ(kH264BaselineBitRates[i].max_kbps, kH264MainBitRates[i].max_kbps);
    // Labels are padded with blanks to six characters, as in "64    ". std::stoi stops at the
    // first blank, so the padding does not disturb the comparison with the number.
    EXPECT_EQ(kH264BaselineBitRates[i].label.size(), 6u);
    EXPECT_EQ(std::stoi(kH264BaselineBitRates[i].label), kH264BaselineBitRates[i].max_kbps);
  }
  // A macroblock is 16x16 pixels, so 1280x720 is 80 x 45 = 3600 of them, and at 30 frames a second
  // that makes 108000.
  EXPECT_EQ(kH264LevelLimits[9].max_fs, 3600);
  EXPECT_EQ(kH264LevelLimits[9].max_mbps, 108000);
  EXPECT_EQ(kH264LevelLimits[15].max_fs, 36864);
  EXPECT_EQ(kH264LevelLimits[15].max_mbps, 983040);
  EXPECT_EQ(kH264BaselineBitRates[0].label, L"64    ");
  EXPECT_EQ(kH264BaselineBitRates[9].label, L"14000 ");
  EXPECT_EQ(kH264BaselineBitRates[15].label, L"240000");
  EXPECT_EQ(kH264ProfileBitRates[0].profile_idc, 66);
  EXPECT_EQ(kH264ProfileBitRates[1].profile_idc, 77);
  // The profile row holds a pointer to its rate table, hence the dereference before the index.
  EXPECT_EQ((*kH264ProfileBitRates[1].rates)[9].max_kbps, 14000);
}

TEST(OptionTables, HeAac) {
  EXPECT_EQ(kHeAacMonoBitRates[3].count, 10);
  EXPECT_EQ(kHeAacMonoBitRates[3].rates[9], 10);
  EXPECT_EQ(std::wstring(kHeAacMonoBitRates[3].labels[9]), L"10");
  EXPECT_EQ(kHeAacStereoBitRates[3].rates[kHeAacStereoBitRates[3].count - 1], 16);
  EXPECT_EQ(kHeAacStereoBitRates[2].rates[6], 24);
  for (const auto* table : {&kHeAacMonoBitRates, &kHeAacStereoBitRates, &kHeAacPsBitRates})
    for (const auto& row : *table)
      for (int32_t i = 0; i < row.count; ++i) EXPECT_EQ(std::stoi(row.labels[i]), row.rates[i]);
}

TEST(ValueTypes, Vp6Options) {
  Vp6AdvancedOptions o;
  EXPECT_EQ(o.KeyframeName(), L"5 Seconds");
  EXPECT_EQ(o.QualityName(), L"Good Quality - Good Framerate");
  EXPECT_EQ(o.NoiseReductionName(), L"None");
  EXPECT_EQ(o.DatarateWindowName(), L"Medium");
  EXPECT_EQ(o.CpuUsageName(), L"Dedicated");
  // Names match without regard to case but must match whole: the shortened name and the one with a
  // leading blank are refused, and quality stays 1.
  EXPECT_TRUE(o.SetQualityByName(L"great quality - avg framerate"));
  EXPECT_EQ(o.quality(), 1);
  EXPECT_FALSE(o.SetQualityByName(L"Great Quality"));
  EXPECT_FALSE(o.SetQualityByName(L" Great Quality - Avg Framerate"));
  EXPECT_EQ(o.quality(), 1);
  EXPECT_TRUE(o.SetNoiseReductionByName(L"Low"));
  EXPECT_TRUE(o.SetCpuUsageByName(L"Low"));
  // The same word has a different number in each list: Low is 2 for noise reduction and 1 for CPU
  // usage.
  EXPECT_EQ(o.noise_reduction(), 2);
  EXPECT_EQ(o.cpu_usage(), 1);
  o.Reset();
  EXPECT_EQ(o, Vp6AdvancedOptions());
}

TEST(ValueTypes, H264AndTimecode) {
  H264Settings h;
  EXPECT_TRUE(h.SetLevelByName(L"1B"));
  EXPECT_EQ(h.level(), 1.6f);
  std::wstring name = L"keep";
  h.LevelName(name);
  EXPECT_EQ(name, L"1b");
  EXPECT_FALSE(h.SetLevelByName(L"3"));
  // 2.5 has no name in the level table, so LevelName leaves the caller's text alone.
  h.set_level(2.5f);
  name = L"keep";
  h.LevelName(name);
  EXPECT_EQ(name, L"keep");
  EXPECT_TRUE(h.SetProfileByName(L"main"));
  EXPECT_EQ(h.profile(), 77);
  h.ProfileName(name);
  EXPECT_EQ(name, L"Main");
  // 100 has no profile name here, so the text still holds Main from the call before.
  h.set_profile(100);
  h.ProfileName(name);
  EXPECT_EQ(name, L"Main");

  TimecodePosition t;
  // center is a column name and not a row name, so the row stays at Bottom.
  EXPECT_FALSE(t.SetRowByName(L"center"));
  EXPECT_TRUE(t.SetColumnByName(L"CENTER"));
  EXPECT_EQ(t.column(), 1);
  EXPECT_EQ(t.RowName(), L"Bottom");
  EXPECT_EQ(t.ColumnName(), L"Center");
}

TEST(SystemHelpers, ParseUnsigned) {
  struct Case {
    const wchar_t* text;
    bool ok;
    int32_t value;
  };
  const Case cases[] = {
      {L"", true, 0},
      {L"12", true, 12},
      {L"1.9", true, 1},
      {L"7-3", true, 7},
      {L"-0", true, 0},
      {L"--5", true, 0},
      {L"-5", false, 0},
      {L"+5", false, 0},
      {L"5 ", false, 0},
      {L"0x10", false, 0},
      {L"2147483647", true, 2147483647},
      {L"2147483648", false, 0},
      {L"4294967296", false, 0},
      {L"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    // No case expects -77, so finding it afterwards proves that a refused text left the output
    // unwritten.
    int32_t out = -77;
    EXPECT_EQ(parse_unsigned(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.value : -77) << c.text;
  }
}

TEST(SystemHelpers, Numbers) {
  EXPECT_EQ(text_to_int(L"  -42abc").value, -42);
  EXPECT_EQ(text_to_int(L"+7").value, 7);
  EXPECT_EQ(text_to_int(L"x").value, 0);
  EXPECT_TRUE(text_to_int(L"-2147483649").out_of_range);
  // Written as a subtraction because 2147483648 does not fit in an int, so its negation would be
  // an expression of a wider type.
  EXPECT_EQ(text_to_int(L"-2147483649").value, -2147483647 - 1);
  EXPECT_FALSE(text_to_int(L"-2147483648").out_of_range);
  EXPECT_EQ(text_to_int(L"4294967296").value, 2147483647);
  EXPECT_DOUBLE_EQ(text_to_double(L" 29.97fps"), 29.97);
  // Reading stops at the first character that cannot continue the number: 1.5e1 is 15 and the x is
  // dropped. In 1e below, the exponent has no digits, so the 1 alone counts.
  EXPECT_DOUBLE_EQ(text_to_double(L"-1.5e1x"), -15.0);
  EXPECT_DOUBLE_EQ(text_to_double(L"abc"), 0.0);
  EXPECT_DOUBLE_EQ(text_to_double(L".5"), 0.5);
  EXPECT_DOUBLE_EQ(text_to_double(L"1e"), 1.0);
}

TEST(SystemHelpers, ReservedKeysAndEndianness) {
  for (const wchar_t* k : {L"Width", L"WIDTH", L"width", L"videocodecid", L"AudioDataRate"})
    EXPECT_TRUE(is_reserved_metadata_key(k)) << k;
  for (const wchar_t* k : {L"width ", L"widths", L"codecid", L""}) EXPECT_FALSE(is_reserved_metadata_key(k)) << k;
  EXPECT_FALSE(host_is_big_endian);
}

TEST(SystemHelpers, ConsoleAndVersion) {
  int32_t major = 0;
  ASSERT_TRUE(os_major_version(major));
  EXPECT_GE(major, 3);
  if (!isatty(1)) {  // under CTest standard output is a pipe
    int32_t width = 80;
    EXPECT_FALSE(console_width(width));
    // A failed width query must leave the caller's default in place.
    EXPECT_EQ(width, 80);
    EXPECT_FALSE(console_clear_lines(0));
  }
  // Outside the condition because a negative line count is refused with or without a terminal.
  EXPECT_FALSE(console_clear_lines(-1));
}

}  // namespace
