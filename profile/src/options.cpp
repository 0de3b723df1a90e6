/*
 * Holds the choices for video and audio encoding as constant tables: H.264 levels with their
 * limits, data rates, sample rates and the names shown for them. Many tables come in pairs, a name
 * array and a value array matched by position, so an entry added, removed or moved in one must be
 * changed in the other. Most are plain constants; the two H.264 bit rate tables are built at
 * program start from the level values and rates.
 */
#include "profile/options.h"

namespace {

// MaxBR of each level in kbps, in table order 1.0, 1b, 1.1 ... 5.1.
constexpr int32_t kMaxBr[16] = {64,    128,   192,   384,   768,   2000,  4000,   4000,
                                10000, 14000, 20000, 20000, 50000, 50000, 135000, 240000};

// Joins level values and rates by index, so both arrays must keep the same level order. The result
// holds wide strings and is therefore made during static initialisation; static initialisers
// elsewhere cannot count on it being ready.
std::array<H264LevelBitRate, 16> make_bit_rates() {
  std::array<H264LevelBitRate, 16> t{};
  for (size_t i = 0; i < 16; ++i) {
    std::wstring label = std::to_wstring(kMaxBr[i]);
    // Pads the label with spaces to six characters, so 64 gets four of them. The longest rates,
    // 135000 and 240000, have exactly six digits, and nothing is cut; a seven-digit rate would
    // lose its last digit.
    label.resize(6, L' ');
    t[i] = H264LevelBitRate{kH264LevelValues[i], kMaxBr[i], label};
  }
  return t;
}

// Each name list has a value list with the same name plus v, in the same order. The lengths are
// written out by hand where the lists are used below, so they have to be updated together.
constexpr const wchar_t* kHeAac64[] = {L"64", L"56", L"48", L"40", L"32", L"28", L"24", L"20", L"16"};
constexpr int32_t kHeAac64v[] = {64, 56, 48, 40, 32, 28, 24, 20, 16};
constexpr const wchar_t* kHeAac56[] = {L"56", L"48", L"40", L"32", L"28", L"24", L"20", L"16"};
constexpr int32_t kHeAac56v[] = {56, 48, 40, 32, 28, 24, 20, 16};
constexpr const wchar_t* kHeAac48[] = {L"48", L"40", L"32", L"28", L"24", L"20", L"16", L"14", L"12", L"10"};
constexpr int32_t kHeAac48v[] = {48, 40, 32, 28, 24, 20, 16, 14, 12, 10};
constexpr const wchar_t* kHeAacSt96[] = {L"96", L"80", L"64", L"56", L"48", L"40", L"32"};
constexpr int32_t kHeAacSt96v[] = {96, 80, 64, 56, 48, 40, 32};
constexpr const wchar_t* kHeAacSt80[] = {L"80", L"64", L"56", L"48", L"40", L"32", L"24"};
constexpr int32_t kHeAacSt80v[] = {80, 64, 56, 48, 40, 32, 24};

}  // namespace

// Level 1b has no number of its own and is stored as 1.6, placed between 1.0 and 1.1. The values
// are therefore not in rising order, and a search that expects sorted input would fail on them.
const std::array<float, 16> kH264LevelValues = {1.0f, 1.6f, 1.1f, 1.2f, 1.3f, 2.0f, 2.1f, 2.2f,
                                                3.0f, 3.1f, 3.2f, 4.0f, 4.1f, 4.2f, 5.0f, 5.1f};
const std::array<const wchar_t*, 16> kH264LevelNames = {L"1.0", L"1b",  L"1.1", L"1.2", L"1.3", L"2.0", L"2.1", L"2.2",
                                                        L"3.0", L"3.1", L"3.2", L"4.0", L"4.1", L"4.2", L"5.0", L"5.1"};
// After the level come the largest frame in macroblocks and the most macroblocks per second. A
// 1280 x 720 picture is 80 x 45 = 3600 macroblocks, and at 30 frames per second that makes 108000,
// exactly the limits of level 3.1.
const std::array<H264LevelLimit, 16> kH264LevelLimits = {{
    {1.0f, 99, 1485},
    {1.6f, 99, 1485},
    {1.1f, 396, 3000},
    {1.2f, 396, 6000},
    {1.3f, 396, 11880},
    {2.0f, 396, 11880},
    {2.1f, 792, 19800},
    {2.2f, 1620, 20250},
    {3.0f, 1620, 40500},
    {3.1f, 3600, 108000},
    {3.2f, 5120, 216000},
    {4.0f, 8192, 245760},
    {4.1f, 8192, 245760},
    {4.2f, 8704, 522240},
    {5.0f, 22080, 589824},
    {5.1f, 36864, 983040},
}};
// Both tables come from the same function and hold equal values; they are separate objects so that
// each profile can point to its own.
const std::array<H264LevelBitRate, 16> kH264BaselineBitRates = make_bit_rates();
const std::array<H264LevelBitRate, 16> kH264MainBitRates = make_bit_rates();
// Keyed by the H.264 profile number, 66 for Baseline and 77 for Main. Only addresses are stored,
// and these are fixed even before the tables they point to are filled.
const std::array<H264ProfileBitRates, 2> kH264ProfileBitRates = {
    {{66, &kH264BaselineBitRates}, {77, &kH264MainBitRates}}};

