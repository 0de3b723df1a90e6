// Checks that bring a profile into agreement with the attached devices and the codecs' limits.
// Each correction is explained in one numbered warning; none rejects the profile.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>

#include "profile/encoding_profile.h"
#include "profile/options.h"
#include "profile/xml.h"
#include "win/text.h"

using namespace vtl;

namespace {

// The attribute lets the compiler check arguments against the format. The text is built in narrow
// characters and widened afterwards, so %s takes a narrow string here.
std::wstring format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::wstring format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vtl::win::VFormatC(fmt, ap);
  va_end(ap);
  return widen_latin1(text);
}

// Sizes offered by a DV source for signal standard 0; the next table serves standard 1.
constexpr FrameSize kDv525Sizes[] = {{88, 60}, {180, 120}, {360, 240}, {720, 480}};
constexpr FrameSize kDv625Sizes[] = {{88, 72}, {180, 144}, {360, 288}, {720, 576}};
// Listed from high to low. The search in ValidateFrameRate keeps the first of two equally near
// rates, so this order makes the higher one win: 7 lies between 8 and 6 and becomes 8.
constexpr double kFrameRates[] = {60, 59.94, 30, 29.97, 25, 24, 20, 15, 14.98, 12, 10, 8, 6, 5, 4, 1};
constexpr int32_t kPlainSampleRates[] = {44100, 22050, 16000, 11025, 8000, 5512};
// Matched by index with kPlainSampleRates, so both tables must keep the same length and order:
// 44100 Hz goes with 88 kbps, 5512 Hz with 11.
constexpr int32_t kNellyMoserMonoRates[] = {88, 44, 32, 22, 16, 11};  // per kPlainSampleRates entry
// The plain rates each encoder codes.
constexpr int32_t kMp3CodedRates[] = {44100, 22050, 11025, 8000};
constexpr int32_t kNellyMoserCodedRates[] = {44100, 22050, 11025, 8000, 5512};

