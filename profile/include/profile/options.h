// The fixed vocabulary of encoding choices: H.264 level limits and bit rates, offered video data
// rates, AAC and HE-AAC sample and bit rates, VP6 option names and timecode positions.
// Constant for the life of the process.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct H264LevelLimit {
  float level;       // 1b is stored as 1.6
  int32_t max_fs;    // macroblocks per frame
  int32_t max_mbps;  // macroblocks per second
};

struct H264LevelBitRate {
  float level;
  int32_t max_kbps;
  std::wstring label;  // the number left-aligned, padded with blanks to 6 characters
};

struct H264ProfileBitRates {
  int32_t profile_idc;
  const std::array<H264LevelBitRate, 16>* rates;
};

// Refers to its arrays without owning them.
struct AudioBitRateList {
  int32_t count;
  const wchar_t* const* labels;
  const int32_t* rates;
};

extern const std::array<float, 16> kH264LevelValues;
extern const std::array<const wchar_t*, 16> kH264LevelNames;
extern const std::array<H264LevelLimit, 16> kH264LevelLimits;
extern const std::array<H264LevelBitRate, 16> kH264BaselineBitRates;
extern const std::array<H264LevelBitRate, 16> kH264MainBitRates;
extern const std::array<H264ProfileBitRates, 2> kH264ProfileBitRates;

extern const std::array<const wchar_t*, 14> kVideoDataRates;
extern const std::array<int32_t, 14> kVideoDataRateValues;

extern const std::array<int32_t, 6> kAacSampleRates;
extern const std::array<const wchar_t*, 6> kAacSampleRateNames;
extern const std::array<int32_t, 18> kAacBitRates;
extern const std::array<const wchar_t*, 18> kAacBitRateNames;

extern const std::array<int32_t, 4> kHeAacSampleRates;
extern const std::array<int32_t, 4> kHeAacPsSampleRates;
extern const std::array<const wchar_t*, 4> kHeAacSampleRateNames;
extern const std::array<const wchar_t*, 4> kHeAacPsSampleRateNames;
extern const std::array<AudioBitRateList, 4> kHeAacMonoBitRates;
extern const std::array<AudioBitRateList, 4> kHeAacStereoBitRates;
extern const std::array<AudioBitRateList, 4> kHeAacPsBitRates;

extern const std::array<const wchar_t*, 10> kKeyframeIntervalNames;
extern const std::array<const wchar_t*, 5> kQualityNames;
extern const std::array<const wchar_t*, 5> kNoiseReductionNames;
extern const std::array<const wchar_t*, 5> kDatarateWindowNames;
extern const std::array<const wchar_t*, 4> kCpuUsageNames;

extern const std::array<const wchar_t*, 3> kTimecodeRowNames;
extern const std::array<const wchar_t*, 3> kTimecodeColumnNames;
