// Every setting of one encoding session, with the reader of the profile XML, the checks that
// bring it into agreement with the attached devices and the codecs, and the writer.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "profile/devices.h"
#include "profile/values.h"
#include "win/types.h"

class EncodingProfile {
 public:
  EncodingProfile();
  ~EncodingProfile() = default;
  EncodingProfile(const EncodingProfile&) = default;
  EncodingProfile& operator=(const EncodingProfile&) = default;

  // Restores the reset values; device lists, candidate lists, H.264 settings, metadata, log,
  // restart, reconnection and warnings are kept.
  void Reset();
  // Reads and checks a profile. S_OK, or E_FAIL with `error` replaced by the reason. On success
  // `error` is replaced only by the reconnection notice; corrections are numbered warnings.
  HRESULT Read(std::wistream& in, std::wstring& error);
  // Writes the profile document; always returns 0.
  int Write(std::wostream& out) const;

  void GetFrameSize(int& width, int& height) const {
    width = m_iWidth;
    height = m_iHeight;
  }
  int GetSampleRate() const { return m_iSampleRate; }
  // Appends "  N:" + text + "\n" and advances N; an empty text adds nothing.
  void AddWarning(const std::wstring& text);
  void AddWarningString(std::wstring text) { AddWarning(text); }

  static bool IsShortNumber(const std::wstring& text);

  // Checks, in the order the reader runs them.
  void ValidateDevices();
  bool ValidateFrameSize();
  void ValidateFrameRate();
  void ValidateH264Level();
  void ValidateVideoBitRate();
  void ValidateDeinterlace();
  void ValidateAudioChannels();
  void ValidateSampleRate();
  void ValidateAudioBitRate();
  static int32_t MacroblockCount(int32_t width, int32_t height);
  static float LowestLevelFor(int32_t frame_macroblocks, int32_t macroblocks_per_second);

  std::wstring m_strName;
  std::wstring m_strDescription;
  std::vector<std::wstring> m_videoDevices;
  std::vector<std::wstring> m_audioDevices;
  std::vector<FrameSize> m_frameSizes;
  std::vector<double> m_frameRates;
  bool m_bVideo = false;
  std::wstring m_strDeviceVideo;
  int32_t m_iCrossbarVideo = 0;
  int32_t m_iHeight = 240;
  int32_t m_iWidth = 320;
  double m_dFrameRate = 15.0;
  bool m_bAudio = false;
  std::wstring m_strDeviceAudio;
  int32_t m_iCrossbarAudio = 0;
  int32_t m_iInputVolume = 50;
  int32_t m_iSampleRate = 22050;
  int32_t m_iChannels = 1;
  bool m_bTimecode = false;
  bool m_bBurnTimecode = false;
  int32_t m_iVerticalLineNo = 16;
  int32_t m_iTimecodeFrameRate = 15;
  TimecodePosition m_timecodePosition;
  bool m_bCrop = false;
  int32_t m_iCropTop = 0;
  int32_t m_iCropBottom = 0;
  int32_t m_iCropLeft = 0;
  int32_t m_iCropRight = 0;
  bool m_bResize = false;
  bool m_bPreserveAspect = false;
  int32_t m_iResizeWidth = 320;
  int32_t m_iResizeHeight = 240;
  int32_t m_iMaxResizeWidth = 2000;
  int32_t m_iMaxResizeHeight = 2000;
  bool m_bDeinterlace = false;
  bool m_bEncodeVideo = false;
  int32_t m_iVideoFormat = 0;
  int32_t m_iVideoDataRate = 30;
  Vp6AdvancedOptions m_vp6Options;
  H264Settings m_h264Settings;
  bool m_bEncodeAudio = false;
  int32_t m_iAudioFormat = 1;
  int32_t m_iAudioDataRate = 30;
  bool m_bStreamToServer = false;
  std::wstring m_strServerUrl;
  std::wstring m_strBackupUrl;
  std::wstring m_strStreamName;
  bool m_bSaveToFile = false;
  std::wstring m_strFilePath;
  bool m_bPreviewInput = false;
  int32_t m_iInputZoom = 100;
  bool m_bPreviewOutput = false;
  int32_t m_iOutputZoom = 100;
  bool m_bPreviewAudio = false;
  std::vector<std::pair<std::wstring, std::wstring>> m_metadata;
  int32_t m_iLogLevel = 0;
  std::wstring m_strLogDirectory;
  bool m_bRestart = false;
  int32_t m_iRestartDays = -1;
  int32_t m_iRestartHours = -1;
  int32_t m_iRestartMinutes = -1;
  int64_t m_restartSeconds = 0;
  bool m_bReconnect = false;
  int32_t m_iReconnectAttempts = 0;
  int32_t m_iReconnectInterval = 0;
  std::wstring m_strWarnings;
  int32_t m_iWarningCount = 1;
};

// The primary server URL that Reset puts in: the local machine's application "live".
inline constexpr const wchar_t* kDefaultServerUrl = L"rtmp://127.0.0.1/live";

// (b1 - a1)² + (b2 - a2)², computed wide and saturated at INT32_MAX so that no distance wraps.
int32_t size_distance(int32_t a1, int32_t a2, int32_t b1, int32_t b2);
double rate_distance(double a1, double a2, double b1, double b2);
