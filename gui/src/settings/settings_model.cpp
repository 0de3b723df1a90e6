/*
 * Holds the state and the rules of the encoder settings page without owning its windows. Controls
 * live in controls_, a second copy of most values in the m_ members, encoder details in options_,
 * and the last applied profile in carried_. Handlers react to a changed control, refill the lists
 * that depend on it and tell the host, which rebuilds the capture graph. Device leads to sizes and
 * frame rates; codec leads to audio formats, then channels, sample rates, audio bit rates and the
 * total. While m_bApplyingSettings is set, these chains run without rebuilding or marking the
 * preset as custom.
 */
#include "gui/settings/settings_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <istream>

#include "profile/encoding_profile.h"
#include "profile/options.h"
#include "profile/system.h"
#include "profile/values.h"
#include "zktmux/url.h"

namespace vtl::gui::settings {

namespace {

constexpr int kIconInformation = 0x40;

// The candidate tables of the page: frame rates, VP6 bit rates, DV sizes, audio.
const std::vector<std::wstring> kFrameRates = {L"60.00", L"59.94", L"30.00", L"29.97", L"25.00", L"24.00",
                                               L"20.00", L"15.00", L"14.98", L"12.00", L"10.00", L"8.00",
                                               L"6.00",  L"5.00",  L"4.00",  L"1.00"};
const std::vector<std::wstring> kVp6BitRates = {L"100",  L"200",  L"350",  L"500",  L"650",  L"800", L"950",
                                                L"1000", L"1200", L"1500", L"1800", L"2000", L"2500"};
// ProbeVideoSizes offers the first table for signal standard 0 and the second for standard 1; both
// end with the full frame.
const std::vector<std::pair<int, int>> kDv525Sizes = {{88, 60}, {180, 120}, {360, 240}, {720, 480}};
const std::vector<std::pair<int, int>> kDv625Sizes = {{88, 72}, {180, 144}, {360, 288}, {720, 576}};
const std::vector<std::pair<int, int>> kTapeSizes = {{1280, 720}, {1440, 1080}};

// The position in this list is the format number used throughout: 0 Mp3, 1 NellyMoser, 2 AAC, 3
// HE-AAC. The bit-rate and sample-rate functions switch on it, so the order must not change.
const std::vector<std::wstring> kFormatsAll = {L"Mp3", L"NellyMoser", L"AAC", L"HE-AAC"};
const std::vector<std::wstring> kFormatsVp6 = {L"Mp3", L"NellyMoser"};
const std::vector<std::wstring> kFormatsH264 = {L"Mp3", L"AAC", L"HE-AAC"};

const std::vector<std::wstring> kMp3Rates = {L"44100", L"22050", L"11025"};
// The rates the encoder codes (16000 Hz is none of them).
const std::vector<std::wstring> kNellyRates = {L"44100", L"22050", L"11025", L" 8000", L" 5512"};

int ToInt(const std::wstring& text) { return text_to_int(text).value; }

std::wstring SizeText(int w, int h) { return std::to_wstring(w) + L"x" + std::to_wstring(h); }

// Succeeds only with both numbers present. "720x480" gives 720 and 480; text without a leading
// number leaves both at 0, which SelectNearestSize makes use of.
bool ParseSize(const std::wstring& text, int& w, int& h) {
  w = h = 0;
  return std::swscanf(text.c_str(), L"%dx%d", &w, &h) == 2;
}

std::vector<std::wstring> Labels(std::initializer_list<int> values) {
  std::vector<std::wstring> out;
  for (int v : values) out.push_back(std::to_wstring(v));
  return out;
}

std::vector<std::wstring> Labels(const AudioBitRateList& list) {
  std::vector<std::wstring> out;
  for (int32_t i = 0; i < list.count; ++i) out.emplace_back(list.labels[i]);
  return out;
}

// The bit rates of the audio table for a channel mode (1 mono, 2 stereo, 3 parametric stereo),
// a format index and a sample rate; empty for a combination the table lacks.
std::vector<std::wstring> AudioBitRates(int mode, int format, int rate) {
  if (format == 0) {  // Mp3
    if (mode == 1) {
      if (rate == 44100) return Labels({224, 192, 160, 128, 112, 96, 80, 64, 56});
      if (rate == 22050) return Labels({48, 40, 32});
      if (rate == 11025) return Labels({20, 18});
    } else if (mode == 2) {
      if (rate == 44100) return Labels({224, 192, 160, 128, 112, 96});
      if (rate == 22050) return Labels({80, 64, 56, 48, 40});
      if (rate == 11025) return Labels({32, 24, 20});
    }
    return {};
  }
  if (format == 1) {  // Nellymoser: mono only, one value per rate
    if (mode != 1) return {};
    // At 44100 Hz the single offer is 88, so the bit-rate list holds one item whatever was chosen
    // before.
    static const std::pair<int, int> kNelly[] = {{44100, 88}, {22050, 44}, {11025, 22}, {8000, 16}, {5512, 11}};
    for (auto [r, kbps] : kNelly)
      if (r == rate) return Labels({kbps});
    return {};
  }
  if (format == 2) {  // AAC: the option table's values the rate carries
    if (mode != 1 && mode != 2) return {};
    std::vector<std::wstring> out;
    // The limit is in bits per second, 16 per sample for mono and 32 for stereo. At 8000 Hz mono
    // it is 128000, so table values up to 128 kbps are offered.
    const int64_t limit = int64_t{mode == 1 ? 16 : 32} * rate;
    for (size_t i = 0; i < kAacBitRates.size(); ++i)
      if (int64_t{kAacBitRates[i]} * 1000 <= limit) out.emplace_back(kAacBitRateNames[i]);
    return out;
  }
  if (format == 3) {  // HE-AAC: the option tables by rate position and mode
    // The three bit-rate tables are indexed by the position of the rate in kHeAacSampleRates, so
    // all four must stay aligned. An unknown rate or mode ends in the empty result below.
    for (size_t i = 0; i < kHeAacSampleRates.size(); ++i) {
      if (kHeAacSampleRates[i] != rate) continue;
      if (mode == 1) return Labels(kHeAacMonoBitRates[i]);
      if (mode == 2) return Labels(kHeAacStereoBitRates[i]);
      if (mode == 3) return Labels(kHeAacPsBitRates[i]);
    }
  }
  return {};
}

// The dv flag narrows only the NellyMoser rates, where " 5512" is dropped. An unknown format
// number gives an empty list.
std::vector<std::wstring> SampleRates(int format, bool dv) {
  switch (format) {
    case 0: return kMp3Rates;
    case 1: {
      std::vector<std::wstring> r = kNellyRates;
      if (dv) std::erase_if(r, [](const std::wstring& t) { return t == L"16000" || t == L" 5512"; });
      return r;
    }
    case 2: return {kAacSampleRateNames.begin(), kAacSampleRateNames.end()};
    case 3: return {kHeAacSampleRateNames.begin(), kHeAacSampleRateNames.end()};
  }
  return {};
}

// Replaces all items. Callers that want to keep a choice must read the list's text beforehand and
// look it up again afterwards.
void Fill(ListState& list, const std::vector<std::wstring>& items) {
  list.Clear();
  for (const auto& t : items) list.Add(t);
}

// Both arrays are indexed by CropSide, in the order left, top, right, bottom.
const int kCropEdits[4] = {kCropLeftEdit, kCropTopEdit, kCropRightEdit, kCropBottomEdit};
const int kCropSpins[4] = {kCropLeftSpin, kCropTopSpin, kCropRightSpin, kCropBottomSpin};

bool ValidServerUrl(const std::wstring& url) {
  if (url.find_first_of(L"&?%") != std::wstring::npos) return false;
  WideUrl parsed(url.c_str(), url.size());
  const std::wstring scheme = parsed.scheme();
  return (scheme == L"rtmp" || scheme == L"rtmpt") && parsed.host_part().length > 0 && parsed.path_length() > 0;
}

void StripTrailingSlashes(std::wstring& url) {
  while (!url.empty() && url.back() == L'/') url.pop_back();
}

}  // namespace

// Positions 0 and 1 map to 66 and 77, and any other to 78, for which FillVideoBitRates offers no
// rates.
int H264ProfileIdc(int index) { return index == 0 ? 66 : index == 1 ? 77 : 78; }

// A position outside the table yields -1, which FillVideoBitRates tests for by exact comparison.
float H264LevelAt(int index) {
  return index >= 0 && index < static_cast<int>(kH264LevelValues.size()) ? kH264LevelValues[static_cast<size_t>(index)]
                                                                         : -1.0f;
}

SettingsModel::SettingsModel(SettingsHost& host) : host_(host) {
  controls_.list(kVideoBitRateList).editable = true;
  // A profile's preset name is shown even when presets.xml has no such preset.
  controls_.list(kPresetList).editable = true;
  // These lists have fixed contents, and their order carries meaning: AdvancedDialog takes codec
  // position 1 as VP6, channel positions are one below the channel mode, and output view 1 is the
  // metadata.
  Fill(controls_.list(kVideoCodecList), {L"H.264", L"VP6"});
  Fill(controls_.list(kChannelsList), {L"Mono", L"Stereo"});
  Fill(controls_.list(kOutputViewList), {L"Output", L"Metadata"});
  for (int id : {kVideoCheck, kAudioCheck, kStreamCheck, kFileCheck}) controls_.control(id).check = 1;
}

// ---------------------------------------------------------------- initialisation

void SettingsModel::Initialise(std::wistream* presets) {
  // A null stream leaves the preset list empty, and OnSelchangePreset then finds nothing to apply.
  controls_.list(kPresetList).Clear();
  if (presets) {
    // Starting from an empty list keeps a second initialisation from depending on presets read
    // before.
    m_presets = PresetList();
    m_presets.Read(*presets);
    for (const EncodingPreset& p : m_presets) controls_.list(kPresetList).Add(p.m_strName);
    controls_.list(kPresetList).Select(1);
  }
  controls_.list(kOutputViewList).Select(0);
  m_bMetadataShown = false;
  FillVideoDevices();
  FillAudioDevices();
  FillVideoBitRates();
  // 2000 is the same limit OnUpdateResize and KeepAspect enforce on typed sizes. The crop ranges
  // below are starting values that UpdateCropSpinRanges replaces once a frame size is known.
  for (int id : {kResizeWidthSpin, kResizeHeightSpin}) controls_.control(id).high = 2000;
  controls_.control(kCropLeftSpin).high = controls_.control(kCropRightSpin).high = 320;
  controls_.control(kCropTopSpin).high = controls_.control(kCropBottomSpin).high = 240;
  controls_.control(kVolumeSlider).high = 100;
  // UpdateCropSpinRanges does nothing until this is set.
  m_bInitialised = true;
}

void SettingsModel::ExchangeInt(int id, int& member, bool save) {
  if (save)
    member = EditInt(id);
  else
    SetEditInt(id, member);
}

// With save the controls are pulled into the members, otherwise the members are pushed into the
// controls. A pull is checked in full before the first member is written, so a refused one leaves
// no mixture of old and new values.
bool SettingsModel::UpdateData(bool save) {
  // Pushing a text that the list lacks works only for an editable list: it goes into the edit
  // part, with no item selected.
  auto list_text = [&](int id, std::wstring& member) {
    ListState& l = controls_.list(id);
    if (save)
      member = l.Text();
    else if (!l.SelectExact(member) && l.editable) {
      l.selection = -1;
      l.edit = member;
    }
  };
  // The three button states 0, 1 and 2 pass unchanged; any other member value is reset to 0 before
  // it reaches the control.
  auto check = [&](int id, int& member) {
    ControlState& c = controls_.control(id);
    if (save) {
      member = c.check;
    } else {
      if (member < 0 || member > 2) member = 0;
      c.check = member;
    }
  };
  auto text = [&](int id, std::wstring& member) {
    if (save)
      member = controls_.control(id).text;
    else
      controls_.control(id).text = member;
  };
  if (save) {
    // A crop or resize edit without a number refuses the whole pull, as the platform's integer
    // exchange does; the members stay as they were.
    for (int id : {kCropLeftEdit, kCropTopEdit, kCropRightEdit, kCropBottomEdit, kResizeWidthEdit, kResizeHeightEdit}) {
      const std::wstring& t = controls_.control(id).text;
      wchar_t* end = nullptr;
      // wcstoll reports overflow only through errno, which must be cleared beforehand. " 12 "
      // passes, while "12px", an empty text and numbers beyond 32 bits are refused.
      errno = 0;
      const long long v = std::wcstoll(t.c_str(), &end, 10);
      const bool blank_only = t.find_first_not_of(L" \t") == std::wstring::npos;
      while (end && (*end == L' ' || *end == L'\t')) ++end;
      if (blank_only || !end || *end != L'\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    }
  }
  list_text(kPresetList, m_strPreset);
  list_text(kVideoDeviceList, m_strDeviceVideo);
  list_text(kVideoSizeList, m_strVideoSize);
  list_text(kFrameRateList, m_strFrameRate);
  check(kCropCheck, m_bCrop);
  ExchangeInt(kCropLeftEdit, m_iCropLeft, save);
  ExchangeInt(kCropTopEdit, m_iCropTop, save);
  ExchangeInt(kCropRightEdit, m_iCropRight, save);
  ExchangeInt(kCropBottomEdit, m_iCropBottom, save);
  check(kResizeCheck, m_bResize);
  check(kTimecodeCheck, m_bTimecode);
  check(kBurnCheck, m_bTimecodeBurn);
  check(kKeepAspectCheck, m_bKeepAspect);
  ExchangeInt(kResizeWidthEdit, m_iResizeWidth, save);
  ExchangeInt(kResizeHeightEdit, m_iResizeHeight, save);
  check(kAutoAdjustCheck, m_bAutoAdjust);
  check(kDeinterlaceCheck, m_bDeinterlace);
  list_text(kVideoBitRateList, m_strVideoBitRate);
  check(kVideoCheck, m_bVideo);
  list_text(kAudioDeviceList, m_strDeviceAudio);
  list_text(kSampleRateList, m_strSampleRate);
  if (save)
    m_iChannels = controls_.list(kChannelsList).selection;
  else
    controls_.list(kChannelsList).Select(m_iChannels);
  if (save)
    m_iVolume = controls_.control(kVolumeSlider).position;
  else
    controls_.control(kVolumeSlider).position = std::clamp(m_iVolume, 0, 100);
  check(kAudioCheck, m_bAudio);
  list_text(kAudioFormatList, m_strAudioFormat);
  list_text(kAudioBitRateList, m_strAudioBitRate);
  check(kStreamCheck, m_bStreamToServer);
  text(kServerUrlEdit, m_strServerUrl);
  text(kBackupUrlEdit, m_strBackupServerUrl);
  text(kStreamNameEdit, m_strStreamName);
  check(kFileCheck, m_bSaveToFile);
  text(kOutputFileEdit, m_strOutputFile);
  list_text(kVideoCodecList, m_strVideoCodec);
  return true;
}

// ---------------------------------------------------------------- getters

void SettingsModel::GetInputVideoSize(int& width, int& height) const {
  const std::wstring t = controls_.list(kVideoSizeList).Text();
  // Both results are zero when no size is chosen or the text is not a size, so callers have one
  // case to test for.
  if (t.empty() || !ParseSize(t, width, height)) width = height = 0;
}

// Cropping reduces the input size and resizing then replaces the result. An input of 720x480 with
// 8 cropped left and right gives 704x480, unless the resize box is on, in which case the two edits
// alone count.
void SettingsModel::GetOutputVideoSize(int& width, int& height) const {
  GetInputVideoSize(width, height);
  if (controls_.checked(kCropCheck)) {
    int l, t, r, b;
    GetCropValues(l, t, r, b);
    width -= l + r;
    height -= t + b;
  }
  if (controls_.checked(kResizeCheck)) {
    width = EditInt(kResizeWidthEdit);
    height = EditInt(kResizeHeightEdit);
  }
}

void SettingsModel::GetCropValues(int& left, int& top, int& right, int& bottom) const {
  left = EditInt(kCropLeftEdit);
  top = EditInt(kCropTopEdit);
  right = EditInt(kCropRightEdit);
  bottom = EditInt(kCropBottomEdit);
}

// Works on the member, not on the list, so a handler must pull the controls first to see a new
// choice. A text that matches no format counts as Mp3.
int SettingsModel::GetAudioCodecIndex() const {
  for (int i = 0; i < 4; ++i)
    if (equals_ignore_ascii_case(m_strAudioFormat, kFormatsAll[static_cast<size_t>(i)])) return i;
  return 0;
}

// List positions 0, 1 and 2 become modes 1, 2 and 3, the last being parametric stereo. With no
// selection, position -1, the mode is mono.
int SettingsModel::GetAudioChannelMode() const { return m_iChannels >= 0 && m_iChannels <= 2 ? m_iChannels + 1 : 1; }

bool SettingsModel::IsVideoCodecH264() const { return equals_ignore_ascii_case(m_strVideoCodec, L"H.264"); }

// With video on, the codec decides; for sound alone, AAC and HE-AAC take .zkm and the other two
// formats .zkt.
std::wstring SettingsModel::OutputFileExtension() const {
  const bool video = controls_.checked(kVideoCheck);
  const int format = GetAudioCodecIndex();
  const bool zkm = video ? IsVideoCodecH264() : (format == 2 || format == 3);
  return zkm ? L".zkm" : L".zkt";
}

// Goes through StoreInto, so the session gets what the controls show at this moment, including
// text not yet pulled into the members. Lists become numbers on the way: the audio format its
// position, the channels their position plus one, and the codec 1 for H.264 and 0 otherwise.
void SettingsModel::IntoSessionProfile(EncodingProfile& p) const {
  WindowedProfile page;
  StoreInto(page);
  // A field that already holds the value is not assigned again.
  auto set = [](auto& field, const auto& value) {
    if (!(field == value)) field = value;
  };
  int width = 0, height = 0;
  GetInputVideoSize(width, height);
  int format = 0;
  for (int i = 0; i < static_cast<int>(kFormatsAll.size()); ++i)
    if (equals_ignore_ascii_case(page.audio_format, kFormatsAll[static_cast<size_t>(i)])) format = i;
  set(p.m_strName, page.preset_name);
  set(p.m_bEncodeVideo, page.video);
  set(p.m_strDeviceVideo, page.video_device);
  set(p.m_iWidth, int32_t{width});
  set(p.m_iHeight, int32_t{height});
  set(p.m_dFrameRate, text_to_double(page.frame_rate));
  set(p.m_iVideoFormat, int32_t{equals_ignore_ascii_case(page.video_codec, L"H.264") ? 1 : 0});
  // A typed bit rate that is not a whole number (anything but digits and blanks) is -1, which
  // the session's start refuses with its own message.
  const bool whole = std::all_of(page.video_bitrate.begin(), page.video_bitrate.end(),
                                 [](wchar_t c) { return c == L' ' || c == L'\t' || (c >= L'0' && c <= L'9'); });
  set(p.m_iVideoDataRate, int32_t{whole ? ToInt(page.video_bitrate) : -1});
  set(p.m_bDeinterlace, page.deinterlace);
  set(p.m_bCrop, page.crop);
  set(p.m_iCropLeft, page.crop_left);
  set(p.m_iCropTop, page.crop_top);
  set(p.m_iCropRight, page.crop_right);
  set(p.m_iCropBottom, page.crop_bottom);
  set(p.m_bResize, page.resize);
  set(p.m_iResizeWidth, page.resize_width);
  set(p.m_iResizeHeight, page.resize_height);
  set(p.m_bEncodeAudio, page.audio);
  set(p.m_strDeviceAudio, page.audio_device);
  set(p.m_iSampleRate, int32_t{ToInt(page.sample_rate)});
  set(p.m_iChannels, int32_t{page.channels >= 0 && page.channels <= 2 ? page.channels + 1 : 1});
  set(p.m_iInputVolume, page.input_volume);
  set(p.m_iAudioFormat, int32_t{format});
  set(p.m_iAudioDataRate, int32_t{ToInt(page.audio_bitrate)});
  set(p.m_bStreamToServer, page.stream_to_server);
  set(p.m_strServerUrl, page.server_url);
  set(p.m_strBackupUrl, page.backup_url);
  set(p.m_strStreamName, page.stream_name);
  set(p.m_bSaveToFile, page.save_to_file);
  set(p.m_strFilePath, page.output_file);
  set(p.m_bTimecode, page.timecode);
  set(p.m_bBurnTimecode, page.timecode_burn == 1);
  set(p.m_metadata, page.metadata);
}

// ---------------------------------------------------------------- enabling rules

void SettingsModel::EnableControls(bool enable) {
  controls_.Enable(kPresetList, enable);
  controls_.Enable(kVideoCheck, enable);
  // Enabling has two stages: with video on, the device list is usable, while the remaining
  // controls also need a chosen device and a source in the host.
  EnableVideoControls(enable && m_bVideo, enable && m_bVideo && VideoDeviceSelected() && host_.HasVideoSource());
  controls_.Enable(kAudioCheck, enable);
  EnableAudioControls(enable && m_bAudio, enable && m_bAudio && AudioDeviceSelected());
  controls_.Enable(kStreamCheck, enable);
  EnableServerControls(enable && m_bStreamToServer);
  controls_.Enable(kFileCheck, enable);
  EnableFileControls(enable && m_bSaveToFile);
  controls_.Enable(kTimecodeCheck, enable && host_.TimecodeReaderAttached());
  EnableTimecodeControls(enable && controls_.checked(kTimecodeCheck));
  metadata_enabled_ = enable;
}

// The first flag concerns only the device list, so a device can still be picked while everything
// that depends on one is locked.
void SettingsModel::EnableVideoControls(bool list, bool rest) {
  controls_.Enable(kVideoDeviceList, list);
  for (int id : {kVideoCodecList, kVideoSizeList, kFrameRateList, kVideoDeviceSettingsButton, kVideoBitRateList})
    controls_.Enable(id, rest);
  UpdateDeinterlace(rest);
  controls_.Enable(kVideoAdvancedButton, rest);
  controls_.Enable(kCropCheck, rest);
  EnableCropControls(rest && controls_.checked(kCropCheck));
  controls_.Enable(kResizeCheck, rest);
  EnableResizeControls(rest && controls_.checked(kResizeCheck));
  controls_.Enable(kAutoAdjustCheck, rest);
  EnableAutoAdjustSettings(rest);
}

void SettingsModel::EnableAudioControls(bool list, bool rest) {
  controls_.Enable(kAudioDeviceList, list);
  for (int id : {kAudioFormatList, kAudioBitRateList, kSampleRateList, kVolumeSlider, kAudioDeviceSettingsButton})
    controls_.Enable(id, rest);
  // Nellymoser is mono only.
  const bool nelly = equals_ignore_ascii_case(controls_.list(kAudioFormatList).Text(), L"NellyMoser");
  controls_.Enable(kChannelsList, rest && !nelly);
}

void SettingsModel::EnableServerControls(bool enable) {
  // One live connection is enough to lock both URLs. The stream name and the button do not depend
  // on it, so the user can still disconnect.
  const bool connected = host_.PrimaryConnected() || host_.BackupConnected();
  controls_.Enable(kServerUrlEdit, enable && !connected);
  controls_.Enable(kBackupUrlEdit, enable && !connected);
  controls_.Enable(kStreamNameEdit, enable);
  controls_.Enable(kConnectButton, enable);
}

void SettingsModel::EnableFileControls(bool enable) {
  controls_.Enable(kOutputFileEdit, enable);
  controls_.Enable(kBrowseButton, enable);
}

void SettingsModel::EnableCropControls(bool enable) {
  // A request to enable with the box off changes nothing, whereas disabling always goes through.
  if (enable && !controls_.checked(kCropCheck)) return;
  for (int i = 0; i < 4; ++i) {
    controls_.Enable(kCropEdits[i], enable);
    controls_.Enable(kCropSpins[i], enable);
  }
}

void SettingsModel::EnableResizeControls(bool enable) {
  if (enable && !controls_.checked(kResizeCheck)) return;
  for (int id : {kResizeWidthEdit, kResizeHeightEdit, kKeepAspectCheck, kResizeWidthSpin, kResizeHeightSpin})
    controls_.Enable(id, enable);
}

void SettingsModel::EnableTimecodeControls(bool enable) {
  if (enable && !controls_.checked(kTimecodeCheck)) return;
  // Burning needs the host's support for it, and the settings button an attached reader, so either
  // can be on without the other.
  controls_.Enable(kBurnCheck, enable && host_.TimecodeBurnSupported());
  controls_.Enable(kTimecodeSettingsButton, enable && host_.TimecodeReaderAttached());
}

void SettingsModel::EnableAutoAdjustSettings(bool enable) {
  controls_.Enable(kAutoAdjustSettingsButton, enable && controls_.checked(kAutoAdjustCheck));
}

void SettingsModel::UpdateDeinterlace(bool enable) {
  int w = 0, h = 0;
  GetInputVideoSize(w, h);
  // 720x480 qualifies, 640x360 does not. Below the limit the box is also cleared, because the
  // profile is stored from the box and would otherwise ask for deinterlacing.
  const bool fits = w >= 576 && h >= 480;
  if (!fits) controls_.control(kDeinterlaceCheck).check = 0;
  controls_.Enable(kDeinterlaceCheck, enable && fits);
}

// ---------------------------------------------------------------- conventions

void SettingsModel::MarkCustom() {
  // Handlers also run while a preset or profile is being applied; without this test, applying a
  // preset would at once rename it to the custom one.
  if (m_bApplyingSettings) return;
  controls_.list(kPresetList).SelectExact(kCustomPreset);
}

void SettingsModel::Rebuild() {
  // The graph is built from the controller's settings: they are the page's first.
  host_.SettingsChanged(*this);
  ++rebuilds_;
  host_.RebuildCaptureGraph();
}

// Compares squared distances in 64 bits, so large differences do not overflow. Going from 128 to
// the list 80, 64, 56, 48, 40 selects 80. On a tie the earlier item wins, and an empty list is
// left alone.
void SettingsModel::SelectNearestValue(int id, const std::wstring& text) {
  ListState& list = controls_.list(id);
  const int64_t target = ToInt(text);
  int best = -1;
  int64_t best_distance = 0;
  for (int i = 0; i < list.Count(); ++i) {
    const int64_t d = ToInt(list.items[static_cast<size_t>(i)]) - target;
    if (best < 0 || d * d < best_distance) {
      best = i;
      best_distance = d * d;
    }
  }
  if (best >= 0) list.Select(best);
}

// The same search with fractions: "23.976" lands on "24.00". The starting distance is merely
// larger than any that real frame rates produce.
void SettingsModel::SelectNearestFrameRate(int id, const std::wstring& text) {
  ListState& list = controls_.list(id);
  const double target = text_to_double(text);
  int best = -1;
  double best_distance = 2147483647.0;
  for (int i = 0; i < list.Count(); ++i) {
    const double d = text_to_double(list.items[static_cast<size_t>(i)]) - target;
    if (d * d < best_distance) {
      best = i;
      best_distance = d * d;
    }
  }
  if (best >= 0) list.Select(best);
}

// Adds the squared differences of both sides. For 700x500, the item 720x480 scores 800 and 640x480
// scores 4000, so the first is taken. Text without a size counts as 0x0 and leads to the smallest
// item.
void SettingsModel::SelectNearestSize(const std::wstring& text) {
  ListState& list = controls_.list(kVideoSizeList);
  int tw = 0, th = 0;
  ParseSize(text, tw, th);
  int best = -1;
  int64_t best_distance = 0;
  for (int i = 0; i < list.Count(); ++i) {
    int w = 0, h = 0;
    ParseSize(list.items[static_cast<size_t>(i)], w, h);
    const int64_t dw = w - tw, dh = h - th, d = dw * dw + dh * dh;
    if (best < 0 || d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  if (best >= 0) list.Select(best);
  m_strVideoSize = list.Text();
}

// ---------------------------------------------------------------- video

void SettingsModel::FillVideoDevices() {
  ListState& list = controls_.list(kVideoDeviceList);
  // The shown device is remembered across the refill and chosen again if it is still there;
  // otherwise the first device takes its place.
  const std::wstring remembered = list.Text();
  list.Clear();
  for (const std::wstring& name : host_.VideoDeviceNames())
    if (!name.empty()) list.Add(name);
  if (list.Count() == 0) return;
  if (!list.SelectExact(remembered)) list.Select(0);
}

void SettingsModel::OnDropdownVideoDevice() {
  FillVideoDevices();
  // Picking the only item of a list need not produce a selection change, so the handler is run by
  // hand.
  if (controls_.list(kVideoDeviceList).Count() == 1) OnSelchangeVideoDevice();
}

void SettingsModel::OnSelchangeVideoDevice() {
  // The device list stays usable even with nothing selected, while the rest follows the selection.
  EnableVideoControls(true, VideoDeviceSelected());
  ListState& audio = controls_.list(kAudioDeviceList);
  if (!VideoDeviceSelected()) {
    if (!audio.SelectExact(m_strDeviceAudio)) audio.Select(0);
    m_strDeviceAudio = audio.Text();
    return;
  }
  m_strDeviceVideo = controls_.list(kVideoDeviceList).Text();
  host_.WriteLogLine(L"Selected video input device: " + m_strDeviceVideo);
  // A DV or tape source leaves the audio list as it is. For another device the list is refilled,
  // and the audio device shown before is looked up again.
  if (host_.IsDvSource(m_strDeviceVideo) || m_strDeviceVideo == kAvcTapeDevice) {
    host_.SetDvVideoDevice(true);
  } else {
    host_.SetDvVideoDevice(false);
    m_strDeviceAudio = audio.Text();
    FillAudioDevices();
    if (!audio.SelectExact(m_strDeviceAudio)) audio.Select(0);
  }
  // The order matters from here on: the crop check and the spin ranges read the frame size from
  // the list that is refilled first. When probing fails, the size list keeps its items.
  if (ProbeVideoSizes() == 0) FillVideoSizes();
  FillFrameRates();
  if (controls_.checked(kCropCheck)) ValidateCrop();
  UpdateCropSpinRanges();
  if (!m_bApplyingSettings) Rebuild();
}

// Fills m_probedSizes and returns 0 on success. A DV source is not asked for sizes: its signal
// standard picks a table, and an unknown standard still returns 0 but leaves the sizes empty.
HRESULT SettingsModel::ProbeVideoSizes() {
  m_probedSizes.clear();
  m_strDeviceVideo = controls_.list(kVideoDeviceList).Text();
  if (host_.IsDvSource(m_strDeviceVideo)) {
    int32_t standard = -1;
    if (SUCCEEDED(host_.DvSignalStandard(standard))) {
      if (standard == 0) m_probedSizes = kDv525Sizes;
      if (standard == 1) m_probedSizes = kDv625Sizes;
    }
    return 0;
  }
  if (m_strDeviceVideo == kAvcTapeDevice) {
    m_probedSizes = kTapeSizes;
    return 0;
  }
  std::vector<std::pair<int, int>> sizes;
  const HRESULT hr = host_.ProbeFrameSizes(m_strDeviceVideo, sizes);
  if (hr != 0) return hr;
  // Devices may report a size more than once; the first occurrence keeps its place and repeats are
  // skipped.
  for (const auto& s : sizes)
    if (std::find(m_probedSizes.begin(), m_probedSizes.end(), s) == m_probedSizes.end()) m_probedSizes.push_back(s);
  return 0;
}

// Only appends, so FillVideoSizes can clear once and call it again after raising the level. The
// level is read from options_ on each call.
void SettingsModel::FillSizesForH264Level() {
  ListState& list = controls_.list(kVideoSizeList);
  const float level = H264LevelAt(options_.h264_level);
  for (const auto& [w, h] : m_probedSizes)
    if (host_.CheckH264FrameSize(level, w, h) == S_OK) list.Add(SizeText(w, h));
}

HRESULT SettingsModel::FillVideoSizes() {
  ListState& list = controls_.list(kVideoSizeList);
  // The shown text counts first; the member helps when the list has none, as on the first fill.
  const std::wstring remembered = list.Text().empty() ? m_strVideoSize : list.Text();
  list.Clear();
  if (m_probedSizes.empty()) return E_FAIL;
  if (IsVideoCodecH264()) {
    FillSizesForH264Level();
    if (list.Count() == 0) {
      // By the messages' own wording, position 9 is level 3.1 and position 15 is level 5.1. The
      // higher one is tried only if the first still admits no size, and the message names the last
      // level tried.
      options_.h264_level = 9;
      FillSizesForH264Level();
      const wchar_t* text =
          L"For the given level, there is no size that is supported \nby the device hence taking the level as 3.1";
      if (list.Count() == 0) {
        options_.h264_level = 15;
        FillSizesForH264Level();
        text = L"For the given level, there is no size that is supported \nby the device hence taking the level as 5.1";
      }
      host_.ReportMessage(L"Invalid Video Settings", text, kIconInformation);
      OptionsChanged();
    }
  } else {
    for (const auto& [w, h] : m_probedSizes) list.Add(SizeText(w, h));
  }
  // A size that is no longer offered is replaced by the nearest one, so the selection survives a
  // change of device or level as closely as possible.
  if (!list.SelectExact(remembered)) SelectNearestSize(remembered);
  m_strVideoSize = list.Text();
  return S_OK;
}

void SettingsModel::OnSelchangeVideoSize() {
  const ListState& list = controls_.list(kVideoSizeList);
  if (list.selection < 0) return;
  const std::wstring before = m_strVideoSize;
  m_strVideoSize = list.Text();
  // Choosing the same size again costs no rebuild. While settings are applied the rest runs
  // regardless, because the controls that depend on the size may not match it yet.
  if (!m_bApplyingSettings && m_strVideoSize == before) return;
  UpdateDeinterlace(true);
  if (controls_.checked(kCropCheck)) ValidateCrop();
  UpdateCropSpinRanges();
  host_.WriteLogLine(L"Video size changed.");
  // Recomputes the kept aspect for the new input size.
  OnUpdateResizeWidth();
  if (!m_bApplyingSettings) {
    Rebuild();
    MarkCustom();
  }
}

void SettingsModel::FillFrameRates() {
  ListState& list = controls_.list(kFrameRateList);
  list.Clear();
  const std::wstring device = controls_.list(kVideoDeviceList).Text();
  // The signal fixes the rate of a DV or tape source, so one item is offered: 29.97 for standard 0
  // and 25.00 for standard 1. Other devices get the whole table.
  if (host_.IsDvSource(device) || device == kAvcTapeDevice) {
    int32_t standard = -1;
    if (SUCCEEDED(host_.DvSignalStandard(standard))) {
      if (standard == 0) list.Add(L"29.97");
      if (standard == 1) list.Add(L"25.00");
    }
    list.Select(0);
    m_strFrameRate = list.Text();
    return;
  }
  Fill(list, kFrameRates);
  SyncFrameRate();
  m_strFrameRate = list.Text();
}

void SettingsModel::SyncFrameRate() {
  ListState& list = controls_.list(kFrameRateList);
  // Rates below one frame per second are raised to "1.00", which is added if the list lacks it. A
  // rate of 0.5 thus becomes 1.00, and others go to the nearest item.
  if (text_to_double(m_strFrameRate) < 1.0) {
    m_strFrameRate = L"1.00";
    if (!list.SelectExact(m_strFrameRate)) list.Select(list.Add(m_strFrameRate));
    return;
  }
  SelectNearestFrameRate(kFrameRateList, m_strFrameRate);
}

void SettingsModel::OnSelchangeFrameRate() {
  const std::wstring before = m_strFrameRate;
  m_strFrameRate = controls_.list(kFrameRateList).Text();
  if (m_strFrameRate != before && !m_bApplyingSettings) {
    Rebuild();
    MarkCustom();
  }
}

void SettingsModel::OnSelchangeVideoCodec() {
  const std::wstring before = m_strVideoCodec;
  // The refills below ask IsVideoCodecH264, which reads the member, so the new codec has to be
  // pulled first.
  UpdateData(true);
  FillAudioFormats();
  FillVideoBitRates();
  // The audio refill above counted the old codec's bit rate; the total shows the new list's.
  UpdateTotalBitRate();
  if (!host_.IsDvSource(controls_.list(kVideoDeviceList).Text())) FillVideoSizes();
  if (m_strVideoCodec != before && !m_bApplyingSettings) MarkCustom();
}

void SettingsModel::FillVideoBitRates() {
  ListState& list = controls_.list(kVideoBitRateList);
  const std::wstring typed = list.Text();
  const int remembered = ToInt(typed);
  list.Clear();
  if (!IsVideoCodecH264()) {
    Fill(list, kVp6BitRates);
    list.editable = true;
    // A remembered rate far beyond the table falls back to the middle item: position 13 / 2 = 6,
    // which is "950". Smaller ones are kept as typed even when the list lacks them.
    if (remembered > 19999)
      list.Select(list.Count() / 2);
    else if (!list.SelectExact(typed))
      list.edit = typed;
    return;
  }
  const int profile = H264ProfileIdc(options_.h264_profile);
  const float level = H264LevelAt(options_.h264_level);
  // With profile number 78 or no valid level there is no maximum to go by, and the list stays
  // empty.
  if (profile == 78 || level == -1.0f) return;
  for (const H264ProfileBitRates& table : kH264ProfileBitRates) {
    if (table.profile_idc != profile) continue;
    for (const H264LevelBitRate& row : *table.rates) {
      // An exact comparison of floats, which works only as long as both tables hold identical
      // level values.
      if (row.level != level) continue;
      // Offers the common rates below the level's maximum and then the maximum itself as the last
      // item. A remembered rate above it moves to the middle of the new list.
      for (size_t i = 0; i < kVideoDataRateValues.size(); ++i)
        if (kVideoDataRateValues[i] < row.max_kbps) list.Add(kVideoDataRates[i]);
      list.Add(row.label);
      if (remembered > row.max_kbps)
        list.Select(list.Count() / 2);
      else if (!list.SelectExact(typed))
        list.edit = typed;
      return;
    }
  }
}

void SettingsModel::OnSelchangeVideoBitRate() {
  const std::wstring before = m_strVideoBitRate;
  UpdateData(true);
  const ListState& list = controls_.list(kVideoBitRateList);
  if (list.selection >= 0) m_strVideoBitRate = list.Text();
  // While settings are applied the total is refreshed even without a change; MarkCustom ignores
  // the call by itself then.
  if (m_strVideoBitRate != before || m_bApplyingSettings) {
    UpdateData(false);
    MarkCustom();
    UpdateTotalBitRate();
  }
}

// The total reads the list's own text, so it follows the typing. The member is left for the next
// pull.
void SettingsModel::OnEditchangeVideoBitRate() {
  MarkCustom();
  UpdateTotalBitRate();
}

void SettingsModel::ApplyH264Options(int profile, int level) {
  // Confirming the dialog without a change must not rebuild the graph or mark the preset as
  // custom.
  if (profile == options_.h264_profile && level == options_.h264_level) return;
  options_.h264_profile = profile;
  options_.h264_level = level;
  OptionsChanged();
  FillVideoBitRates();
  // A level's lower maximum can move the bit rate to another item.
  UpdateTotalBitRate();
  // The sizes come after the options, because the level filters them. This step may itself raise
  // the level if no size fits.
  FillVideoSizes();
  Rebuild();
  MarkCustom();
}

void SettingsModel::OnClickedVideo() {
  const bool on = controls_.checked(kVideoCheck);
  m_bVideo = on ? 1 : 0;
  saved_video_.reset();  // the user's own choice from now on
  host_.VideoSwitched(on);
  EnableVideoControls(on, on && VideoDeviceSelected());
  // The sound lists depend on this switch: without video all four audio formats are offered, with
  // it only those the codec goes with.
  FillAudioDevices();
  FillAudioFormats();
  UpdateTotalBitRate();
  Rebuild();
}

// ---------------------------------------------------------------- crop, resize, deinterlace

int& SettingsModel::CropMember(CropSide side) {
  switch (side) {
    case kLeft: return m_iCropLeft;
    case kTop: return m_iCropTop;
    case kRight: return m_iCropRight;
    case kBottom: break;
  }
  return m_iCropBottom;
}

// At least 80 by 60 pixels must remain. A frame 720 wide with 20 cropped on the right allows 620
// on the left. The result is negative for an unknown or very small frame, so callers have to allow
// for that.
int SettingsModel::CropBound(CropSide side, int width, int height) const {
  switch (side) {
    case kLeft: return width - m_iCropRight - 80;
    case kTop: return height - m_iCropBottom - 60;
    case kRight: return width - m_iCropLeft - 80;
    case kBottom: break;
  }
  return height - m_iCropTop - 60;
}

void SettingsModel::SetEditInt(int id, int value) { controls_.control(id).text = std::to_wstring(value); }

int SettingsModel::EditInt(int id) const { return ToInt(controls_.control(id).text); }

void SettingsModel::OnChangeCrop(CropSide side) {
  // During a drag in the preview the margins come from there, and the edits must not answer with
  // values of their own.
  if (host_.IsPreviewCropDragging()) return;
  int w = 0, h = 0;
  GetInputVideoSize(w, h);
  int& member = CropMember(side);
  // The member is set before the bound is taken. A negative bound means there is no usable frame
  // size, and the typed value then stands.
  member = EditInt(kCropEdits[side]);
  const int bound = CropBound(side, w, h);
  if (bound >= 0 && member > bound) {
    member = bound;
    SetEditInt(kCropEdits[side], member);
  }
  if (host_.HasFilterGraph()) {
    OnUpdateResizeWidth();
    host_.RefreshPreviewLayout();
  }
  // Raising one margin lowers the limit of the opposite one, so all four ranges are renewed.
  UpdateCropSpinRanges();
}

void SettingsModel::UpdateCropSpinRanges() {
  if (!m_bInitialised) return;
  int w = 0, h = 0;
  GetInputVideoSize(w, h);
  for (CropSide side : {kLeft, kTop, kRight, kBottom}) {
    ControlState& spin = controls_.control(kCropSpins[side]);
    spin.low = 0;
    spin.high = CropBound(side, w, h);
  }
}

void SettingsModel::ValidateCrop() {
  int w = 0, h = 0;
  GetInputVideoSize(w, h);
  // The margins of an axis are dropped as a pair. In a frame 320 wide, 120 on each side just fits,
  // since 120 + 120 + 80 = 320, while 130 on each side resets both to 0.
  if (w < m_iCropLeft + m_iCropRight + 80) {
    m_iCropLeft = m_iCropRight = 0;
    SetEditInt(kCropLeftEdit, 0);
    SetEditInt(kCropRightEdit, 0);
  }
  if (h < m_iCropTop + m_iCropBottom + 60) {
    m_iCropTop = m_iCropBottom = 0;
    SetEditInt(kCropTopEdit, 0);
    SetEditInt(kCropBottomEdit, 0);
  }
}

void SettingsModel::OnDeltaposCrop(CropSide side, int delta) {
  ControlState& spin = controls_.control(kCropSpins[side]);
  // Steps of two keep an even margin even. The upper limit is raised to at least the lower one
  // because clamp requires that order and CropBound can be negative.
  const int value = std::clamp(EditInt(kCropEdits[side]) + 2 * delta, spin.low, std::max(spin.low, spin.high));
  SetEditInt(kCropEdits[side], value);
  OnChangeCrop(side);
}

void SettingsModel::OnKillfocusCrop(CropSide side) {
  const int v = EditInt(kCropEdits[side]);
  // An odd margin goes up to the next even one, and OnChangeCrop then checks it against the bound
  // again.
  if (v % 2 != 0) {
    SetEditInt(kCropEdits[side], v + 1);
    OnChangeCrop(side);
  }
  // The bound of an odd frame size may be odd: the filter only ever gets even margins.
  int m[4];
  GetCropValues(m[kLeft], m[kTop], m[kRight], m[kBottom]);
  for (int& x : m) x = std::max(0, x & ~1);
  host_.ApplyLiveCrop(m[kLeft], m[kTop], m[kRight], m[kBottom]);
}

void SettingsModel::OnClickedCrop() {
  const bool on = controls_.checked(kCropCheck);
  m_bCrop = on ? 1 : 0;
  // Margins left over from a larger frame are reset before the edits are enabled and the aspect is
  // recomputed.
  if (on) ValidateCrop();
  EnableCropControls(on);
  OnUpdateResizeWidth();
  host_.EnablePreviewCropEditing(on);
  UpdateCropSpinRanges();
}

void SettingsModel::SetCropRectangle(int left, int top, int right, int bottom) {
  int w = 0, h = 0;
  GetInputVideoSize(w, h);
  // Even margins (rounded up, as leaving a typed edit does), then kept inside the frame so that
  // at least 80 x 60 pixels remain; a bound lowered to even stays within the frame.
  auto even = [](int v) { return std::max(0, v + (v & 1)); };
  int m[4] = {even(left), even(top), even(right), even(bottom)};
  // Takes the excess from b, the right or bottom margin, and what b cannot give from a. In a frame
  // 720 wide the room is 640: left 400 with right 300 is 60 too many and ends as 400 and 240,
  // while left 700 with right 0 ends as 640 and 0.
  auto fit = [](int& a, int& b, int room) {
    if (room < 0) return;
    room &= ~1;
    if (a + b > room) {
      const int over = a + b - room;
      // The side that moved past the bound gives way first.
      const int from_b = std::min(b, over);
      b -= from_b;
      a -= over - from_b;
    }
  };
  if (w > 0 && h > 0) {
    fit(m[kLeft], m[kRight], w - 80);
    fit(m[kTop], m[kBottom], h - 60);
  }
  m_iCropLeft = m[kLeft];
  m_iCropTop = m[kTop];
  m_iCropRight = m[kRight];
  m_iCropBottom = m[kBottom];
  for (CropSide side : {kLeft, kTop, kRight, kBottom}) SetEditInt(kCropEdits[side], m[side]);
  UpdateCropSpinRanges();
  // The new margins go straight to the running filter, so dragging does not need a rebuild of the
  // graph.
  host_.ApplyLiveCrop(m[kLeft], m[kTop], m[kRight], m[kBottom]);
}

void SettingsModel::OnClickedResize() {
  const bool on = controls_.checked(kResizeCheck);
  m_bResize = on ? 1 : 0;
  // Switching on starts from the input size less the margins, so the picture is not scaled until
  // the user enters another size.
  if (on) {
    m_strVideoSize = controls_.list(kVideoSizeList).Text();
    int w = 0, h = 0;
    GetInputVideoSize(w, h);
    if (controls_.checked(kCropCheck)) {
      w -= m_iCropLeft + m_iCropRight;
      h -= m_iCropTop + m_iCropBottom;
    }
    m_iResizeWidth = w;
    m_iResizeHeight = h;
    SetEditInt(kResizeWidthEdit, w);
    SetEditInt(kResizeHeightEdit, h);
    controls_.control(kResizeWidthSpin).position = w;
    controls_.control(kResizeHeightSpin).position = h;
  }
  EnableResizeControls(on);
  host_.RefreshPreviewLayout();
}

namespace {
// The other side of a kept aspect, rounded to an even number of pixels.
int EvenAspect(double exact) {
  // Rounds to the nearest whole number and then steps over the exact value if that one is odd:
  // 405.4 gives 405, which is below it, so 406; 404.6 gives 405, which is above it, so 404.
  int c = static_cast<int>(std::lround(exact));
  return c < exact ? c + (c % 2) : c - (c % 2);
}
}  // namespace

void SettingsModel::KeepAspect(bool from_width) {
  int iw = 0, ih = 0;
  GetInputVideoSize(iw, ih);
  if (controls_.checked(kCropCheck)) {
    // Margins wider than the frame are ignored here, since subtracting them would leave a negative
    // size.
    if (iw >= m_iCropLeft + m_iCropRight) iw -= m_iCropLeft + m_iCropRight;
    if (ih >= m_iCropTop + m_iCropBottom) ih -= m_iCropTop + m_iCropBottom;
  }
  if (iw <= 0 || ih <= 0) return;
  // The typed side runs along `along` pixels of the input, the other side across `across`.
  const int typed = from_width ? kResizeWidthEdit : kResizeHeightEdit;
  const int other = from_width ? kResizeHeightEdit : kResizeWidthEdit;
  const int along = from_width ? iw : ih, across = from_width ? ih : iw;
  int v = EditInt(typed);
  // The largest value that keeps the other side within 2000.
  const int most = static_cast<int>(int64_t{along} * 2000 / across);
  if (v > most) {
    v = most;
    SetEditInt(typed, v);
  }
  const double exact = double(across) * v / along;
  // A typed width of 640 from 1280x720 sets the height to 360. A partner already within one pixel
  // is left alone, so rounding does not make the two edits correct each other repeatedly.
  if (std::abs(EditInt(other) - exact) > 1.0) SetEditInt(other, EvenAspect(exact));
}

void SettingsModel::OnUpdateResize(bool width) {
  if (!host_.HasFilterGraph()) return;
  const int id = width ? kResizeWidthEdit : kResizeHeightEdit;
  if (EditInt(id) > 2000) SetEditInt(id, 2000);
  // Writing the other edit can bring control back here as that edit's own update; the busy flag
  // ends such a round trip after the first step.
  if (!controls_.checked(kKeepAspectCheck) || m_bAspectBusy) return;
  m_bAspectBusy = true;
  KeepAspect(width);
  m_bAspectBusy = false;
}

void SettingsModel::OnDeltaposResize(bool width, int delta) {
  const int id = width ? kResizeWidthEdit : kResizeHeightEdit;
  SetEditInt(id, std::clamp(EditInt(id) + 2 * delta, 0, 2000));
  OnUpdateResize(width);
  host_.RefreshPreviewLayout();
}

void SettingsModel::OnKillfocusResize(bool width) {
  const int id = width ? kResizeWidthEdit : kResizeHeightEdit;
  const int v = EditInt(id);
  // Rounds up, and since the limit of 2000 is even, this does not lead past it.
  if (v % 2 != 0) SetEditInt(id, v + 1);
}

// ---------------------------------------------------------------- audio

void SettingsModel::FillAudioDevices() {
  ListState& list = controls_.list(kAudioDeviceList);
  const std::wstring remembered = list.Text();
  list.Clear();
  for (const std::wstring& name : host_.AudioDeviceNames())
    if (!name.empty()) list.Add(name);
  // DV and tape sources can deliver sound too, so they follow the plain audio devices in the list
  // under their video names.
  for (const std::wstring& name : host_.VideoDeviceNames())
    if (!name.empty() && (host_.IsDvSource(name) || name == kAvcTapeDevice)) list.Add(name);
  if (list.Count() == 0) return;
  if (!list.SelectExact(remembered)) list.Select(0);
}

void SettingsModel::OnDropdownAudioDevice() {
  FillAudioDevices();
  if (controls_.list(kAudioDeviceList).Count() == 1) OnSelchangeAudioDevice();
}

void SettingsModel::OnSelchangeAudioDevice() {
  // Like video, the device list stays open while the other audio controls wait for a selection.
  EnableAudioControls(true, AudioDeviceSelected());
  if (!AudioDeviceSelected()) return;
  m_strDeviceAudio = controls_.list(kAudioDeviceList).Text();
  host_.WriteLogLine(L"Selected audio input device: " + m_strDeviceAudio);
  // DV sound does not offer these two rates. Their texts must match the items exactly, blanks
  // included, and a rate the list lacks is skipped.
  if (host_.IsDvSource(m_strDeviceAudio)) {
    ListState& rates = controls_.list(kSampleRateList);
    const bool had_selection = rates.selection >= 0;
    for (const wchar_t* gone : {L"16000", L" 5512"})
      if (const int i = rates.FindExact(gone); i >= 0) rates.Delete(i);
    // A DV camera's list keeps a choice: the rate taken away is replaced by the first one left.
    if (had_selection && rates.selection < 0 && rates.Count() > 0) {
      rates.Select(0);
      OnSelchangeAudioSampleRate();
    }
  }
  if (!m_bApplyingSettings) Rebuild();
}

void SettingsModel::FillAudioFormats() {
  ListState& list = controls_.list(kAudioFormatList);
  const std::wstring remembered = list.Text().empty() ? m_strAudioFormat : list.Text();
  const bool video = controls_.checked(kVideoCheck);
  // H.264 leaves out NellyMoser and VP6 leaves out both AAC forms; without video there is no
  // restriction.
  Fill(list, !video ? kFormatsAll : IsVideoCodecH264() ? kFormatsH264 : kFormatsVp6);
  if (list.SelectExact(remembered)) {
    // The member takes the list's own spelling ("MP3" from a console profile reads as "Mp3").
    m_strAudioFormat = list.Text();
    return;
  }
  // The old format is not offered with this codec, so the first one is chosen and its channels and
  // rates are rebuilt through the handler.
  list.Select(0);
  OnSelchangeAudioFormat();
}

void SettingsModel::OnSelchangeAudioFormat() {
  if (controls_.list(kAudioDeviceList).Count() == 0) return;
  const std::wstring before = m_strAudioFormat;
  // GetAudioCodecIndex reads the member, so the new format must be pulled before it is asked.
  UpdateData(true);
  const int format = GetAudioCodecIndex();
  ListState& channels = controls_.list(kChannelsList);
  // Parametric stereo exists only with HE-AAC. It is appended after Mono and Stereo, which gives
  // it position 2, and it is taken out again for any other format.
  if (format == 3) {
    if (channels.FindExact(kParametricStereo) < 0) channels.Add(kParametricStereo);
  } else if (const int ps = channels.FindExact(kParametricStereo); ps >= 0) {
    const bool was_selected = channels.selection == ps;
    channels.Delete(ps);
    // Deleting the selected item would leave the channels without a choice, so Mono steps in.
    if (was_selected) {
      if (!channels.SelectExact(L"Mono")) channels.Select(0);
      OnSelchangeAudioChannels();
    }
  }
  ListState& rates = controls_.list(kSampleRateList);
  const std::wstring remembered = rates.Text().empty() ? m_strSampleRate : rates.Text();
  // The rates belong to the format, so they are refilled before the channel handler, which goes on
  // to fill the bit rates from format, rate and channels together.
  Fill(rates, SampleRates(format, host_.IsDvSource(controls_.list(kAudioDeviceList).Text())));
  if (format == 1) {
    // NellyMoser is mono only, so the choice is fixed and its list locked; for other formats the
    // list follows the audio switch.
    channels.Select(0);
    controls_.Enable(kChannelsList, false);
  } else {
    controls_.Enable(kChannelsList, controls_.checked(kAudioCheck));
  }
  if (!rates.SelectExact(remembered)) {
    SelectNearestValue(kSampleRateList, remembered);
    m_strSampleRate = rates.Text();
  }
  OnSelchangeAudioChannels();
  if (!m_bApplyingSettings && m_strAudioFormat != before) MarkCustom();
}

void SettingsModel::OnSelchangeAudioChannels() {
  const int before = m_iChannels;
  // This call pulls the controls, which updates m_iChannels; only afterwards can it be compared
  // with the old value.
  OnSelchangeAudioSampleRate();
  if (!m_bApplyingSettings) {
    Rebuild();
    if (m_iChannels != before) MarkCustom();
  }
}

void SettingsModel::OnSelchangeAudioSampleRate() {
  const std::wstring before = m_strSampleRate;
  UpdateData(true);
  const int format = GetAudioCodecIndex();
  const int rate = ToInt(controls_.list(kSampleRateList).Text());
  const int mode = GetAudioChannelMode();
  ListState& bitrates = controls_.list(kAudioBitRateList);
  const std::wstring remembered = bitrates.Text().empty() ? m_strAudioBitRate : bitrates.Text();
  // Format, rate and channel mode all decide what is offered, so each of the handlers above ends
  // up here. The old bit rate is kept if possible, otherwise the nearest one is taken.
  Fill(bitrates, AudioBitRates(mode, format, rate));
  if (!bitrates.SelectExact(remembered)) {
    SelectNearestValue(kAudioBitRateList, remembered);
    m_strAudioBitRate = bitrates.Text();
  }
  OnSelchangeAudioBitRate();
  if (!m_bApplyingSettings) {
    m_strSampleRate = controls_.list(kSampleRateList).Text();
    if (m_strSampleRate != before) MarkCustom();
  }
}

void SettingsModel::OnSelchangeAudioBitRate() {
  const ListState& list = controls_.list(kAudioBitRateList);
  if (list.selection < 0) return;
  const std::wstring before = m_strAudioBitRate;
  m_strAudioBitRate = list.Text();
  UpdateTotalBitRate();
  if (!m_bApplyingSettings && m_strAudioBitRate != before) MarkCustom();
}

// A stream that is switched off counts as zero: video at 500 and audio at 96 show "596 kbps", and
// without video "96 kbps". The list texts are read, not the members, so typed rates count.
void SettingsModel::UpdateTotalBitRate() {
  const int audio = controls_.checked(kAudioCheck) ? ToInt(controls_.list(kAudioBitRateList).Text()) : 0;
  const int video = controls_.checked(kVideoCheck) ? ToInt(controls_.list(kVideoBitRateList).Text()) : 0;
  controls_.control(kTotalBitRateText).text = std::to_wstring(audio + video) + L" kbps";
}

void SettingsModel::OnVolume(int position) {
  m_iVolume = std::clamp(position, 0, 100);
  controls_.control(kVolumeSlider).position = m_iVolume;
  host_.SetAudioInputLevel(m_iVolume);
}

// Replaces the whole size list by the one size handed in. Neither the member nor the capture graph
// is touched here.
void SettingsModel::ShowDialogSize(int width, int height) {
  ListState& list = controls_.list(kVideoSizeList);
  list.Clear();
  list.Add(SizeText(width, height));
  list.Select(0);
}

void SettingsModel::VideoDevicePagesClosed() {
  // The driver's own pages may have changed what the device offers, so its sizes are probed again,
  // except for DV, where the signal decides. The graph is rebuilt in either case.
  if (!host_.IsDvSource(controls_.list(kVideoDeviceList).Text()) && ProbeVideoSizes() == 0) FillVideoSizes();
  Rebuild();
}

void SettingsModel::AudioDevicePagesClosed() {
  if (host_.IsDvSource(controls_.list(kAudioDeviceList).Text())) return;
  int level = m_iVolume;
  // The level is read back because the device's pages can change it; if the host has none to give,
  // the slider stays as it is.
  if (!host_.GetAudioInputLevel(level)) return;
  OnVolume(level);
}

void SettingsModel::OnClickedAudio() {
  const bool on = controls_.checked(kAudioCheck);
  m_bAudio = on ? 1 : 0;
  // The user's own choice replaces the value saved when the device was missing, so ProfileToSave
  // writes what the box now shows.
  saved_audio_.reset();
  host_.AudioSwitched(on);
  EnableAudioControls(on, on && AudioDeviceSelected());
  UpdateTotalBitRate();
  Rebuild();
}

void SettingsModel::RemoveSampleRates(const std::vector<int>& rates) {
  ListState& list = controls_.list(kSampleRateList);
  const std::wstring before = list.Text();
  // The inner loop runs from the end, so a deletion does not shift items still to be looked at. If
  // the selected rate goes, the nearest remaining one is chosen and the bit rates follow.
  for (int rate : rates)
    for (int i = list.Count() - 1; i >= 0; --i)
      if (ToInt(list.items[static_cast<size_t>(i)]) == rate) list.Delete(i);
  if (list.selection < 0 && list.Count() > 0) {
    SelectNearestValue(kSampleRateList, before);
    OnSelchangeAudioSampleRate();
  }
}

// ---------------------------------------------------------------- output and connection

void SettingsModel::OnSelchangeOutputView() {
  const int view = controls_.list(kOutputViewList).selection;
  const bool show_metadata = view == 1;
  // No selection or the view already shown means nothing to switch.
  if (view < 0 || show_metadata == m_bMetadataShown) return;
  for (int id : {kStreamCheck, kFileCheck, kServerUrlEdit, kBackupUrlEdit, kStreamNameEdit, kOutputFileEdit,
                 kConnectButton, kBrowseButton, kServerUrlLabel, kBackupUrlLabel, kStreamNameLabel})
    controls_.control(id).visible = !show_metadata;
  m_bMetadataShown = show_metadata;
}

void SettingsModel::OnClickedStreamToServer() {
  m_bStreamToServer = controls_.control(kStreamCheck).check;
  EnableServerControls(controls_.checked(kStreamCheck));
  // Starting makes sense with at least one destination, so either of the two boxes keeps the
  // button enabled.
  host_.EnableStartButton(controls_.checked(kStreamCheck) || controls_.checked(kFileCheck));
}

void SettingsModel::OnClickedSaveToFile() {
  m_bSaveToFile = controls_.control(kFileCheck).check;
  EnableFileControls(controls_.checked(kFileCheck));
  host_.EnableStartButton(controls_.checked(kStreamCheck) || controls_.checked(kFileCheck));
}

void SettingsModel::ApplyBrowsedOutputFile(const std::wstring& chosen, const std::wstring& my_videos) {
  std::wstring name = chosen;
  const size_t slash = chosen.find_last_of(L"/\\");
  if (slash != std::wstring::npos) {
    std::wstring folder = chosen.substr(0, slash);
    std::wstring videos = my_videos;
    while (!videos.empty() && (videos.back() == L'/' || videos.back() == L'\\')) videos.pop_back();
    // A file directly in the user's videos folder is kept by name alone; one in a subfolder or
    // elsewhere keeps its full path. The folder's trailing separators are removed first so that
    // the two can be compared.
    if (equals_ignore_ascii_case(folder, videos)) name = chosen.substr(slash + 1);
  }
  const std::wstring ext = OutputFileExtension();
  const size_t dot = name.find_last_of(L'.');
  const size_t last_sep = name.find_last_of(L"/\\");
  // A dot counts only behind the last separator, so "D:\v1.0\clip" has no extension and gets one
  // appended. An extension that does not suit the codecs is replaced: "clip.avi" becomes
  // "clip.zkm" with H.264.
  const bool has_ext = dot != std::wstring::npos && (last_sep == std::wstring::npos || dot > last_sep);
  if (!has_ext)
    name += ext;
  else if (!equals_ignore_ascii_case(name.substr(dot), ext))
    name = name.substr(0, dot) + ext;
  m_strOutputFile = name;
  controls_.control(kOutputFileEdit).text = name;
}

void SettingsModel::ShowOutputFileInUse(const std::wstring& path) {
  // An empty path means there is nothing to show, and an equal text is not written again.
  if (path.empty() || controls_.control(kOutputFileEdit).text == path) return;
  m_strOutputFile = path;
  controls_.control(kOutputFileEdit).text = path;
}

// Pulls only these three edits, since the rest of the page is not needed. The slashes are removed
// in the members, while the edits keep what was typed.
ServerCheck SettingsModel::CheckServerUrls() {
  m_strServerUrl = controls_.control(kServerUrlEdit).text;
  m_strBackupServerUrl = controls_.control(kBackupUrlEdit).text;
  m_strStreamName = controls_.control(kStreamNameEdit).text;
  StripTrailingSlashes(m_strServerUrl);
  StripTrailingSlashes(m_strBackupServerUrl);
  ServerCheck check;
  // The first problem found is the one reported. Equal URLs come before the format tests and name
  // no edit to focus, as neither is wrong by itself. An empty backup URL is allowed.
  if (!m_strBackupServerUrl.empty() && equals_ignore_ascii_case(m_strBackupServerUrl, m_strServerUrl)) {
    check = {false, L"Invalid PLM URL's", L"Primary and backup Palomir URL's are the same.", 0};
  } else if (!ValidServerUrl(m_strServerUrl)) {
    check = {false, L"Invalid Primary PLM URL",
             L"Please enter Primary URL in rtmp[t]://hostname:[portno]/applicationpath format. Special characters in "
             L"URL are not allowed.",
             kServerUrlEdit};
  } else if (!m_strBackupServerUrl.empty() && !ValidServerUrl(m_strBackupServerUrl)) {
    check = {false, L"Invalid Backup PLM URL",
             L"Please enter Backup URL in rtmp[t]://hostname:[portno]/applicationpath format. Special characters in "
             L"URL are not allowed.",
             kBackupUrlEdit};
  }
  if (!check.ok) host_.ReportMessage(check.title, check.text, kIconInformation);
  refused_focus_ = check.focus;
  return check;
}

bool SettingsModel::ConnectWanted() { return !host_.PrimaryConnected() && !host_.BackupConnected(); }

void SettingsModel::UpdateConnectCaption() {
  controls_.control(kConnectButton).text = ConnectWanted() ? L"Connect" : L"Disconnect";
  // Passing the button's present state back in renews the locks on the URL edits without changing
  // whether the section as a whole is enabled.
  EnableServerControls(controls_.IsEnabled(kConnectButton));
}

void SettingsModel::ShowConnectionState(bool session_running) {
  const bool connected = !ConnectWanted();
  controls_.control(kConnectButton).text = connected ? L"Disconnect" : L"Connect";
  controls_.Enable(kStreamCheck, !connected && !session_running);
  // During a session the settings stay locked whatever the connection does.
  const bool edits = !connected && !session_running && controls_.checked(kStreamCheck);
  controls_.Enable(kServerUrlEdit, edits);
  controls_.Enable(kBackupUrlEdit, edits);
}

// ---------------------------------------------------------------- presets, timecode, auto-adjust

void SettingsModel::OnSelchangePreset() {
  const int index = controls_.list(kPresetList).selection;
  // With a null preset stream or a cleared selection there is no entry to apply.
  if (index < 0 || static_cast<size_t>(index) >= m_presets.size()) return;
  const EncodingPreset preset = m_presets[static_cast<size_t>(index)];
  if (preset.m_strName == kCustomPreset) return;
  // From here on the handlers refill lists without rebuilding, so the whole preset costs a single
  // rebuild at the end. A field the preset leaves empty skips its step in most of the blocks
  // below.
  m_bApplyingSettings = true;
  if (!preset.m_strVideoFormat.empty()) {
    ListState& codec = controls_.list(kVideoCodecList);
    if (!codec.SelectExact(preset.m_strVideoFormat)) codec.SelectExact(L"VP6");
    if (codec.Text() == L"H.264") {
      // An unknown profile or level name keeps the current option. Both are set before the codec
      // handler, which fills bit rates and sizes by them.
      if (const int p = FindListText(H264ProfileNames(), preset.m_strProfile); p >= 0) options_.h264_profile = p;
      if (const int l = FindListText(H264LevelNames(), preset.m_strLevel); l >= 0) options_.h264_level = l;
    }
    OnSelchangeVideoCodec();
  }
  if (!preset.m_strSize.empty()) {
    if (!controls_.list(kVideoSizeList).SelectExact(preset.m_strSize)) SelectNearestSize(preset.m_strSize);
    OnSelchangeVideoSize();
  }
  if (!preset.m_strFrameRate.empty()) {
    ListState& rates = controls_.list(kFrameRateList);
    if (!rates.SelectExact(preset.m_strFrameRate)) rates.Select(0);
    m_strFrameRate = rates.Text();
  }
  if (!preset.m_strVideoDataRate.empty()) {
    ListState& rates = controls_.list(kVideoBitRateList);
    if (!rates.SelectExact(preset.m_strVideoDataRate)) rates.Select(1);
    m_strVideoBitRate = rates.Text();
  }
  // The format first: its sample-rate list is the one the preset's rate is looked up in.
  if (!preset.m_strAudioFormat.empty()) {
    ListState& formats = controls_.list(kAudioFormatList);
    if (!formats.SelectExact(preset.m_strAudioFormat)) formats.Select(0);
    OnSelchangeAudioFormat();
  }
  if (!preset.m_strSampleRate.empty()) {
    ListState& rates = controls_.list(kSampleRateList);
    if (!rates.SelectExact(preset.m_strSampleRate)) rates.Select(0);
    OnSelchangeAudioSampleRate();
  }
  // The preset stores a channel count and the list a position, so "2" becomes position 1.
  controls_.list(kChannelsList).Select(preset.m_strChannels == L"2" ? 1 : 0);
  if (!preset.m_strChannels.empty()) OnSelchangeAudioChannels();
  if (!preset.m_strAudioDataRate.empty()) {
    ListState& rates = controls_.list(kAudioBitRateList);
    if (!rates.SelectExact(preset.m_strAudioDataRate)) rates.Select(0);
    OnSelchangeAudioBitRate();
  }
  // Brings the members into line with the lists while the flag still holds back rebuilds.
  UpdateData(true);
  m_bApplyingSettings = false;
  OptionsChanged();
  Rebuild();
}

void SettingsModel::OnClickedTimecode() {
  m_bTimecode = controls_.control(kTimecodeCheck).check;
  EnableTimecodeControls(controls_.checked(kTimecodeCheck));
  Rebuild();
}

void SettingsModel::OnClickedTimecodeBurn() {
  m_bTimecodeBurn = controls_.control(kBurnCheck).check;
  Rebuild();
}

void SettingsModel::ApplyTimecodeOptions(int line, int frame_rate, int row, int column) {
  options_.timecode_line = line;
  options_.timecode_frame_rate = frame_rate;
  options_.timecode_row = row;
  options_.timecode_column = column;
  OptionsChanged();
  Rebuild();
}

// Only announces the options; unlike the H.264 and timecode options, these do not rebuild the
// graph here.
void SettingsModel::ApplyVp6Options(int keyframe, int quality, int noise, int window, int cpu) {
  options_.vp6_keyframe = keyframe;
  options_.vp6_quality = quality;
  options_.vp6_noise_reduction = noise;
  options_.vp6_datarate_window = window;
  options_.vp6_cpu_usage = cpu;
  OptionsChanged();
}

void SettingsModel::ApplyAutoAdjustBuffer(int seconds) {
  // Keeps the buffer within 1 to 5, the range whose positions AutoAdjustDialog relies on: 9
  // becomes 5 and 0 becomes 1.
  options_.auto_adjust_max_buffer = std::clamp(seconds, 1, 5);
  OptionsChanged();
}

ListDialogModel SettingsModel::AdvancedDialog() const {
  ListDialogModel m = AdvancedH264Model();
  // Position 1 is VP6 in the order set by the constructor. The members must be in the model before
  // Open, so that the dialog starts from the current options.
  if (controls_.list(kVideoCodecList).selection == 1) {
    m = AdvancedVp6Model();
    m.set_member(kVp6KeyframeList, options_.vp6_keyframe);
    m.set_member(kVp6QualityList, options_.vp6_quality);
    m.set_member(kVp6NoiseList, options_.vp6_noise_reduction);
    m.set_member(kVp6WindowList, options_.vp6_datarate_window);
    m.set_member(kVp6CpuList, options_.vp6_cpu_usage);
  } else {
    m.set_member(kH264ProfileList, options_.h264_profile);
    m.set_member(kH264LevelList, options_.h264_level);
  }
  m.Open();
  return m;
}

void SettingsModel::EndAdvancedDialog(const ListDialogModel& m) {
  // The model itself tells which dialog it was: only the VP6 form has the keyframe list.
  if (m.Find(kVp6KeyframeList))
    ApplyVp6Options(m.member(kVp6KeyframeList), m.member(kVp6QualityList), m.member(kVp6NoiseList),
                    m.member(kVp6WindowList), m.member(kVp6CpuList));
  else
    ApplyH264Options(m.member(kH264ProfileList), m.member(kH264LevelList));
}

ListDialogModel SettingsModel::TimecodeDialog() {
  ListDialogModel m = TimecodeModel();
  // Line and frame rate are stored as numbers and have to be turned into list positions, while row
  // and column are stored as positions already. EndTimecodeDialog reverses this.
  m.set_member(kTimecodeLineList, PositionOfNumber(m, kTimecodeLineList, options_.timecode_line));
  m.set_member(kTimecodeRateList, PositionOfNumber(m, kTimecodeRateList, options_.timecode_frame_rate));
  m.set_member(kTimecodeRowList, options_.timecode_row);
  m.set_member(kTimecodeColumnList, options_.timecode_column);
  ApplyTimecodeSituation(m, {host_.TimecodeBurnSupported(), controls_.checked(kBurnCheck),
                             host_.IsDvSource(controls_.list(kVideoDeviceList).Text())});
  m.Open();
  return m;
}

void SettingsModel::EndTimecodeDialog(const ListDialogModel& m) {
  // The current options serve as the fallback for a position that gives no number.
  ApplyTimecodeOptions(
      NumberAtPosition(m, kTimecodeLineList, m.member(kTimecodeLineList), options_.timecode_line),
      NumberAtPosition(m, kTimecodeRateList, m.member(kTimecodeRateList), options_.timecode_frame_rate),
      m.member(kTimecodeRowList), m.member(kTimecodeColumnList));
}

ListDialogModel SettingsModel::AutoAdjustDialog() const {
  ListDialogModel m = AutoAdjustModel();
  // Values 1 to 5 sit at positions 0 to 4, so a buffer of 3 selects position 2.
  m.set_member(kAutoAdjustBufferList, options_.auto_adjust_max_buffer - 1);
  m.Open();
  return m;
}

void SettingsModel::EndAutoAdjustDialog(const ListDialogModel& m) {
  ApplyAutoAdjustBuffer(
      NumberAtPosition(m, kAutoAdjustBufferList, m.member(kAutoAdjustBufferList), options_.auto_adjust_max_buffer));
}

int SettingsModel::ToolTipId(int control) {
  if (control <= 0) return 0;
  // The connect button has a second tip, shown while a connection exists and the button would end
  // it.
  return control == kConnectButton && !ConnectWanted() ? 2000 : control;
}

void SettingsModel::OnClickedAutoAdjust() {
  const bool on = controls_.checked(kAutoAdjustCheck);
  m_bAutoAdjust = on ? 1 : 0;
  EnableAutoAdjustSettings(on);
  host_.SetAutoAdjust(on);
}

// ---------------------------------------------------------------- the profile file

void SettingsModel::StoreInto(WindowedProfile& p) const {
  // Everything visible is taken from the controls rather than the members, so typed text counts
  // even if it was never pulled. Only the options and the description, which have no control here,
  // come from elsewhere.
  p.preset_name = controls_.list(kPresetList).Text();
  p.preset_description = m_strDescription;
  p.video = controls_.checked(kVideoCheck);
  p.video_device = controls_.list(kVideoDeviceList).Text();
  p.video_size = controls_.list(kVideoSizeList).Text();
  p.frame_rate = controls_.list(kFrameRateList).Text();
  p.video_codec = controls_.list(kVideoCodecList).Text();
  p.video_bitrate = controls_.list(kVideoBitRateList).Text();
  p.audio = controls_.checked(kAudioCheck);
  p.audio_device = controls_.list(kAudioDeviceList).Text();
  p.sample_rate = controls_.list(kSampleRateList).Text();
  p.channels = controls_.list(kChannelsList).selection;
  p.input_volume = controls_.control(kVolumeSlider).position;
  p.audio_format = controls_.list(kAudioFormatList).Text();
  p.audio_bitrate = controls_.list(kAudioBitRateList).Text();
  p.timecode = controls_.checked(kTimecodeCheck);
  // The button state is stored as a number, not as on or off, so a third state is not lost.
  p.timecode_burn = controls_.control(kBurnCheck).check;
  p.crop = controls_.checked(kCropCheck);
  GetCropValues(p.crop_left, p.crop_top, p.crop_right, p.crop_bottom);
  p.resize = controls_.checked(kResizeCheck);
  p.keep_aspect = controls_.control(kKeepAspectCheck).check;
  p.resize_width = EditInt(kResizeWidthEdit);
  p.resize_height = EditInt(kResizeHeightEdit);
  p.deinterlace = controls_.checked(kDeinterlaceCheck);
  p.auto_adjust = controls_.checked(kAutoAdjustCheck);
  p.stream_to_server = controls_.checked(kStreamCheck);
  p.server_url = controls_.control(kServerUrlEdit).text;
  p.backup_url = controls_.control(kBackupUrlEdit).text;
  p.stream_name = controls_.control(kStreamNameEdit).text;
  p.save_to_file = controls_.checked(kFileCheck);
  p.output_file = controls_.control(kOutputFileEdit).text;
  p.metadata = MetadataItems(metadata_.items());
  p.crossbar_video = options_.crossbar_video;
  p.crossbar_audio = options_.crossbar_audio;
  p.timecode_line = options_.timecode_line;
  p.timecode_frame_rate = options_.timecode_frame_rate;
  p.timecode_row = options_.timecode_row;
  p.timecode_column = options_.timecode_column;
  p.vp6_keyframe = options_.vp6_keyframe;
  p.vp6_quality = options_.vp6_quality;
  p.vp6_noise_reduction = options_.vp6_noise_reduction;
  p.vp6_datarate_window = options_.vp6_datarate_window;
  p.vp6_cpu_usage = options_.vp6_cpu_usage;
  p.h264_profile = options_.h264_profile;
  p.h264_level = options_.h264_level;
  // The page's auto-adjust switch is the controller's drop-frame-only mode.
  p.autoadjust_enabled = p.autoadjust_drop_frame_only = p.auto_adjust;
  p.autoadjust_max_buffer = options_.auto_adjust_max_buffer;
}

void SettingsModel::ApplyProfile(const WindowedProfile& p) {
  // Held for the whole method: the handlers below are used for their refills only. No rebuild is
  // started from here, so the graph is left to the caller.
  m_bApplyingSettings = true;
  // The whole profile is kept, because ProfileToSave starts from it. Fields without a control on
  // this page survive a later save that way.
  carried_ = p;
  saved_video_.reset();
  saved_audio_.reset();
  m_strPreset = p.preset_name;
  m_strDescription = p.preset_description;
  m_bVideo = p.video;
  m_strDeviceVideo = p.video_device;
  m_strVideoSize = p.video_size;
  m_strFrameRate = p.frame_rate;
  m_strVideoCodec = CodecListText(p.video_codec);
  m_strVideoBitRate = p.video_bitrate;
  m_bAudio = p.audio;
  m_strDeviceAudio = p.audio_device;
  m_strSampleRate = p.sample_rate;
  m_iChannels = p.channels;
  m_iVolume = p.input_volume;
  m_strAudioFormat = p.audio_format;
  m_strAudioBitRate = p.audio_bitrate;
  m_bTimecode = p.timecode;
  m_bTimecodeBurn = p.timecode_burn;
  m_bCrop = p.crop;
  m_iCropLeft = p.crop_left;
  m_iCropTop = p.crop_top;
  m_iCropRight = p.crop_right;
  m_iCropBottom = p.crop_bottom;
  m_bResize = p.resize;
  m_bKeepAspect = p.keep_aspect;
  m_iResizeWidth = p.resize_width;
  m_iResizeHeight = p.resize_height;
  m_bDeinterlace = p.deinterlace;
  m_bAutoAdjust = p.auto_adjust;
  m_bStreamToServer = p.stream_to_server;
  m_strServerUrl = p.server_url;
  m_strBackupServerUrl = p.backup_url;
  m_strStreamName = p.stream_name;
  m_bSaveToFile = p.save_to_file;
  m_strOutputFile = p.output_file;
  // Keys that differ only in ASCII case collapse into one row, and the first one in the profile
  // wins.
  metadata_.SetItems(MetadataMapFrom(p.metadata));
  options_.crossbar_video = p.crossbar_video;
  options_.crossbar_audio = p.crossbar_audio;
  options_.timecode_line = p.timecode_line;
  options_.timecode_frame_rate = p.timecode_frame_rate;
  options_.timecode_row = p.timecode_row;
  options_.timecode_column = p.timecode_column;
  options_.vp6_keyframe = p.vp6_keyframe;
  options_.vp6_quality = p.vp6_quality;
  options_.vp6_noise_reduction = p.vp6_noise_reduction;
  options_.vp6_datarate_window = p.vp6_datarate_window;
  options_.vp6_cpu_usage = p.vp6_cpu_usage;
  options_.h264_profile = p.h264_profile;
  options_.h264_level = p.h264_level;
  // The buffer counts only if the profile has the drop-frame setting on; otherwise the current one
  // stays.
  if (p.autoadjust_drop_frame) options_.auto_adjust_max_buffer = std::clamp(p.autoadjust_max_buffer, 1, 5);
  OptionsChanged();

  // The lists that depend on the device, codec and format are refilled first, so that the
  // profile's texts are looked up in the lists they belong to.
  const std::wstring preset = m_strPreset;
  // Must be read before the push that follows, which would replace the shown preset by the
  // profile's text, possibly an empty one.
  const int preset_shown = controls_.list(kPresetList).selection;
  UpdateData(false);
  ListState& videos = controls_.list(kVideoDeviceList);
  // A device the machine lacks is replaced by the first one present. OpenProfile compares names
  // afterwards and tells the user.
  if (!videos.SelectExact(p.video_device) && videos.Count() > 0) videos.Select(0);
  ListState& audios = controls_.list(kAudioDeviceList);
  if (!audios.SelectExact(p.audio_device) && audios.Count() > 0) audios.Select(0);
  OnSelchangeVideoDevice();
  ListState& sizes = controls_.list(kVideoSizeList);
  if (!sizes.SelectExact(p.video_size)) {
    // If the device gave no sizes, the profile's own is added as the only item, so it is shown and
    // saved rather than lost.
    if (sizes.Count() == 0)
      sizes.Select(sizes.Add(p.video_size));
    else
      SelectNearestSize(p.video_size);
  }
  m_strVideoSize = sizes.Text();
  // The device handler above has refilled the frame rates and overwritten the member, so the
  // profile's rate is set again before it is matched.
  m_strFrameRate = p.frame_rate;
  SyncFrameRate();
  m_strFrameRate = controls_.list(kFrameRateList).Text();
  controls_.list(kVideoCodecList).SelectExact(m_strVideoCodec);
  // The format list (and with HE-AAC the parametric-stereo item) before the channel choice, or
  // index 2 would be pushed into a list of two items and lost.
  FillAudioFormats();
  ListState& formats = controls_.list(kAudioFormatList);
  if (!formats.SelectExact(p.audio_format)) formats.Select(0);
  m_strAudioFormat = formats.Text();
  OnSelchangeAudioFormat();
  ListState& channels = controls_.list(kChannelsList);
  // The format handler returns early when there is no audio device. Parametric stereo is then
  // still missing and has to be added for the selection that follows.
  if (GetAudioCodecIndex() == 3 && channels.FindExact(kParametricStereo) < 0) channels.Add(kParametricStereo);
  channels.Select(p.channels);
  ListState& rates = controls_.list(kSampleRateList);
  if (!rates.SelectExact(p.sample_rate)) SelectNearestValue(kSampleRateList, p.sample_rate);
  m_strSampleRate = rates.Text();
  // The profile's bit rate is the one the refill keeps, or the nearest the list offers.
  m_strAudioBitRate = p.audio_bitrate;
  // The refill looks up the text the list currently shows. Making the profile's bit rate that text
  // lets it be found again, where the previous rate would otherwise be matched.
  Fill(controls_.list(kAudioBitRateList), {p.audio_bitrate});
  controls_.list(kAudioBitRateList).Select(0);
  OnSelchangeAudioSampleRate();
  OnSelchangeAudioDevice();
  if (p.video) {
    OnSelchangeVideoCodec();
  }
  ListState& vbr = controls_.list(kVideoBitRateList);
  // Unlike a size, a video bit rate the list lacks is kept as typed text, since the list is
  // editable.
  if (!vbr.SelectExact(p.video_bitrate)) {
    vbr.selection = -1;
    vbr.edit = p.video_bitrate;
  }
  m_strVideoBitRate = vbr.Text();
  // The margins and sizes as the profile has them (the device's refill may have reset them).
  SetEditInt(kCropLeftEdit, p.crop_left);
  SetEditInt(kCropTopEdit, p.crop_top);
  SetEditInt(kCropRightEdit, p.crop_right);
  SetEditInt(kCropBottomEdit, p.crop_bottom);
  m_iCropLeft = p.crop_left;
  m_iCropTop = p.crop_top;
  m_iCropRight = p.crop_right;
  m_iCropBottom = p.crop_bottom;
  // Set directly after the refills, because UpdateDeinterlace may have cleared the box on the way.
  controls_.control(kDeinterlaceCheck).check = p.deinterlace;
  UpdateCropSpinRanges();
  UpdateTotalBitRate();
  m_strPreset = preset;
  ListState& presets = controls_.list(kPresetList);
  if (preset.empty() && preset_shown >= 0 && preset_shown < presets.Count()) {
    // A profile that names no preset (the defaults name none) leaves the list showing what it
    // showed: at the start, the preset its initialisation chose.
    presets.Select(preset_shown);
    m_strPreset = presets.Text();
  } else if (!presets.SelectExact(preset)) {
    presets.selection = -1;
    presets.edit = preset;
  }
  // Comes late because it decides from the boxes, the members and the selected devices, which are
  // all in place only now.
  EnableControls(true);
  host_.EnableStartButton(controls_.checked(kStreamCheck) || controls_.checked(kFileCheck));
  m_bApplyingSettings = false;
}

HRESULT SettingsModel::OpenProfile(std::wistream& in, std::wstring& warnings, const std::wstring& default_log_folder) {
  // Reading starts from the present settings, in a copy. If the file turns out to be invalid, the
  // copy is dropped and the page stays as it was.
  WindowedProfile p = ProfileToSave();
  std::wstring failure;
  size_t config_warnings_at = std::wstring::npos;
  if (HRESULT hr = ReadProfileXml(in, p, warnings, failure, default_log_folder, &config_warnings_at); FAILED(hr)) {
    ReportInvalidProfile(failure);
    return hr;
  }
  ApplyProfile(p);
  // A device the profile names that the machine lacks: the page took another one, which the
  // operator is told (on the log page and in a box) before any session uses it.
  auto substituted = [this](const wchar_t* kind, const std::wstring& named, int list) {
    // A profile that names no device, or a page that shows none, is no substitution and stays
    // silent.
    const std::wstring shown = controls_.list(list).Text();
    if (named.empty() || shown.empty() || named == shown) return;
    const std::wstring title = std::wstring(L"Problem with ") + kind + L" capture device.";
    const std::wstring text = L"Profile specified the device: " + named + L"\r\nSelected default device: " + shown;
    host_.WriteLogLine(title + L"\r\n" + text);
    host_.ReportMessage(title, text, 0x30);
  };
  substituted(L"video", p.video_device, kVideoDeviceList);
  substituted(L"audio", p.audio_device, kAudioDeviceList);
  // The auto-adjust settings belong to the "encode" section: the configuration file's warnings
  // follow that section's own and come before those of the sections read after it.
  if (config_warnings_at != std::wstring::npos) {
    // The part after the recorded place is cut off, the host appends its warnings to the rest, and
    // the cut part is put back behind them.
    std::wstring later = warnings.substr(config_warnings_at);
    warnings.resize(config_warnings_at);
    host_.ProfileAutoAdjust(p.autoadjust_drop_frame, p.autoadjust_max_buffer, warnings);
    warnings += later;
  }
  return S_OK;
}

void SettingsModel::ReportInvalidProfile(const std::wstring& text) {
  host_.ReportMessage(kInvalidProfileTitle, text, kIconInformation);
}

void SettingsModel::SwitchOffMissingDevices() {
  if (controls_.list(kVideoDeviceList).Count() == 0) {
    host_.ReportMessage(L"No video capture devices detected.",
                        L"Vantrel requires a video capture device to be connected and properly installed.", 0x30);
    // Saved only the first time. A second call would find the box already off and would store that
    // in place of the profile's value.
    if (!saved_video_) saved_video_ = controls_.checked(kVideoCheck);
    m_strDeviceVideo.clear();
    controls_.control(kVideoCheck).check = 0;
    m_bVideo = 0;
  }
  if (controls_.list(kAudioDeviceList).Count() == 0) {
    host_.ReportMessage(L"No audio capture devices detected.",
                        L"Vantrel requires an audio capture device to be connected and properly installed.", 0x30);
    if (!saved_audio_) saved_audio_ = controls_.checked(kAudioCheck);
    m_strDeviceAudio.clear();
    controls_.control(kAudioCheck).check = 0;
    m_bAudio = 0;
  }
}

void SettingsModel::SetPreviewSettings(bool input, bool output, bool audio, int input_zoom, int output_zoom) {
  carried_.preview_input = input;
  carried_.preview_output = output;
  carried_.preview_audio = audio;
  // A pane whose zoom list has no selection keeps the zoom it had.
  if (input_zoom > 0) carried_.input_zoom = input_zoom;
  if (output_zoom > 0) carried_.output_zoom = output_zoom;
}

// These settings have no control on this page, so they go straight into the profile that
// ProfileToSave starts from.
void SettingsModel::SetLogSettings(bool save_log, const std::wstring& folder) {
  carried_.save_log = save_log;
  carried_.log_folder = folder;
}

WindowedProfile SettingsModel::ProfileToSave() const {
  // The order gives the page precedence: the carried profile supplies the base, and StoreInto
  // overwrites whatever has a control.
  WindowedProfile p = carried_;
  StoreInto(p);
  // A switch the start turned off for lack of a device keeps the profile's own value and device.
  if (saved_video_) {
    // Without a device the lists held nothing useful, so the texts StoreInto took from them are
    // replaced by those of the profile. A machine lacking its camera can then save the profile
    // without damaging it.
    p.video = *saved_video_;
    p.video_device = carried_.video_device;
    p.video_size = carried_.video_size;
    p.frame_rate = carried_.frame_rate;
    p.video_codec = carried_.video_codec;
    p.video_bitrate = carried_.video_bitrate;
  }
  if (saved_audio_) {
    p.audio = *saved_audio_;
    p.audio_device = carried_.audio_device;
    p.sample_rate = carried_.sample_rate;
    p.channels = carried_.channels;
    p.audio_format = carried_.audio_format;
    p.audio_bitrate = carried_.audio_bitrate;
  }
  return p;
}

}  // namespace vtl::gui::settings