// Clamps to the 32-bit range where a plain cast would wrap to an unrelated number.
int32_t saturate(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

// Squared distance between two pairs, without a root because callers only compare results: 640x480
// against 720x480 gives 6400. Differences from about 46341 upward reach the cap and can no longer
// be told apart.
int32_t size_distance(int32_t a1, int32_t a2, int32_t b1, int32_t b2) {
  // Squares of 32-bit differences reach 2^64; do the sum in double and cap.
  double d1 = static_cast<double>(b1) - a1, d2 = static_cast<double>(b2) - a2;
  double d = d1 * d1 + d2 * d2;
  return d >= static_cast<double>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                       : static_cast<int32_t>(d);
}

// The same measure for fractional rates, with no cap; the caller bounds its input instead.
double rate_distance(double a1, double a2, double b1, double b2) {
  return (b1 - a1) * (b1 - a1) + (b2 - a2) * (b2 - a2);
}

// Refreshes both device lists, then replaces a device that is missing from its list with the first
// one attached. The names must match exactly.
void EncodingProfile::ValidateDevices() {
  list_video_devices(m_videoDevices);
  list_audio_devices(m_audioDevices);
  auto check = [this](std::wstring& device, const std::vector<std::wstring>& list, const wchar_t* kind,
                      const wchar_t* kind_lower) {
    if (!device.empty() && std::find(list.begin(), list.end(), device) != list.end()) return;
    // With nothing attached there is no replacement, so the configured name stays and only a
    // warning is added. This must precede list.front(), which needs a non-empty list.
    if (list.empty()) {
      AddWarning(std::wstring(L"No ") + kind_lower + L" capture device is attached to the system.");
      return;
    }
    // The old name is saved before it is overwritten, since the warning quotes it and its
    // emptiness chooses between the two messages.
    std::wstring old = device;
    device = list.front();
    if (!old.empty())
      AddWarning(std::wstring(kind) + L" device in profile " + old + L" is not connected to the system.\n" +
                 L"    Changing to device " + device + L".");
    else
      AddWarning(std::wstring(L"No ") + kind_lower + L" device specified in profile. Changing to device " + device +
                 L".");
  };
  if (m_bEncodeVideo) check(m_strDeviceVideo, m_videoDevices, L"Video", L"video");
  if (m_bAudio) check(m_strDeviceAudio, m_audioDevices, L"Audio", L"audio");
}

// Collects the sizes the device offers and moves the profile's size to the nearest one. Returns
// false only when no size is known, leaving width and height as they were; a corrected size still
// returns true.
bool EncodingProfile::ValidateFrameSize() {
  if (is_dv_source(m_strDeviceVideo)) {
    int32_t standard = 0;
    // If the standard cannot be read, nothing is added, and sizes already in the list decide.
    if (SUCCEEDED(dv_signal_standard(standard))) {
      if (standard == 0) m_frameSizes.insert(m_frameSizes.end(), std::begin(kDv525Sizes), std::end(kDv525Sizes));
      if (standard == 1) m_frameSizes.insert(m_frameSizes.end(), std::begin(kDv625Sizes), std::end(kDv625Sizes));
    }
  } else {
    std::vector<FrameSize> fresh;
    // The probe fills a separate vector, so a failed probe leaves the earlier list intact.
    if (SUCCEEDED(probe_frame_sizes(m_strDeviceVideo, fresh))) m_frameSizes = std::move(fresh);
  }
  if (m_frameSizes.empty()) return false;
  for (const auto& s : m_frameSizes)
    if (s.first == m_iWidth && s.second == m_iHeight) return true;
  // Starting from a listed size guarantees a supported result even when each distance hits the
  // cap. For 700x500, 720x480 scores 400 + 400 = 800 and beats 640x480 with 3600 + 400 = 4000. On
  // a tie the earlier entry stays.
  FrameSize best = m_frameSizes.front();
  int32_t best_distance = std::numeric_limits<int32_t>::max();
  for (const auto& s : m_frameSizes) {
    int32_t d = size_distance(m_iWidth, m_iHeight, s.first, s.second);
    if (d < best_distance) {
      best_distance = d;
      best = s;
    }
  }
  AddWarning(
      format("Video frame size %dx%d is not supported by video device.\n    Taking nearest supported video frame "
             "size %dx%d.",
             m_iWidth, m_iHeight, best.first, best.second));
  m_iWidth = best.first;
  m_iHeight = best.second;
  return true;
}

// A DV source adds the single rate of its signal, other devices the fixed table. Unlike
// ValidateFrameSize this has no failure result: an empty list falls back to 15.
void EncodingProfile::ValidateFrameRate() {
  if (is_dv_source(m_strDeviceVideo)) {
    int32_t standard = 0;
    if (SUCCEEDED(dv_signal_standard(standard))) m_frameRates.push_back(standard == 0 ? 29.97 : 25.0);
  } else {
    m_frameRates.insert(m_frameRates.end(), std::begin(kFrameRates), std::end(kFrameRates));
  }
  // The comparison is exact, so 23.98 does not count as 24; it goes through the search below and
  // is changed with a warning.
  for (double r : m_frameRates)
    if (r == m_dFrameRate) return;
  // The nearest listed rate however far the profile's is: a first bound on the distance would
  // leave 15 for a rate far above every listed one, a rate a DV source does not have. The
  // rate is bounded first so that its squared distance stays finite.
  const double x = m_dFrameRate > 0 ? std::min(m_dFrameRate, 1e6) : 0;
  double best = 15.0, best_distance = std::numeric_limits<double>::max();
  for (double r : m_frameRates) {
    double d = rate_distance(x, 0, r, 0);
    if (d < best_distance) {
      best_distance = d;
      best = r;
    }
  }
  // A zero, negative or NaN rate fails this test and takes the default, because the distance from
  // such a value says nothing useful. With the fixed table that is 15, with a DV source its own
  // 29.97 or 25.
  if (m_dFrameRate > 0) {
    AddWarning(
        format("Video frame rate %2.2f is not supported by video device.\n    Taking nearest supported frame rate "
               "%2.2f.",
               m_dFrameRate, best));
    m_dFrameRate = best;
  } else {
    // The default 15.0 only when the device offers it: a DV source delivers its one rate.
    const double taken =
        std::find(m_frameRates.begin(), m_frameRates.end(), 15.0) != m_frameRates.end() || m_frameRates.empty() ? 15.0
                                                                                                                : best;
    AddWarning(
        format("Invalid video frame rate %.2f in profile.\n    Taking default frame rate %2.2f.", m_dFrameRate, taken));
    m_dFrameRate = taken;
  }
}

// Counts 16x16 blocks, rounding partly filled ones up: 1920x1080 gives 120 x 68 = 8160, as 1080 /
// 16 is 67.5. The product is formed in 64 bits and then clamped.
int32_t EncodingProfile::MacroblockCount(int32_t width, int32_t height) {
  auto blocks = [](int64_t v) { return v / 16 + (v % 16 != 0 ? 1 : 0); };
  return saturate(blocks(width) * blocks(height));
}

// Returns the first row that satisfies both limits, which is the lowest level only while
// kH264LevelLimits is sorted by rising level. The result is 0 when no row fits.
float EncodingProfile::LowestLevelFor(int32_t frame_macroblocks, int32_t macroblocks_per_second) {
  for (const auto& row : kH264LevelLimits)
    if (row.max_fs >= frame_macroblocks && row.max_mbps >= macroblocks_per_second) return row.level;
  return 0.0f;
}

// Tests the encoded picture against the limits of the chosen level. It reads the size and frame
// rate that ValidateFrameSize and ValidateFrameRate may change, so it should run after them.
void EncodingProfile::ValidateH264Level() {
  int64_t w = m_bResize ? m_iResizeWidth : m_iWidth;
  int64_t h = m_bResize ? m_iResizeHeight : m_iHeight;
  if (m_bCrop) {
    // Crop margins are taken off whichever size was picked above, resized or captured: 720 wide
    // with 8 cropped on each side leaves 704, or 44 blocks. The 64-bit sums keep extreme margins
    // from overflowing.
    w -= int64_t{m_iCropLeft} + m_iCropRight;
    h -= int64_t{m_iCropTop} + m_iCropBottom;
  }
  const int32_t f = MacroblockCount(saturate(w), saturate(h));
  const H264LevelLimit* row = nullptr;
  for (const auto& r : kH264LevelLimits)
    if (r.level == m_h264Settings.level()) row = &r;
  // A level without a row in the table has no limits to test and is kept as it is.
  if (!row) return;
  // The product can exceed 32 bits (or be NaN); clamp instead of converting out of range.
  double rate = static_cast<double>(f) * m_dFrameRate;
  // The fraction is dropped: 720x480 is 1350 blocks, and at 29.97 the rate of 40459.5 becomes
  // 40459. NaN needs its own test because clamp would let it through, and 4e18 still fits 64 bits.
  int32_t r = std::isnan(rate) ? 0 : saturate(static_cast<int64_t>(std::clamp(rate, -4e18, 4e18)));
  // Both limits must hold: a small picture can still fail on blocks per second at a high frame
  // rate.
  if (f <= row->max_fs && r <= row->max_mbps) return;
  float level = LowestLevelFor(f, r);
  m_h264Settings.set_level(level);
  AddWarning(
      format("The frame size and frame rate combination is not supported for current H.264 level.\n    Taking "
             "nearest level that supports given Video size and FPS which is %.1f .",
             static_cast<double>(level)));
}

void EncodingProfile::ValidateVideoBitRate() {
  // Unsigned, so a negative rate turns into a huge one and fails the upper bound: -1 becomes
  // 4294967295.
  const uint32_t rate = static_cast<uint32_t>(m_iVideoDataRate);
  if (m_iVideoFormat == 1) {
    // Profile number 78 and level -1 are exempt; the rate is then kept unchecked.
    if (m_h264Settings.profile() == 78 || m_h264Settings.level() == -1.0f) return;
    const H264LevelBitRate* row = nullptr;
    for (const auto& p : kH264ProfileBitRates) {
      if (p.profile_idc != m_h264Settings.profile()) continue;
      for (const auto& r : *p.rates)
        if (r.level == m_h264Settings.level()) row = &r;
    }
    // The limit depends on profile and level together. A pair without a row leaves the rate alone.
    if (!row) return;
    const uint32_t max = static_cast<uint32_t>(row->max_kbps);
    if (rate >= 1 && rate <= max) return;
    // The default is 500 kbps, lowered when the level allows less: a maximum of 192 gives 192, one
    // of 4000 gives 500.
    const int32_t taken = std::min(row->max_kbps, 500);
    AddWarning(
        format("Video bit rate %d kbps is not supported for current H.264 profile and level.\n    Taking default "
               "supported bit rate %d kbps.",
               m_iVideoDataRate, taken));
    m_iVideoDataRate = taken;
    return;
  }
  if (rate >= 1 && rate <= 20000) return;
  AddWarning(
      format("Video bit rate %d kbps is not supported by VP6 video codec.\n    Taking default supported bit rate "
             "%d kbps.",
             m_iVideoDataRate, 500));
  m_iVideoDataRate = 500;
}

// Decides by the capture height, not the resized one. The switch itself is not tested, so call
// this only with deinterlacing on; otherwise the warning appears for nothing.
void EncodingProfile::ValidateDeinterlace() {
  if (m_iHeight == 480 || m_iHeight == 576) return;
  m_bDeinterlace = false;
  AddWarning(L"Deinterlace is not supported for selected video size. Proceeding without deinterlace.");
}

// Formats are 0 MP3, 1 NellyMoser, 2 AAC and 3 HE-AAC; channel value 3 is parametric stereo, which
// stays only with HE-AAC. Run this before ValidateSampleRate and ValidateAudioBitRate, since both
// choose their tables by the channel value.
void EncodingProfile::ValidateAudioChannels() {
  const wchar_t* warning = nullptr;
  if (m_iAudioFormat == 0 && m_iChannels == 3)
    warning = L"Parametric Stereo is not supported by MP3 audio codec.\n    Taking Mono audio channels.";
  else if (m_iAudioFormat == 1 && m_iChannels == 2)
    warning = L"Stereo Channels are not supported by NellyMoser audio codec.\n    Taking Mono audio channels.";
  else if (m_iAudioFormat == 1 && m_iChannels == 3)
    warning = L"Parametric Stereo is not supported by NellyMoser audio codec.\n    Taking Mono audio channels.";
  else if (m_iAudioFormat == 2 && m_iChannels == 3)
    warning = L"Parametric Stereo is not supported by AAC audio codec.\n    Taking Mono audio channels.";
  if (!warning) return;
  m_iChannels = 1;
  AddWarning(warning);
}

// Works in two stages: the rate must first be in the list for the format, then, for MP3 and
// NellyMoser, among the rates the encoder codes. A change in the first stage yields 22050, which
// both coded lists contain, so those two formats never get two warnings.
void EncodingProfile::ValidateSampleRate() {
  const int32_t* begin;
  const int32_t* end;
  if (m_iAudioFormat == 2) {
    begin = kAacSampleRates.data(), end = begin + kAacSampleRates.size();
  } else if (m_iAudioFormat == 3 && m_iChannels == 3) {
    begin = kHeAacPsSampleRates.data(), end = begin + kHeAacPsSampleRates.size();
  } else if (m_iAudioFormat == 3) {
    begin = kHeAacSampleRates.data(), end = begin + kHeAacSampleRates.size();
  } else {
    begin = std::begin(kPlainSampleRates), end = std::end(kPlainSampleRates);
  }
  if (std::find(begin, end, m_iSampleRate) == end) {
    AddWarning(format("Audio sample rate %d is not supported by audio device.\n    Taking default sample rate %d.",
                      m_iSampleRate, 22050));
    m_iSampleRate = 22050;
  }
  // The MP3 and NellyMoser encoders do not code every plain rate: neither takes 16000 Hz (nor
  // has the file's audio tag a rate for it), and the MP3 encoder offers no bit rate at 5512 Hz,
  // which MPEG audio lacks. Such a rate would only fail at the start, so the nearest rate the
  // encoder takes replaces it.
  std::span<const int32_t> coded;
  const char* codec = nullptr;
  if (m_iAudioFormat == 0) {
    coded = kMp3CodedRates, codec = "MP3";
  } else if (m_iAudioFormat == 1) {
    coded = kNellyMoserCodedRates, codec = "NellyMoser";
  }
  if (!codec || std::ranges::find(coded, m_iSampleRate) != coded.end()) return;
  // For MP3 at 16000 Hz, 22050 is 6050 away and 11025 is 4975 away, so 11025 is taken; 5512
  // becomes 8000.
  int32_t nearest = coded.front();
  for (int32_t r : coded)
    if (std::abs(r - m_iSampleRate) < std::abs(nearest - m_iSampleRate)) nearest = r;
  AddWarning(
      format("Audio sample rate %d is not supported by %s audio codec.\n    Taking nearest supported sample "
             "rate %d.",
             m_iSampleRate, codec, nearest));
  m_iSampleRate = nearest;
}

// Gathers the bit rates valid for the channel value, format and sample rate, then picks the
// nearest. All three must be settled first, because a later change would make the chosen rate
// stale.
void EncodingProfile::ValidateAudioBitRate() {
  std::vector<int32_t> candidates;
  // Finds the sample rate's position and copies the bit rate list at the same index, so both
  // arrays must stay in step. An unlisted rate leaves the candidates empty.
  auto from_list = [&](const std::array<int32_t, 4>& rates, const std::array<AudioBitRateList, 4>& lists) {
    for (size_t i = 0; i < rates.size(); ++i)
      if (rates[i] == m_iSampleRate) candidates.assign(lists[i].rates, lists[i].rates + lists[i].count);
  };
  const int32_t sr = m_iSampleRate;
  if (m_iChannels == 1 && m_iAudioFormat == 0) {
    if (sr == 44100) candidates = {224, 192, 160, 128, 112, 96, 80, 64, 56};
    if (sr == 22050) candidates = {48, 40, 32};
    if (sr == 11025) candidates = {20, 18};
    if (sr == 8000) candidates = {8};  // the one rate the encoder offers at 8000 Hz mono
  } else if (m_iChannels == 1 && m_iAudioFormat == 1) {
    for (size_t i = 0; i < std::size(kPlainSampleRates); ++i)
      if (kPlainSampleRates[i] == sr) candidates = {kNellyMoserMonoRates[i]};
  } else if ((m_iChannels == 1 || m_iChannels == 2) && m_iAudioFormat == 2) {
    // AAC may use up to 16 bits per sample for mono and 32 for stereo: at 8000 Hz mono the limit
    // is 128000 bits per second, so entries up to 128 kbps qualify. The 64-bit product avoids
    // overflow.
    const int64_t limit = int64_t{m_iChannels == 1 ? 16 : 32} * sr;
    for (int32_t b : kAacBitRates)
      if (int64_t{b} * 1000 <= limit) candidates.push_back(b);
  } else if (m_iChannels == 1 && m_iAudioFormat == 3) {
    from_list(kHeAacSampleRates, kHeAacMonoBitRates);
  } else if (m_iChannels == 2 && m_iAudioFormat == 0) {
    if (sr == 44100) candidates = {224, 192, 160, 128, 112, 96};
    if (sr == 22050) candidates = {80, 64, 56, 48, 40};
    if (sr == 11025) candidates = {32, 24, 20};
    if (sr == 8000) candidates = {20, 18, 16};
  } else if (m_iChannels == 2 && m_iAudioFormat == 3) {
    from_list(kHeAacSampleRates, kHeAacStereoBitRates);
  } else if (m_iChannels == 3 && m_iAudioFormat == 3) {
    from_list(kHeAacPsSampleRates, kHeAacPsBitRates);
  }
  if (std::find(candidates.begin(), candidates.end(), m_iAudioDataRate) != candidates.end()) return;
  // Zero means no usable rate was given, so the first candidate is the default and not the
  // nearest, which would be the lowest. For MP3 stereo at 44100 Hz that is 224 instead of 96.
  if (m_iAudioDataRate == 0) {
    // With no candidate at all the search's starting value, 48 kbps, is taken.
    const int32_t taken = candidates.empty() ? 48 : candidates.front();
    AddWarning(
        format("Invalid audio bit  rate %d kbps in profile.\n    Taking default bitrate rate %d kbps.", 0, taken));
    m_iAudioDataRate = taken;
    return;
  }
  int32_t best = 48, best_distance = std::numeric_limits<int32_t>::max();
  for (int32_t b : candidates) {
    int32_t d = size_distance(m_iAudioDataRate, 0, b, 0);
    // The strict comparison keeps the earlier of two equal candidates. For MP3 stereo at 22050 Hz,
    // 60 kbps is 16 from both 64 and 56 in squared distance, and 64 wins because it is listed
    // first.
    if (d < best_distance) {
      best_distance = d;
      best = b;
    }
  }
  AddWarning(
      format("Audio bit rate %d kbps is not supported by selected sample rate.\n    Taking nearest supported "
             "bitrate %d kbps.",
             m_iAudioDataRate, best));
  m_iAudioDataRate = best;
}