const std::array<const wchar_t*, 14> kVideoDataRates = {L"50",  L"100",  L"200",  L"350",  L"500",  L"650",  L"800",
                                                        L"950", L"1000", L"1200", L"1500", L"1800", L"2000", L"2500"};
// Matched by position with kVideoDataRates: the fourth entry is 350 in both.
const std::array<int32_t, 14> kVideoDataRateValues = {50,  100,  200,  350,  500,  650,  800,
                                                      950, 1000, 1200, 1500, 1800, 2000, 2500};

const std::array<int32_t, 6> kAacSampleRates = {48000, 44100, 32000, 22050, 11025, 8000};
const std::array<const wchar_t*, 6> kAacSampleRateNames = {L"48000", L"44100", L"32000", L"22050", L"11025", L"8000"};
const std::array<int32_t, 18> kAacBitRates = {320, 256, 224, 192, 160, 128, 112, 96, 80,
                                              64,  56,  48,  40,  32,  28,  24,  20, 16};
const std::array<const wchar_t*, 18> kAacBitRateNames = {L"320", L"256", L"224", L"192", L"160", L"128",
                                                         L"112", L"96",  L"80",  L"64",  L"56",  L"48",
                                                         L"40",  L"32",  L"28",  L"24",  L"20",  L"16"};

const std::array<int32_t, 4> kHeAacSampleRates = {48000, 44100, 32000, 22050};
const std::array<int32_t, 4> kHeAacPsSampleRates = {48000, 44100, 32000, 22050};
const std::array<const wchar_t*, 4> kHeAacSampleRateNames = {L"48000", L"44100", L"32000", L"22050"};
const std::array<const wchar_t*, 4> kHeAacPsSampleRateNames = {L"48000", L"44100", L"32000", L"22050"};
// Each entry is a count, the names and the values; the count must equal the length of both arrays,
// because a bare pointer does not carry it. The third list starts at 56 and has 8 entries, the
// fourth starts at 48 and has 10.
const std::array<AudioBitRateList, 4> kHeAacMonoBitRates = {
    {{9, kHeAac64, kHeAac64v}, {9, kHeAac64, kHeAac64v}, {8, kHeAac56, kHeAac56v}, {10, kHeAac48, kHeAac48v}}};
// The last entry reuses the list that starts at 64, also found in the mono table, so a change to
// it affects mono, stereo and PS alike.
const std::array<AudioBitRateList, 4> kHeAacStereoBitRates = {{{7, kHeAacSt96, kHeAacSt96v},
                                                               {7, kHeAacSt96, kHeAacSt96v},
                                                               {7, kHeAacSt80, kHeAacSt80v},
                                                               {9, kHeAac64, kHeAac64v}}};
const std::array<AudioBitRateList, 4> kHeAacPsBitRates = {
    {{9, kHeAac64, kHeAac64v}, {9, kHeAac64, kHeAac64v}, {8, kHeAac56, kHeAac56v}, {10, kHeAac48, kHeAac48v}}};

const std::array<const wchar_t*, 10> kKeyframeIntervalNames = {L"1 Second",  L"2 Seconds", L"3 Seconds", L"4 Seconds",
                                                               L"5 Seconds", L"6 Seconds", L"7 Seconds", L"8 Seconds",
                                                               L"9 Seconds", L"10 Seconds"};
const std::array<const wchar_t*, 5> kQualityNames = {
    L"Best Quality - Lower Framerate", L"Great Quality - Avg Framerate", L"Good Quality - Good Framerate",
    L"Avg Quality - Great Framerate", L"Lower Quality - Best Framerate"};
const std::array<const wchar_t*, 5> kNoiseReductionNames = {L"None", L"Slight", L"Low", L"Average", L"Extreme"};
const std::array<const wchar_t*, 5> kDatarateWindowNames = {L"Tiny", L"Small", L"Medium", L"Large", L"Huge"};
const std::array<const wchar_t*, 4> kCpuUsageNames = {L"Very Low", L"Low", L"Average", L"Dedicated"};

const std::array<const wchar_t*, 3> kTimecodeRowNames = {L"Bottom", L"Middle", L"Top"};
const std::array<const wchar_t*, 3> kTimecodeColumnNames = {L"Left", L"Center", L"Right"};
