// Value types of the profile that translate option indexes and numbers to and from the names
// of the option tables. Set-by-name compares ASCII letters without regard to case and
// otherwise exactly; an unknown name returns false and changes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class Vp6AdvancedOptions {
 public:
  Vp6AdvancedOptions() = default;
  void Reset();

  std::wstring KeyframeName() const;
  std::wstring QualityName() const;
  std::wstring NoiseReductionName() const;
  std::wstring DatarateWindowName() const;
  std::wstring CpuUsageName() const;

  bool SetKeyframeByName(std::wstring_view name);
  bool SetQualityByName(std::wstring_view name);
  bool SetNoiseReductionByName(std::wstring_view name);
  bool SetDatarateWindowByName(std::wstring_view name);
  bool SetCpuUsageByName(std::wstring_view name);

  int32_t keyframe() const { return keyframe_; }
  int32_t quality() const { return quality_; }
  int32_t noise_reduction() const { return noise_reduction_; }
  int32_t datarate_window() const { return datarate_window_; }
  int32_t cpu_usage() const { return cpu_usage_; }

  bool operator==(const Vp6AdvancedOptions&) const = default;

 private:
  int32_t keyframe_ = 4;
  int32_t quality_ = 2;
  int32_t noise_reduction_ = 0;
  int32_t datarate_window_ = 2;
  int32_t cpu_usage_ = 3;
};

class H264Settings {
 public:
  float level() const { return level_; }
  int32_t profile() const { return profile_idc_; }
  void set_level(float level) { level_ = level; }
  void set_profile(int32_t profile_idc) { profile_idc_ = profile_idc; }

  // Leave `out` as it was for a profile_idc or level without a name.
  void ProfileName(std::wstring& out) const;
  void LevelName(std::wstring& out) const;
  bool SetProfileByName(std::wstring_view name);
  bool SetLevelByName(std::wstring_view name);

  bool operator==(const H264Settings&) const = default;

 private:
  float level_ = 3.1f;
  int32_t profile_idc_ = 66;
};

class TimecodePosition {
 public:
  void Reset() { row_ = column_ = 0; }
  std::wstring RowName() const;
  std::wstring ColumnName() const;
  bool SetRowByName(std::wstring_view name);
  bool SetColumnByName(std::wstring_view name);
  int32_t row() const { return row_; }
  int32_t column() const { return column_; }

  bool operator==(const TimecodePosition&) const = default;

 private:
  int32_t row_ = 0;
  int32_t column_ = 0;
};

// ASCII letters compared without regard to case, every other character exactly.
bool equals_ignore_ascii_case(std::wstring_view a, std::wstring_view b);
