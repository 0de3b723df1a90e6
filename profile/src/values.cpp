/*
 * Translates between the numbers that settings objects store and the names shown for them. The VP6
 * and timecode accessors go through name_at and set_by_name, which treat the stored number as a
 * position in a name table. H.264 settings hold codes instead, so their methods map each way
 * themselves. A setter given an unknown name returns false and leaves the old value in place.
 */
#include "profile/values.h"

#include "profile/options.h"

// Folds just A to Z, so the result does not depend on the locale; accented letters must match
// exactly. Two empty texts compare equal.
bool equals_ignore_ascii_case(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

namespace {

// Writes index only on a match, and the first matching entry wins, so callers can pass their live
// field directly.
template <size_t N>
bool set_by_name(const std::array<const wchar_t*, N>& table, std::wstring_view name, int32_t& index) {
  for (size_t i = 0; i < N; ++i) {
    if (equals_ignore_ascii_case(table[i], name)) {
      index = static_cast<int32_t>(i);
      return true;
    }
  }
  return false;
}

// An index outside the table, negative included, gives an empty string instead of reading past the
// array.
template <size_t N>
std::wstring name_at(const std::array<const wchar_t*, N>& table, int32_t index) {
  return index >= 0 && static_cast<size_t>(index) < N ? std::wstring(table[static_cast<size_t>(index)])
                                                      : std::wstring();
}

}  // namespace

// These are positions in the name tables, not quantities: reordering a table changes what the
// defaults mean.
void Vp6AdvancedOptions::Reset() {
  keyframe_ = 4;
  quality_ = 2;
  noise_reduction_ = 0;
  datarate_window_ = 2;
  cpu_usage_ = 3;
}
std::wstring Vp6AdvancedOptions::KeyframeName() const { return name_at(kKeyframeIntervalNames, keyframe_); }
std::wstring Vp6AdvancedOptions::QualityName() const { return name_at(kQualityNames, quality_); }
std::wstring Vp6AdvancedOptions::NoiseReductionName() const { return name_at(kNoiseReductionNames, noise_reduction_); }
std::wstring Vp6AdvancedOptions::DatarateWindowName() const { return name_at(kDatarateWindowNames, datarate_window_); }
std::wstring Vp6AdvancedOptions::CpuUsageName() const { return name_at(kCpuUsageNames, cpu_usage_); }
bool Vp6AdvancedOptions::SetKeyframeByName(std::wstring_view n) {
  return set_by_name(kKeyframeIntervalNames, n, keyframe_);
}
bool Vp6AdvancedOptions::SetQualityByName(std::wstring_view n) { return set_by_name(kQualityNames, n, quality_); }
bool Vp6AdvancedOptions::SetNoiseReductionByName(std::wstring_view n) {
  return set_by_name(kNoiseReductionNames, n, noise_reduction_);
}
bool Vp6AdvancedOptions::SetDatarateWindowByName(std::wstring_view n) {
  return set_by_name(kDatarateWindowNames, n, datarate_window_);
}
bool Vp6AdvancedOptions::SetCpuUsageByName(std::wstring_view n) { return set_by_name(kCpuUsageNames, n, cpu_usage_); }

// Leaves out unchanged when the stored code is neither 66 nor 77, so the caller's initial text
// acts as the fallback.
void H264Settings::ProfileName(std::wstring& out) const {
  if (profile_idc_ == 66)
    out = L"Baseline";
  else if (profile_idc_ == 77)
    out = L"Main";
}

bool H264Settings::SetProfileByName(std::wstring_view name) {
  if (equals_ignore_ascii_case(name, L"Baseline")) {
    profile_idc_ = 66;
    return true;
  }
  if (equals_ignore_ascii_case(name, L"Main")) {
    profile_idc_ = 77;
    return true;
  }
  return false;
}

// Searches by value, then takes the name at the same position, so the two level tables must stay
// in step. With no match, out keeps its text.
void H264Settings::LevelName(std::wstring& out) const {
  for (size_t i = 0; i < kH264LevelValues.size(); ++i) {
    if (kH264LevelValues[i] == level_) {
      out = kH264LevelNames[i];
      return;
    }
  }
}

bool H264Settings::SetLevelByName(std::wstring_view name) {
  for (size_t i = 0; i < kH264LevelNames.size(); ++i) {
    if (equals_ignore_ascii_case(kH264LevelNames[i], name)) {
      level_ = kH264LevelValues[i];
      return true;
    }
  }
  return false;
}

std::wstring TimecodePosition::RowName() const { return name_at(kTimecodeRowNames, row_); }
std::wstring TimecodePosition::ColumnName() const { return name_at(kTimecodeColumnNames, column_); }
bool TimecodePosition::SetRowByName(std::wstring_view n) { return set_by_name(kTimecodeRowNames, n, row_); }
bool TimecodePosition::SetColumnByName(std::wstring_view n) { return set_by_name(kTimecodeColumnNames, n, column_); }
